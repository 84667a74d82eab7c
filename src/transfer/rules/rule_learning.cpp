/*
 * Judges sample type pairs against the default conversion between two engines.
 * AssessLearningBaseline first settles modes and versions in one shared context, then converts
 * each distinct source once and compares the result with the sample target. A pair that differs
 * goes to learningOverrideIssue, which converts the source again under a set holding just that
 * mapping and returns the first obstacle found. Types are compared by their parsed parts, and a
 * numeric range test comes last.
 */
#include "transfer/rules/rule_learning.h"

#include <map>

#include "base/text.h"
#include "transfer/rules/decimal_precision_issue.h"
#include "transfer/rules/plan_mapping.h"
#include "transfer/rules/rules_catalog.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/value.h"

namespace zarn::transfer {

ZARN_JSON_FIELDS(LearningTypePair, F<R, &R::SourceType>("sourceType"), F<R, &R::TargetType>("targetType"))
ZARN_JSON_FIELDS(LearningBaselineInput, F<R, &R::SourceEngine>("sourceEngine"),
                 F<R, &R::TargetEngine>("targetEngine"), F<R, &R::SourceMode>("sourceMode"),
                 F<R, &R::TargetMode>("targetMode"), F<R, &R::SourceVersion>("sourceVersion"),
                 F<R, &R::TargetVersion>("targetVersion"), F<R, &R::Pairs>("pairs"))

// The assessment carries the pair's keys at its own level.
ZARN_JSON_FIELDS(LearningTypeAssessment, F<R, &R::SourceType>("sourceType"), F<R, &R::TargetType>("targetType"),
                 F<R, &R::Covered>("covered"), F<R, &R::DefaultTarget>("defaultTarget", O::Empty),
                 F<R, &R::SourceKey>("sourceKey"), F<R, &R::TargetKey>("targetKey"), F<R, &R::Issue>("issue", O::Empty))

std::string learningCompatibilityMode(std::string_view mode) {
  std::string_view m = text::TrimSpace(mode);
  // Each word is tested once, in this order, and includes its leading blank. So "MySQL 兼容" becomes
  // "MySQL", while a mode that is only "兼容" stays as it is.
  for (std::string_view word : {" 兼容", " 语义", " 模式"})
    if (m.ends_with(word)) m.remove_suffix(word.size());
  return std::string(m);
}

bool learningNumericRangeFits(const fieldType& f, const fieldType& g) {
  // A target or source that is neither integer nor decimal passes, as there is no numeric range to
  // compare.
  if (g.kind != fieldKind::integer && g.kind != fieldKind::decimal) return true;
  fieldType target = g;
  // An OceanBase decimal declared without a precision counts as 10 digits, here and for the source
  // below.
  if (target.kind == fieldKind::decimal && target.engine == Engine::OceanBase && target.size < 0) target.size = 10;
  if (f.kind != fieldKind::integer && f.kind != fieldKind::decimal) return true;
  std::string largest, smallest;
  if (f.kind == fieldKind::decimal) {
    // Between two decimals only the sign is compared here: a signed source does not fit an
    // unsigned target.
    if (target.kind == fieldKind::decimal) return !(!f.isUnsigned && target.isUnsigned);
    int64_t precision = f.size;
    if (f.engine == Engine::OceanBase && precision < 0) precision = 10;
    // Against an integer target the decimal must have a known precision and no scale. A signed
    // precision of 5 then gives the ends 99999 and -99999.
    if (precision <= 0 || f.scale != 0) return false;
    largest = std::string(static_cast<size_t>(precision), '9');
    if (!f.isUnsigned) smallest = "-" + largest;
  } else {
    // The limit is one above the largest value: a limit of 128 gives 127 and, if signed, -128. The
    // big integer type keeps these steps from overflowing.
    const mpz_class limit = integerMagnitudeLimit(f);
    largest = mpz_class(limit - 1).get_str();
    if (!f.isUnsigned) smallest = mpz_class(-limit).get_str();
  }
  // Testing the two ends is enough, since the other source values lie between them. An unsigned
  // source has no smallest value to test.
  if (!numericValue(domain::WireValue::Number(largest), target).ok) return false;
  return smallest.empty() || numericValue(domain::WireValue::Number(smallest), target).ok;
}

std::string learningOverrideIssue(std::string_view sourceType, std::string_view targetType,
                                  const learningContext& context) {
  const std::string s(text::TrimSpace(sourceType));
  if (!safeTypeSQL(s, context.sourceEngine)) return "样本源类型需要手工核对。";
  // The source engine is configured as a target here, so the precision limits applied are those of
  // the source side.
  if (std::string limit = decimalTargetLimitIssue(targetTypeParts(s, context.source), context.sourceEngine);
      !limit.empty())
    return "样本源类型的精度超出范围（" + limit + "）。";
  domain::RuleSet learned;
  learned.SourceEngine = std::string(domain::engineName(context.sourceEngine));
  learned.TargetEngine = std::string(domain::engineName(context.targetEngine));
  domain::RuleMapping m;
  m.SourceType = s;
  m.TargetType = std::string(text::TrimSpace(targetType));
  // The sample target is used as written, so the check concerns this exact pair.
  m.Parameters = "fixed";
  learned.Mappings = std::vector<domain::RuleMapping>{m};
  domain::PlanConfig cfg = context.target;
  // Works on a copy of the shared configuration and replaces its rule set, so this one mapping is
  // the only rule and later pairs are not affected.
  cfg.Rule = std::move(learned);
  domain::Column column;
  column.Name = "样本字段";
  column.Type = s;
  auto converted = convertColumn("", context.sourceEngine, context.sourceMode, column, cfg);
  if (!converted) return converted.error().error.message();
  // A conversion can succeed and still give another type than the sample asks for, so success
  // alone is not enough.
  if (targetTypeParts(converted->Type, context.target) != targetTypeParts(targetType, context.target))
    return "学习映射生成的实际类型与样本目标不同，请核对目标声明。";
  const fieldType f = classifyTarget(s, context.source);
  // Uses the type the conversion really produced, not the sample's text.
  const fieldType g = classifyTarget(converted->Type, context.target);
  if (learningNumericRangeFits(f, g)) return {};
  return "样本目标类型无法保留源字段的完整数值范围。";
}

std::vector<LearningTypeAssessment> AssessLearningBaseline(Engine sourceEngine, Engine targetEngine,
                                                           std::string_view sourceMode, std::string_view targetMode,
                                                           std::string_view sourceVersion,
                                                           std::string_view targetVersion,
                                                           const std::vector<LearningTypePair>& pairs) {
  learningContext ctx;
  ctx.sourceEngine = sourceEngine;
  ctx.targetEngine = targetEngine;
  // Values given by the caller win; the blanks are filled from the built-in set for this engine
  // pair, if there is one.
  std::string srcMode = learningCompatibilityMode(sourceMode);
  std::string dstMode = learningCompatibilityMode(targetMode);
  std::string srcVersion(text::TrimSpace(sourceVersion));
  std::string dstVersion(text::TrimSpace(targetVersion));
  const std::string sourceName(domain::engineName(sourceEngine));
  const std::string targetName(domain::engineName(targetEngine));
  std::optional<domain::RuleSet> builtIn;
  for (auto& set : BuiltInRuleSets()) {
    if (set.SourceEngine != sourceName || set.TargetEngine != targetName) continue;
    constexpr std::string_view kArrow = "→";
    const std::string_view mode = set.Mode;
    const size_t arrow = mode.find(kArrow);
    // Without an arrow the whole text counts as the source mode and the target mode stays as
    // given. "A → B" supplies A and B.
    if (srcMode.empty()) srcMode = std::string(text::TrimSpace(mode.substr(0, arrow)));
    if (dstMode.empty() && arrow != std::string_view::npos)
      dstMode = std::string(text::TrimSpace(mode.substr(arrow + kArrow.size())));
    if (srcVersion.empty()) srcVersion = set.SourceVersion;
    if (dstVersion.empty()) dstVersion = set.TargetVersion;
    // The mode view points into this set, so both modes are copied out before the move. The loop
    // must end here because the set has been moved from.
    builtIn = std::move(set);
    break;
  }
  ctx.sourceMode = srcMode;
  ctx.source.TargetEngine = sourceName;
  ctx.source.TargetMode = srcMode;
  ctx.target.SourceVersion = srcVersion;
  ctx.target.TargetEngine = targetName;
  ctx.target.TargetMode = dstMode;
  ctx.target.TargetVersion = dstVersion;
  // The built-in set applies no rules: the conversion takes the default mapping.
  ctx.target.Rule = std::move(builtIn);

  // Default targets by trimmed source declaration. A failed conversion is stored as an empty
  // string, so it is not repeated for later pairs with the same source.
  std::map<std::string, std::string> defaults;
  std::vector<LearningTypeAssessment> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    LearningTypeAssessment a;
    // Copies just the pair fields; the assessment's own fields keep their defaults.
    static_cast<LearningTypePair&>(a) = pair;
    a.SourceKey = formatTypeParts(targetTypeParts(pair.SourceType, ctx.source));
    a.TargetKey = formatTypeParts(targetTypeParts(pair.TargetType, ctx.target));
    const std::string source(text::TrimSpace(pair.SourceType));
    auto known = defaults.find(source);
    if (known == defaults.end()) {
      domain::Column column;
      column.Name = "样本字段";
      column.Type = source;
      auto converted = convertColumn("", sourceEngine, ctx.sourceMode, column, ctx.target);
      known = defaults.emplace(source, converted ? converted->Type : std::string()).first;
    }
    a.DefaultTarget = known->second;
    // Tested first, so a target text that fails this check never reaches a conversion as a learned
    // mapping.
    if (!safeTypeSQL(pair.TargetType, targetEngine)) {
      a.Issue = "样本目标类型需要手工核对。";
    } else if (!a.DefaultTarget.empty() &&
               targetTypeParts(a.DefaultTarget, ctx.target) == targetTypeParts(pair.TargetType, ctx.target)) {
      a.Covered = true;
    } else {
      // An uncovered pair whose issue is empty is one that a learned mapping can handle.
      a.Issue = learningOverrideIssue(pair.SourceType, pair.TargetType, ctx);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace zarn::transfer
