#pragma once

// Recommended mappings: candidates for whole type families, kept only when
// every measured declaration they would catch agrees with the built-in result.

#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "transfer/rules/rule_coverage.h"

namespace zarn::transfer {

std::vector<domain::RuleMapping> coverageRecommendations(const std::vector<RuleCoverageEntry>& entries,
                                                         const domain::RuleSet& set);
// A mapping whose source is a bare floating type, never proposed or sampled.
bool coverageBroadFloat(std::string_view sourceEngine, const domain::RuleMapping& mapping);
bool validatesCoverageRecommendation(const std::vector<RuleCoverageEntry>& entries, std::string_view canonicalName,
                                     const domain::RuleMapping& candidate, const domain::RuleSet& set,
                                     const domain::PlanConfig& settings);
// Whether the set and the candidate set give the same target for the declaration
// (and the expected one, when given).
bool coverageRecommendationAgrees(std::string_view declaration, std::string_view expected,
                                  const domain::RuleSet& set, const domain::RuleSet& candidate,
                                  const domain::PlanConfig& settings);
// The simple type-name pattern of mappings that may be proposed.
bool coverageSimpleTypeName(std::string_view name);
// "n" or "n,m" with at most nine digits each.
bool coverageNumericParameters(std::string_view parameters);

}  // namespace zarn::transfer
