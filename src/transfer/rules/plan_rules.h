#pragma once

// The matching of user rule sets against a column's declaration.

#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// Match levels: none, general, special, field.
inline constexpr int kNoMatch = 0;
inline constexpr int kGeneralMatch = 1;
inline constexpr int kSpecialMatch = 2;
inline constexpr int kFieldMatch = 3;

// The comparable form of a declaration.
typeParts mappingParts(std::string_view declaration);
bool conditionMatches(const typeParts& source, const domain::RuleMapping& mapping);

struct ruleMatch {
  std::string target;                                // formatted target declaration
  const domain::RuleMapping* mapping = nullptr;      // an element of the set's Mappings
  int level = kNoMatch;
};

// The best mapping of the set for one column; the only error is a conflict
// between mappings of the winning level.
Result<ruleMatch> matchedRuleMapping(std::string_view sourceType, std::string_view table, std::string_view column,
                                     const domain::RuleSet* rules);
// The lookup of the conversions: a built-in or absent rule set maps nothing.
Result<ruleMatch> mappedType(const domain::Column& column, std::string_view table, const domain::PlanConfig& cfg);

}  // namespace zarn::transfer
