/*
 * Proposes type-wide mappings for a rule set and keeps those the measured coverage entries
 * support. coverageRecommendations collects candidates from the set's own mappings plus a few
 * built here, filters them by the form of their source type, and accepts the first valid one per
 * canonical type name. Validation puts a candidate alone in a copy of the set and runs
 * TrialRuleType under both sets. The evidence, the full set and the lone candidate must then agree
 * on the target parts.
 */
#include "transfer/rules/rule_coverage_recommendations.h"

#include <set>

#include <re2/re2.h>

#include "base/text.h"
#include "transfer/rules/plan_rules.h"
#include "transfer/rules/rule_trial.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

namespace {

const RE2& simpleName() {
  // Matches upper-case names only. Names of several words pass only if listed in the second
  // branch, so DOUBLE PRECISION matches and TIMESTAMP WITH TIME ZONE does not.
  static const RE2 re(
      R"(^(?:(?:PG_CATALOG|SYS)\.)?[A-Z][A-Z0-9_]*$|^(?:(?:NATIONAL )?CHARACTER VARYING|BIT VARYING|DOUBLE PRECISION|LONG RAW)$)");
  return re;
}

const RE2& numericParameters() {
  static const RE2 re(R"(^\d{1,9}(?:,\d{1,9})?$)");
  return re;
}

domain::RuleMapping referenceMapping(const domain::RuleSet& set, std::string_view name) {
  domain::RuleMapping m;
  m.ID = set.ID + "-reference-" + text::ToLowerASCII(name);
  m.SourceType = std::string(name);
  m.TargetType = set.TargetEngine == "OceanBase" ? "LONGBLOB" : "BYTEA";
  m.Parameters = "fixed";
  m.Note = "按原始字节保存，保留二进制值中的零字节。容量由目标类型决定。";
  return m;
}

domain::RuleSet candidateSet(const domain::RuleSet& set, const domain::RuleMapping& candidate) {
  domain::RuleSet out = set;
  // The copy keeps the engines, mode and versions, so both trials run under the same settings. The
  // built-in flag and the common policies go, which leaves the candidate as the one mapping that
  // can act.
  out.BuiltIn = false;
  out.Mappings = std::vector<domain::RuleMapping>{candidate};
  out.CommonTypePolicies.clear();
  return out;
}

}  // namespace

bool coverageSimpleTypeName(std::string_view name) { return RE2::FullMatch(name, simpleName()); }

bool coverageNumericParameters(std::string_view parameters) { return RE2::FullMatch(parameters, numericParameters()); }

bool coverageBroadFloat(std::string_view sourceEngine, const domain::RuleMapping& mapping) {
  const typeParts p = parseType(mapping.SourceType);
  if (!p.parameters.empty() || !p.suffix.empty()) return false;
  if (p.name == "FLOAT") return true;
  // An OceanBase source also counts other names that classify as floating. For other sources just
  // FLOAT itself is broad.
  return sourceEngine == "OceanBase" && classify(p.name, Engine::OceanBase).kind == fieldKind::floating;
}

bool coverageRecommendationAgrees(std::string_view declaration, std::string_view expected,
                                  const domain::RuleSet& set, const domain::RuleSet& candidate,
                                  const domain::PlanConfig& settings) {
  const RuleTrialResult built = TrialRuleType(declaration, set);
  if (!built.Available) return false;
  const typeParts parts = targetTypeParts(built.TargetType, settings);
  // An empty expected target skips the comparison with evidence; the probes below use this.
  if (!expected.empty() && targetTypeParts(expected, settings) != parts) return false;
  const RuleTrialResult tried = TrialRuleType(declaration, candidate);
  // Requiring a mapping proves that the candidate produced the type. Without it, a candidate that
  // never applied could pass because the default conversion gives the same target.
  return tried.Available && tried.Mapping && targetTypeParts(tried.TargetType, settings) == parts;
}

bool validatesCoverageRecommendation(const std::vector<RuleCoverageEntry>& entries, std::string_view canonicalName,
                                     const domain::RuleMapping& candidate, const domain::RuleSet& set,
                                     const domain::PlanConfig& settings) {
  const domain::RuleSet alone = candidateSet(set, candidate);
  std::set<std::string> shapes;
  for (const auto& e : entries) {
    if (coverageSourceExcluded(e.SourceStatus)) continue;
    auto match = matchedRuleMapping(e.SourceType, "", "验证字段", &alone);
    if (!match) return false;
    // Entries the candidate does not catch at the general level neither support nor reject it.
    if (match->level != kGeneralMatch) continue;
    // One caught entry that is unverified or disagrees rejects the whole candidate.
    if (e.Status != "verified" || !coverageRecommendationAgrees(e.SourceType, e.TargetType, set, alone, settings))
      return false;
    // The set counts distinct shapes, so two entries for VARCHAR(20) count once. The zero
    // characters keep neighbouring fields from running together.
    const typeParts shape = mappingParts(e.SourceType);
    shapes.insert(shape.name + '\0' + shape.parameters + '\0' + shape.suffix + '\0' + shape.lengthUnit + '\0' +
                  std::to_string(shape.dimensions));
  }
  // A candidate that passes parameters through, or covers BINARY or VARBINARY, needs two distinct
  // shapes as evidence; others need one.
  const bool wide = candidate.Parameters == "inherit" || canonicalName == "BINARY" || canonicalName == "VARBINARY";
  if (shapes.size() < (wide ? 2u : 1u)) return false;
  // These declarations are tried even when no entry measured them, for example VARCHAR(256). Other
  // names need no probe.
  std::string probe;
  if (canonicalName == "BINARY") probe = "BINARY(255)";
  if (canonicalName == "TINYINT") probe = "TINYINT(1)";
  if (canonicalName == "VARCHAR" || canonicalName == "VARBINARY") probe = std::string(canonicalName) + "(256)";
  return probe.empty() || coverageRecommendationAgrees(probe, "", set, alone, settings);
}

std::vector<domain::RuleMapping> coverageRecommendations(const std::vector<RuleCoverageEntry>& entries,
                                                         const domain::RuleSet& set) {
  // The set's own mappings come first, so they win over the reference mappings added below when
  // both are valid.
  std::vector<domain::RuleMapping> candidates(domain::Items(set.Mappings).begin(), domain::Items(set.Mappings).end());
  if (set.SourceEngine == "OceanBase") {
    for (std::string_view name : {"BINARY", "VARBINARY", "TINYBLOB", "BLOB", "MEDIUMBLOB", "LONGBLOB"})
      candidates.push_back(referenceMapping(set, name));
  } else {
    for (std::string_view name : {"BLOB", "BYTEA"}) candidates.push_back(referenceMapping(set, name));
  }
  if (set.SourceEngine == "OceanBase" && set.TargetEngine == "KingbaseES") {
    domain::RuleMapping m;
    m.ID = set.ID + "-reference-varchar";
    m.SourceType = "VARCHAR";
    m.Condition = "长度>=0";
    m.TargetType = "VARCHAR";
    m.Parameters = "inherit";
    m.Note = "在 OceanBase MySQL 到 KingbaseES MySQL 基线下按字符继承声明长度。";
    candidates.push_back(std::move(m));
  }

  const domain::PlanConfig settings = ruleTargetSettings(set);
  std::set<std::string> accepted;
  std::vector<domain::RuleMapping> out;
  for (auto& c : candidates) {
    const typeParts p = parseType(c.SourceType);
    // A qualified name such as SYS.X passes the name pattern, so the separate dot test is what
    // drops it here.
    if (!p.parameters.empty() || !p.suffix.empty() || p.dimensions > 0 || !coverageSimpleTypeName(p.name) ||
        p.name.find('.') != std::string::npos || !c.Table.empty() || !c.Column.empty())
      continue;
    if (coverageBroadFloat(set.SourceEngine, c)) continue;
    const std::string canonical = canonicalTypeName(p.name);
    if (accepted.contains(canonical)) continue;
    // The condition must be added before validation, which then tries the narrowed mapping. The
    // candidate is a copy, so the set itself keeps its mapping unchanged.
    if (canonical == "NUMERIC" && c.Parameters == "inherit" && c.Condition.empty()) {
      c.Condition = "精度>=1";
      c.Note = std::string(text::TrimSpace(c.Note + " 适用于显式声明精度的源类型。"));
    }
    if (!validatesCoverageRecommendation(entries, canonical, c, set, settings)) continue;
    // Marked only after validation, so a rejected candidate leaves its type name open to a later
    // one.
    accepted.insert(canonical);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zarn::transfer
