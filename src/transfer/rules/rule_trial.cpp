/*
 * Runs a single type declaration through a rule set as if it were a table column, and reports the
 * resulting type or the reason there is none. TrialRuleType checks the declaration against the
 * source engine, then builds a configuration and a placeholder column for convertColumnWithTrial,
 * which gets the result by pointer. Failures come back as a reason in the result, with Available
 * still false, so callers must test that flag before using the target type. Modes come from the
 * set's mode text, with the catalog as fallback.
 */
#include "transfer/rules/rule_trial.h"

#include <string>

#include "base/text.h"
#include "transfer/rules/decimal_precision_issue.h"
#include "transfer/rules/plan_rules.h"
#include "transfer/rules/rules_catalog.h"
#include "transfer/sql/plan_sql.h"

namespace zarn::transfer {

ZARN_JSON_FIELDS(decimalShape, F<R, &R::IntegerDigits>("integerDigits"),
                 F<R, &R::FractionalDigits>("fractionalDigits"))
ZARN_JSON_FIELDS(RuleTrialResult, F<R, &R::SourceType>("sourceType"), F<R, &R::TargetType>("targetType", O::Empty),
                 F<R, &R::Match>("match", O::Empty), F<R, &R::Mapping>("mapping", O::Empty),
                 F<R, &R::Basis>("basis", O::Empty), F<R, &R::Available>("available"),
                 F<R, &R::Reason>("reason", O::Empty), F<R, &R::SourceShape>("sourceShape", O::Empty),
                 F<R, &R::TargetShape>("targetShape", O::Empty))

namespace {

// The conversion, the mapping lookup and the message clean-up must all use this same name, or
// trialFailureReason will not recognise the messages to shorten.
constexpr std::string_view kTrialColumn = "试算字段";
constexpr std::string_view kArrow = "→";

std::string engineMode(std::string_view engine) {
  const ruleCatalogEngine* row = ruleCatalogEngineFor(engine);
  // An engine that is not in the catalog gives an empty mode.
  return row ? std::string(row->mode) : std::string();
}

}  // namespace

ruleSetModes trialModes(const domain::RuleSet& rules) {
  ruleSetModes modes;
  const std::string_view mode = rules.Mode;
  // Each half falls back on its own: "A → " keeps A and takes the target mode from the catalog.
  // Without an arrow both modes come from the catalog.
  if (auto arrow = mode.find(kArrow); arrow != std::string_view::npos) {
    modes.source = std::string(text::TrimSpace(mode.substr(0, arrow)));
    modes.target = std::string(text::TrimSpace(mode.substr(arrow + kArrow.size())));
  }
  if (modes.source.empty()) modes.source = engineMode(rules.SourceEngine);
  if (modes.target.empty()) modes.target = engineMode(rules.TargetEngine);
  return modes;
}

domain::PlanConfig ruleTargetSettings(const domain::RuleSet& rules) {
  domain::PlanConfig cfg;
  cfg.TargetEngine = rules.TargetEngine;
  // Unlike trialModes, this has no catalog fallback: without an arrow the target mode is left
  // unset.
  if (auto arrow = rules.Mode.find(kArrow); arrow != std::string::npos)
    cfg.TargetMode = std::string(text::TrimSpace(std::string_view(rules.Mode).substr(arrow + kArrow.size())));
  cfg.TargetVersion = rules.TargetVersion;
  return cfg;
}

std::string trialSourceDeclaration(std::string_view declaration, Engine sourceEngine) {
  if (sourceEngine != Engine::OceanBase) return std::string(declaration);
  typeParts parts = parseType(declaration);
  constexpr std::string_view kZerofill = " ZEROFILL";
  // Without parentheses the word can end up in the parsed name, so it is moved to the suffix to
  // give both spellings one form.
  if (parts.suffix.empty() && declaration.find('(') == std::string_view::npos && parts.name.ends_with(kZerofill)) {
    parts.name.resize(parts.name.size() - kZerofill.size());
    parts.suffix = "ZEROFILL";
  }
  if (parts.suffix != "ZEROFILL") return std::string(declaration);
  // In MySQL syntax ZEROFILL implies UNSIGNED, so INT ZEROFILL becomes INT UNSIGNED ZEROFILL and
  // its sign is explicit to the conversion. A suffix that already has both words returned
  // unchanged above.
  parts.suffix = "UNSIGNED ZEROFILL";
  return formatTypeParts(parts);
}

std::string trialFailureReason(std::string_view issue, std::string_view declaration) {
  const std::string typed = "字段 " + std::string(kTrialColumn) + "（" + std::string(declaration) + "）";
  // The longer prefix must be tested first because it begins with the shorter one below; otherwise
  // the declaration would stay in the message. An issue with none of these openings is returned as
  // it is.
  if (issue.starts_with(typed)) return "该类型" + std::string(issue.substr(typed.size()));
  const std::string named = "字段 " + std::string(kTrialColumn);
  if (issue.starts_with(named)) return "该字段" + std::string(text::TrimSpace(issue.substr(named.size())));
  if (issue.starts_with(kTrialColumn)) return "该字段" + std::string(text::TrimSpace(issue.substr(kTrialColumn.size())));
  return std::string(issue);
}

RuleTrialResult TrialRuleType(std::string_view declaration, const domain::RuleSet& rules) {
  RuleTrialResult result;
  result.SourceType = std::string(text::TrimSpace(declaration));
  const auto sourceEngine = domain::parseEngine(rules.SourceEngine);
  if (!sourceEngine) {
    result.Reason = "请填写该来源库支持的类型声明。";
    return result;
  }
  // The result keeps the trimmed text the caller gave, while the checks and the conversion use
  // this adjusted form.
  const std::string d = trialSourceDeclaration(result.SourceType, *sourceEngine);
  const ruleSetModes modes = trialModes(rules);
  if (!safeTypeSQL(d, *sourceEngine)) {
    result.Reason = "请填写该来源库支持的类型声明。";
    return result;
  }
  const fieldType sourceField = classifyTarget(d, *sourceEngine, modes.source);
  // Checked before converting, so an excessive source precision gets its own reason and is not
  // reported as a conversion failure.
  if (std::string limit = decimalTargetLimitIssue(sourceField.parts, *sourceEngine); !limit.empty()) {
    result.Reason = "来源类型的精度超出范围（" + limit + "）。";
    return result;
  }

  domain::PlanConfig cfg;
  cfg.SourceVersion = rules.SourceVersion;
  cfg.TargetEngine = rules.TargetEngine;
  cfg.TargetMode = modes.target;
  cfg.TargetVersion = rules.TargetVersion;
  cfg.Rule = rules;
  domain::Column column;
  column.Name = std::string(kTrialColumn);
  column.Type = d;
  auto converted = convertColumnWithTrial("", *sourceEngine, modes.source, &result, column, cfg);
  if (!converted) {
    // The message is matched against the adjusted declaration, because that is the text the column
    // carried.
    result.Reason = trialFailureReason(converted.error().error.message(), d);
    return result;
  }
  result.Available = true;
  result.TargetType = converted->Type;

  // A built-in trial names the catalog mapping that describes its result.
  if (rules.BuiltIn && !result.TargetType.empty()) {
    // Looked up after the conversion and used only to describe it; the target type is already
    // fixed.
    auto match = matchedRuleMapping(d, "", kTrialColumn, &rules);
    // The mapping is named only if its target has the same parts as the converted type, so a
    // result is not credited to a mapping that would give something else.
    if (match && match->mapping && match->level != kNoMatch &&
        targetTypeParts(match->target, cfg) == targetTypeParts(result.TargetType, cfg)) {
      result.Mapping = *match->mapping;
      // No match was ruled out above, so a level that is neither special nor field is reported as
      // general.
      result.Match = match->level == kSpecialMatch ? "special" : match->level == kFieldMatch ? "field" : "general";
    }
  }
  return result;
}

}  // namespace zarn::transfer
