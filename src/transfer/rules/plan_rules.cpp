/*
 * Chooses which mapping of a user rule set applies to a column declaration and works out the
 * target text it yields. mappedType is the entry for a column and its plan; it hands over to
 * matchedRuleMapping, which brings the declaration and each mapping to one comparable form, drops
 * mappings whose condition fails and keeps the highest match level. The result points into the
 * rule set it was given, so that set must outlive it and stay unmodified.
 */
#include <cstdint>
#include <string>
#include <unordered_set>

#include <re2/re2.h>

#include "base/text.h"
#include "transfer/rules/plan_rules.h"

namespace zarn::transfer {

namespace {

struct ruleTables {
  // Entries must be lower case, because the condition is trimmed and lowered before the lookup.
  std::unordered_set<std::string_view> always{"", "*", "-", "n/a", "—", "无", "不限", "任意", "全部", "普通"};
  std::unordered_set<std::string_view> inheriting{"BIT",      "CHAR",      "TIME",      "BINARY",    "NUMERIC",
                                                  "VARCHAR",  "DATETIME",  "TIMESTAMP", "VARBINARY", "BIT VARYING"};
  // RE2 reads \s and \d as ASCII only.
  RE2 comparison{R"(^(?:长度|精度|length|precision)\s*(<=|>=|=|<|>|≤|≥)\s*(\d{1,9})$)"};
};

const ruleTables& tables() {
  static const ruleTables t;
  return t;
}
// Touching the tables during static initialization compiles the pattern once at startup instead of
// on the first match.
[[maybe_unused]] const ruleTables& startupTables = tables();

// A prefix test, so a longer suffix such as "UNSIGNED ZEROFILL" counts too.
bool unsignedSuffix(const typeParts& parts) { return parts.suffix.starts_with("UNSIGNED"); }

// The first parameter as a decimal integer with an optional sign.
std::optional<int64_t> firstParameter(const typeParts& parts) {
  std::string_view p = parts.parameters;
  return text::ParseInt64(p.substr(0, p.find(',')));
}

std::string trimParentheses(std::string_view s) {
  s = text::TrimSpace(s);
  while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

typeParts mappingParts(std::string_view declaration) {
  typeParts parts = parseType(declaration);
  parts.name = canonicalTypeName(parts.name);
  // Lets TIMESTAMP and TIMESTAMP WITHOUT TIME ZONE compare equal.
  if (parts.suffix == "WITHOUT TIME ZONE") parts.suffix.clear();
  // NUMERIC(10) becomes "10,0" and so equals NUMERIC(10,0); a bare NUMERIC keeps empty parameters
  // and can still act as a general mapping.
  if (parts.name == "NUMERIC" && !parts.parameters.empty() && parts.parameters.find(',') == std::string::npos)
    parts.parameters += ",0";
  return parts;
}

bool conditionMatches(const typeParts& source, const domain::RuleMapping& mapping) {
  const std::string condition = text::ToLowerASCII(text::TrimSpace(mapping.Condition));
  const auto& t = tables();
  if (t.always.contains(condition)) return true;
  if (condition == "unsigned" || condition == "无符号") return unsignedSuffix(source);
  if (condition == "signed" || condition == "有符号") return !unsignedSuffix(source);

  // Text the pattern doesn't recognize makes the condition false, so its mapping is skipped rather
  // than reported.
  std::string op, boundText;
  if (!RE2::FullMatch(condition, t.comparison, &op, &boundText)) return false;
  auto n = firstParameter(source);
  if (!n) return false;
  // The pattern admits at most nine digits, so this conversion can neither throw nor overflow.
  const int64_t b = std::stoll(boundText);
  if (op == "<") return *n < b;
  if (op == ">") return *n > b;
  if (op == "<=" || op == "≤") return *n <= b;
  if (op == ">=" || op == "≥") return *n >= b;
  return *n == b;
}

Result<ruleMatch> matchedRuleMapping(std::string_view sourceType, std::string_view table, std::string_view column,
                                     const domain::RuleSet* rules) {
  ruleMatch best;
  if (!rules) return best;
  const auto targetEngine = domain::parseEngine(rules->TargetEngine);
  if (!targetEngine) return Fail("同步目标或来源类型无效");
  const typeParts source = mappingParts(sourceType);
  typeParts bestEffective;
  bool conflict = false;

  for (const auto& mapping : domain::Items(rules->Mappings)) {
    if (!mapping.Table.empty() && mapping.Table != table) continue;
    if (!mapping.Column.empty() && mapping.Column != column) continue;
    if (!conditionMatches(source, mapping)) continue;
    const typeParts m = mappingParts(mapping.SourceType);
    if (m.name != source.name || m.dimensions != source.dimensions) continue;

    int level = kGeneralMatch;
    if (!m.parameters.empty() || !m.suffix.empty()) {
      // A mapping that names parameters or a suffix must agree on parameters, suffix and length
      // unit alike: VARCHAR(50) doesn't take VARCHAR(60).
      if (m.parameters != source.parameters || m.suffix != source.suffix || m.lengthUnit != source.lengthUnit)
        continue;
      level = kSpecialMatch;
    } else if (!source.suffix.empty() &&
               !(mapping.Condition == "无符号" || text::EqualFoldASCII(mapping.Condition, "unsigned"))) {
      // A plain BIGINT mapping leaves BIGINT UNSIGNED alone unless its condition asks for
      // unsigned.
      continue;
    }
    // Naming a table or column outranks an exact declaration match.
    if (!mapping.Table.empty() || !mapping.Column.empty()) level = kFieldMatch;
    if (level < best.level) continue;

    typeParts target = parseType(mapping.TargetType);
    if (mapping.Parameters == "fixed") {
      if (!mapping.FixedParameters.empty()) target.parameters = trimParentheses(mapping.FixedParameters);
    } else if (target.parameters.empty() && tables().inheriting.contains(canonicalTypeName(target.name))) {
      // A VARCHAR target without parameters takes "50" from a VARCHAR(50) source.
      target.parameters = source.parameters;
    }
    std::string text = formatTypeParts(target);

    if (level > best.level) {
      best.target = std::move(text);
      best.mapping = &mapping;
      best.level = level;
      bestEffective = effectiveParts(best.target, *targetEngine);
      // A conflict between weaker mappings no longer matters once a stronger one wins.
      conflict = false;
    } else if (effectiveParts(text, *targetEngine) != bestEffective) {
      // Equal-level mappings conflict only when their effective targets differ; otherwise the
      // first one stays.
      conflict = true;
    }
  }
  if (conflict) return Fail(std::string(column) + " 的 " + std::string(sourceType) + " 命中多个冲突规则");
  return best;
}

Result<ruleMatch> mappedType(const domain::Column& column, std::string_view table, const domain::PlanConfig& cfg) {
  if (!cfg.Rule || cfg.Rule->BuiltIn) return ruleMatch{};
  return matchedRuleMapping(column.Type, table, column.Name, &*cfg.Rule);
}

}  // namespace zarn::transfer
