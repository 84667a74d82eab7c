/*
 * Turns the rule coverage evidence document into one coverage record per built-in rule set.
 * loadRuleCoverage decodes the document, spreads each source row over its target engines, and
 * rejects the whole load on an incomplete, unknown or duplicate row. For each entry
 * coverageAddMapping tries to derive a mapping a user could add, and proves it by a second trial.
 * BuiltInRuleCoverage runs the load once per process and answers lookups from the kept result.
 */
#include "transfer/rules/rule_coverage.h"

#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "transfer/rules/rule_common_types.h"
#include "transfer/rules/rule_coverage_recommendations.h"
#include "transfer/rules/rule_trial.h"
#include "transfer/rules/rules_catalog.h"

namespace zarn::transfer {

ZARN_JSON_FIELDS(ruleCoverageTargetEvidence, F<R, &R::Engine>("engine"), F<R, &R::Status>("status"),
                 F<R, &R::TargetType>("targetType", O::Empty), F<R, &R::Reason>("reason", O::Empty))
ZARN_JSON_FIELDS(ruleCoverageSourceEvidence, F<R, &R::SourceEngine>("sourceEngine"),
                 F<R, &R::SourceType>("sourceType"), F<R, &R::SourceStatus>("sourceStatus"),
                 F<R, &R::CatalogSchema>("catalogSchema", O::Empty), F<R, &R::CatalogName>("catalogName", O::Empty),
                 F<R, &R::SourceReason>("sourceReason", O::Empty), F<R, &R::Targets>("targets"))
ZARN_JSON_FIELDS(ruleCoverageData, F<R, &R::EvidenceVersion>("evidenceVersion"), F<R, &R::Entries>("entries"))
ZARN_JSON_FIELDS(RuleCoverageEntry, F<R, &R::ID>("id"), F<R, &R::SourceType>("sourceType"),
                 F<R, &R::SourceStatus>("sourceStatus", O::Empty), F<R, &R::CatalogSchema>("catalogSchema", O::Empty),
                 F<R, &R::CatalogName>("catalogName", O::Empty), F<R, &R::Status>("status"),
                 F<R, &R::TargetType>("targetType", O::Empty), F<R, &R::Reason>("reason", O::Empty),
                 F<R, &R::AddMapping>("addMapping", O::Empty))
ZARN_JSON_FIELDS(RuleCoverage, F<R, &R::EvidenceVersion>("evidenceVersion"), F<R, &R::SourceEngine>("sourceEngine"),
                 F<R, &R::TargetEngine>("targetEngine"), F<R, &R::Entries>("entries"),
                 F<R, &R::Recommendations>("recommendations"), F<R, &R::CommonTypes>("commonTypes"))

bool coverageSourceExcluded(std::string_view sourceStatus) {
  return sourceStatus == "catalog-only" || sourceStatus == "declaration-rejected";
}

bool validRuleCoverageStatus(std::string_view status) {
  return status == "pending" || status == "verified" || status == "conditional" || status == "source-unavailable";
}

Result<ruleCoverageData> decodeRuleCoverageEvidence(std::string_view document) {
  auto value = json::Parse(document);
  if (!value) return Fail("decode rule coverage evidence: " + value.error().message());
  ruleCoverageData data;
  if (auto read = ReadJSON(std::move(*value), data); !read)
    return Fail("decode rule coverage evidence: " + read.error().message());
  // An empty document that parses correctly is still an error, so a load can't succeed with
  // nothing in it.
  if (data.EvidenceVersion.empty() || data.Entries.empty()) return Fail("rule coverage evidence has no version or inventory");
  return data;
}

std::string coverageEntryID(std::string_view setID, std::string_view schema, std::string_view name,
                            std::string_view sourceType) {
  std::string key(setID);
  // The NUL separators keep neighbouring parts apart: without them "ab" + "c" and "a" + "bc" would
  // give the same key.
  key += '\0';
  key += schema;
  key += '\0';
  key += name;
  key += '\0';
  key += sourceType;
  // Sixteen bytes of the digest become 32 hex characters. Status and target aren't hashed, so the
  // ID survives a change of result for the same source type.
  return text::HexEncode(crypto::SHA256(key).substr(0, 16));
}

Result<std::map<std::string, RuleCoverage>> loadRuleCoverage(std::string_view document) {
  auto data = decodeRuleCoverageEvidence(document);
  if (!data) return Fail(data.error());
  // byID holds pointers into this vector, so it must stay alive and unchanged until the function
  // returns.
  const std::vector<domain::RuleSet> sets = BuiltInRuleSets();
  std::map<std::string, const domain::RuleSet*> byID;
  std::map<std::string, RuleCoverage> out;
  for (const auto& set : sets) {
    byID[set.ID] = &set;
    // Creating the record before reading evidence lets the last loop notice a set that received no
    // entries.
    RuleCoverage& c = out[set.ID];
    c.EvidenceVersion = data->EvidenceVersion;
    c.SourceEngine = set.SourceEngine;
    c.TargetEngine = set.TargetEngine;
  }
  // A source row carries one target for each engine but its own: with four engines, three targets.
  const size_t targetsPerRow = ruleCatalogEngines().size() - 1;
  std::set<std::string> seen;
  for (const auto& source : data->Entries) {
    // Catalog schema and name must be both present or both empty; one without the other counts as
    // incomplete.
    if (text::TrimSpace(source.SourceType).empty() || source.CatalogSchema.empty() != source.CatalogName.empty() ||
        source.Targets.size() != targetsPerRow)
      return Fail("incomplete rule coverage evidence for " + source.SourceEngine + " " + source.SourceType);
    for (const auto& target : source.Targets) {
      const std::string setID = builtInRuleID(source.SourceEngine, target.Engine);
      auto set = byID.find(setID);
      if (set == byID.end() || !validRuleCoverageStatus(target.Status))
        return Fail("invalid rule coverage evidence for " + setID + " " + source.SourceType);
      // Built from the same parts as the entry ID, but kept whole, so the duplicate check doesn't
      // depend on a shortened digest.
      std::string key = setID;
      for (const std::string* part : {&source.CatalogSchema, &source.CatalogName, &source.SourceType}) {
        key += '\0';
        key += *part;
      }
      if (!seen.insert(key).second)
        return Fail("duplicate rule coverage evidence for " + setID + " " + source.SourceType);
      RuleCoverageEntry e;
      e.ID = coverageEntryID(setID, source.CatalogSchema, source.CatalogName, source.SourceType);
      e.SourceType = source.SourceType;
      e.SourceStatus = source.SourceStatus;
      e.CatalogSchema = source.CatalogSchema;
      e.CatalogName = source.CatalogName;
      e.Status = target.Status;
      e.TargetType = target.TargetType;
      // The target's own reason wins; the source's reason fills in when there is none.
      e.Reason = target.Reason.empty() ? source.SourceReason : target.Reason;
      // Must follow the assignments above, since it reads the entry's ID, status, schema and
      // types.
      e.AddMapping = coverageAddMapping(e, *set->second);
      out[setID].Entries.push_back(std::move(e));
    }
  }
  // A second pass, because recommendations and families need a set's complete entry list.
  for (auto& [id, coverage] : out) {
    if (coverage.Entries.empty()) return Fail("no rule coverage evidence for " + id);
    coverage.Recommendations = coverageRecommendations(coverage.Entries, *byID.at(id));
    coverage.CommonTypes = commonTypeNames(commonTypesByFamily(coverage.Entries));
  }
  return out;
}

builtInCoverage BuiltInRuleCoverage(std::string_view ruleSetID) {
  static std::once_flag once;
  static Result<std::map<std::string, RuleCoverage>> loaded = std::map<std::string, RuleCoverage>{};
  // A returned error is kept as well, so each later call reports the same failure without trying
  // again.
  std::call_once(once, [] { loaded = loadRuleCoverage(ruleCoverageEvidenceDocument()); });
  builtInCoverage out;
  if (!loaded) {
    out.error = loaded.error();
    return out;
  }
  auto it = loaded->find(std::string(ruleSetID));
  // An unknown ID isn't an error: the caller gets found as false and an empty error.
  if (it == loaded->end()) return out;
  // Copied out, so callers can change their coverage without touching the shared one.
  out.coverage = it->second;
  out.found = true;
  return out;
}

// Returns nothing at the first test that fails, so an entry without a mapping is a normal outcome.
std::optional<domain::RuleMapping> coverageAddMapping(const RuleCoverageEntry& entry, const domain::RuleSet& set) {
  if (entry.Status != "verified" || !entry.CatalogSchema.empty()) return std::nullopt;
  const typeParts source = parseType(entry.SourceType);
  if (!coverageSimpleTypeName(source.name) || source.name.find('.') != std::string::npos || source.dimensions > 0)
    return std::nullopt;
  // A mapping for bare NUMERIC would be a general one and also capture declarations such as
  // NUMERIC(10,2).
  if (canonicalTypeName(source.name) == "NUMERIC" && source.parameters.empty()) return std::nullopt;
  // KingbaseES local times depend on the session's mode; a fixed mapping would hide that.
  if (set.SourceEngine == "KingbaseES" && (source.name == "TIME" || source.name == "TIMESTAMP") &&
      (source.suffix.empty() || source.suffix == "WITHOUT TIME ZONE"))
    return std::nullopt;

  const RuleTrialResult trial = TrialRuleType(entry.SourceType, set);
  if (!trial.Available) return std::nullopt;
  const domain::PlanConfig settings = ruleTargetSettings(set);
  const typeParts measured = targetTypeParts(trial.TargetType, settings);
  // What the set yields now must equal the recorded target once both are reduced to comparable
  // parts; otherwise the evidence doesn't support a mapping.
  if (measured != targetTypeParts(entry.TargetType, settings)) return std::nullopt;

  std::optional<domain::RuleMapping> candidate;
  // The mapping that decided the trial is reused where possible; a narrow one is built below only
  // when there is none or it is too broad.
  if (trial.Mapping && !coverageBroadFloat(set.SourceEngine, *trial.Mapping)) candidate = trial.Mapping;
  if (!candidate) {
    // The built declaration carries no suffix, so a source with one can't be expressed here.
    if (!coverageNumericParameters(source.parameters) || !source.suffix.empty()) return std::nullopt;
    typeParts declared;
    declared.name = source.name;
    declared.parameters = source.parameters;
    declared.lengthUnit = source.lengthUnit;
    candidate.emplace();
    candidate->ID = "coverage-" + entry.ID;
    candidate->SourceType = formatTypeParts(declared);
    candidate->TargetType = trial.TargetType;
    // With "fixed" and no FixedParameters, matchedRuleMapping keeps the parameters written in the
    // target text. A VARCHAR(200) target for a VARCHAR(50) source therefore stays at 200.
    candidate->Parameters = "fixed";
    candidate->Note = "按该源类型声明的实测结果填写。";
  }

  const typeParts target = parseType(candidate->TargetType);
  if (!coverageSimpleTypeName(target.name) || target.dimensions > 0) return std::nullopt;
  if (!target.parameters.empty() && !coverageNumericParameters(target.parameters)) return std::nullopt;
  domain::RuleSet alone = set;
  // mappedType ignores built-in sets, so the copy must be marked as a user set for its mapping to
  // be consulted.
  alone.BuiltIn = false;
  // The candidate stands alone, so no other mapping of the set can produce the expected result in
  // its place.
  alone.Mappings = std::vector<domain::RuleMapping>{*candidate};
  const RuleTrialResult check = TrialRuleType(entry.SourceType, alone);
  // Requiring a matched mapping rules out a success that came from the default conversion; the
  // target must also equal the one measured first.
  if (!check.Available || !check.Mapping || targetTypeParts(check.TargetType, settings) != measured)
    return std::nullopt;
  return candidate;
}

}  // namespace zarn::transfer
