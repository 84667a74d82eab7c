#pragma once

// The common type families: the declarations that every direction is expected
// to convert, by which conversion failures and rule coverage are grouped.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "transfer/rules/rule_coverage.h"

namespace zarn::transfer {

// The family name of a declaration (read with the catalog schema it was
// found in, "" when none), or empty when it belongs to no common family.
std::string commonRuleTypeName(std::string_view declaration, std::string_view schema);

// The entries of each common family, in input order; rows the source refused
// or marked as pseudo-types take no part.
std::map<std::string, std::vector<RuleCoverageEntry>> commonTypesByFamily(const std::vector<RuleCoverageEntry>& entries);
// The family names in byte order.
std::vector<std::string> commonTypeNames(const std::map<std::string, std::vector<RuleCoverageEntry>>& families);
// The distinct target type labels (name, suffix, array marks) that the set or
// the verified evidence gives the family's entries, in byte order.
std::vector<std::string> commonTypeTargets(const std::vector<RuleCoverageEntry>& entries, const domain::RuleSet& set);
std::string commonTypePolicyNote(std::string_view family, const domain::RuleSet& set, bool hasTargets);

}  // namespace zarn::transfer
