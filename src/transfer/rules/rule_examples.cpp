/*
 * Builds a short list of trial conversions for a rule set, grouped by type family. RuleExamples
 * takes declarations from the catalog samples, then the coverage entries, then the set's mappings,
 * and passes them all through one lambda. The lambda trials each new declaration and drops it if
 * its outcome repeats one already shown, so the order of the sources decides which example stands
 * for an outcome. The helpers name the family, reduce a trial to a comparable outcome and pick
 * probes around a mapping's condition.
 */
#include "transfer/rules/rule_examples.h"

#include <map>
#include <set>

#include <re2/re2.h>

#include "base/text.h"
#include "transfer/rules/plan_rules.h"
#include "transfer/rules/rule_coverage.h"
#include "transfer/rules/rules_catalog.h"

namespace zarn::transfer {

ZARN_JSON_FIELDS(RuleExampleGroup, F<R, &R::SourceType>("sourceType"), F<R, &R::Examples>("examples"))

namespace {

// Equals the largest number the nine-digit pattern below accepts, so a bound plus one can pass it
// and is then skipped.
constexpr int64_t kLargestBound = 999'999'999;

const RE2& boundCondition() {
  // Expects lower-case input; ruleExampleProbes lowers the condition first.
  static const RE2 re(R"(^(?:长度|精度|length|precision)\s*(<=|>=|=|<|>|≤|≥)\s*(\d{1,9})$)");
  return re;
}

}  // namespace

std::string ruleExampleFamily(std::string_view declaration, Engine sourceEngine) {
  const typeParts parts = parseType(declaration);
  std::string name = parts.name.substr(0, parts.name.find('('));
  constexpr std::string_view kZerofill = " ZEROFILL";
  if (name.ends_with(kZerofill)) name.resize(name.size() - kZerofill.size());
  name = canonicalTypeName(name);
  if (sourceEngine == Engine::OceanBase && name == "NUMERIC") name = "DECIMAL";
  // An array gets its own family: two dimensions append [][] to the element name.
  for (int i = 0; i < parts.dimensions; ++i) name += "[]";
  return name;
}

ruleExampleOutcome exampleOutcome(std::string_view family, const RuleTrialResult& trial) {
  ruleExampleOutcome out;
  out.family = std::string(family);
  out.target = parseType(trial.TargetType);
  const typeParts source = parseType(trial.SourceType);
  // Parameters carried over unchanged are cleared, so VARCHAR(20) to VARCHAR(20) and VARCHAR(50)
  // to VARCHAR(50) compare as equal. A changed length, such as 20 to 80, stays visible in the
  // outcome.
  if (out.target.parameters == source.parameters && out.target.lengthUnit == source.lengthUnit)
    out.target.parameters.clear();
  out.available = trial.Available;
  out.match = trial.Match;
  if (trial.Mapping) out.mappingID = trial.Mapping->ID;
  out.basis = trial.Basis;
  out.reason = trial.Reason;
  return out;
}

std::vector<std::string> ruleExampleProbes(bool userSet, const domain::RuleMapping& mapping) {
  const typeParts p = parseType(mapping.SourceType);
  // A source with parameters or a suffix is specific enough to be its own probe, in built-in sets
  // too.
  if (!p.parameters.empty() || !p.suffix.empty()) return {mapping.SourceType};
  if (!userSet) return {};
  const std::string condition = text::ToLowerASCII(text::TrimSpace(mapping.Condition));
  if (condition == "unsigned" || condition == "无符号" || condition == "signed" || condition == "有符号") {
    typeParts unsignedParts = p;
    unsignedParts.suffix = "UNSIGNED";
    // Shows both sides of a sign condition: INT gives INT and INT UNSIGNED.
    return {mapping.SourceType, formatTypeParts(unsignedParts)};
  }
  std::string op, bound;
  if (!RE2::FullMatch(condition, boundCondition(), &op, &bound)) return {};
  const int64_t n = std::stoll(bound);
  std::vector<std::string> out;
  bool haveInside = false, haveOutside = false;
  // Tries the bound and its neighbours and keeps at most one value per side. For 长度>=10, 10 is
  // inside, 9 is outside, and 11 is dropped as a second inside value. With a bound of 0, the value
  // -1 is skipped.
  for (int64_t value : {n, n - 1, n + 1}) {
    if (value < 0 || value > kLargestBound) continue;
    typeParts probe = p;
    probe.parameters = std::to_string(value);
    const std::string text = formatTypeParts(probe);
    const bool inside = conditionMatches(mappingParts(text), mapping);
    bool& have = inside ? haveInside : haveOutside;
    if (have) continue;
    have = true;
    out.push_back(text);
  }
  return out;
}

Result<std::vector<RuleExampleGroup>> RuleExamples(const domain::RuleSet& set) {
  // The coverage is looked up by engine pair, so a user's set draws on the evidence of the
  // built-in set for the same direction.
  builtInCoverage coverage = BuiltInRuleCoverage(builtInRuleID(set.SourceEngine, set.TargetEngine));
  if (coverage.error) return Fail(*coverage.error);
  const ruleCatalogEngine* sourceRow = ruleCatalogEngineFor(set.SourceEngine);
  if (!coverage.found || !sourceRow)
    return Fail("no source inventory for " + set.SourceEngine + " → " + set.TargetEngine);
  const Engine sourceEngine = sourceRow->engine;

  std::vector<RuleExampleGroup> groups;
  std::set<std::string> tried;
  std::vector<ruleExampleOutcome> shown;
  std::map<std::string, size_t> position;
  auto add = [&](std::string_view declaration) {
    const std::string d(text::TrimSpace(declaration));
    if (d.empty() || !tried.insert(d).second) return;
    const std::string family = ruleExampleFamily(d, sourceEngine);
    RuleTrialResult trial = TrialRuleType(d, set);
    ruleExampleOutcome outcome = exampleOutcome(family, trial);
    // The family is part of the outcome, so equal targets in two families are both shown.
    for (const auto& seen : shown)
      if (seen == outcome) return;
    shown.push_back(std::move(outcome));
    // Holds indexes instead of pointers because groups may reallocate as it grows.
    auto [it, fresh] = position.try_emplace(family, groups.size());
    if (fresh) groups.push_back(RuleExampleGroup{family, {}});
    groups[it->second].Examples.push_back(std::move(trial));
  };

  for (std::string_view sample : sourceRow->samples) {
    std::string s(sample);
    // A sample with (26,8) is tried with (18,4) in its place; the count 6 is the length of the
    // text replaced.
    if (auto at = s.find("(26,8)"); at != std::string::npos) s.replace(at, 6, "(18,4)");
    add(s);
  }
  for (const auto& e : coverage.coverage.Entries)
    if (!coverageSourceExcluded(e.SourceStatus)) add(e.SourceType);
  for (const auto& m : domain::Items(set.Mappings)) {
    if (!m.Table.empty() || !m.Column.empty()) continue;
    const std::string family = ruleExampleFamily(m.SourceType, sourceEngine);
    for (const auto& probe : ruleExampleProbes(!set.BuiltIn, m)) add(probe);
    // Checked after the probes, so the mapping's own source is tried only if its family still has
    // no group.
    if (!position.contains(family)) add(m.SourceType);
  }
  return groups;
}

}  // namespace zarn::transfer
