#pragma once

// The built-in rule catalog: one read-only rule set per ordered pair of engines,
// and the engine table it is built for.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "transfer/rules/rule_coverage.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// One engine of the catalog: its version, compatibility mode and sample types.
struct ruleCatalogEngine {
  Engine engine;
  std::string_view version;
  std::string_view mode;
  std::span<const std::string_view> samples;
};
// The three rows in their fixed order, which is the order of the built-in sets.
std::span<const ruleCatalogEngine> ruleCatalogEngines();
const ruleCatalogEngine* ruleCatalogEngineFor(Engine engine);
const ruleCatalogEngine* ruleCatalogEngineFor(std::string_view engineName);

std::string builtInRuleID(std::string_view sourceEngine, std::string_view targetEngine);

// The six sets; computed once per process, every call a deep copy.
std::vector<domain::RuleSet> BuiltInRuleSets();
std::vector<domain::RuleSet> buildRuleCatalogs(const std::vector<ruleCoverageSourceEvidence>& evidence);
domain::RuleMapping catalogMapping(std::string id, std::string_view sample, std::string_view target,
                                   Engine targetEngine, const ruleCatalogEngine& source);
std::string catalogMappingNote(const typeParts& target, const fieldType& source, Engine targetEngine);
// The evidence of one direction, reduced to what building a set reads.
std::vector<RuleCoverageEntry> coverageDirectionEntries(const std::vector<ruleCoverageSourceEvidence>& evidence,
                                                        std::string_view sourceEngine, std::string_view targetEngine);
// Adds the recommendations for uncovered common families and the policies of the rest.
void completeCommonTypeCatalog(domain::RuleSet& set, const std::vector<RuleCoverageEntry>& entries);

}  // namespace zarn::transfer
