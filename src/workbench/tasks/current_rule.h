#pragma once

// The rule set of a comparison or an apply: a built-in or saved rule set found by
// id, accepted only while it is still exactly the one the user reviewed.

#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "domain/records.h"

namespace zarn::workbench {

class ServiceImpl;

// The built-in rule set with the id (builtIn), else the owner's saved one; the
// flag tells whether it was found.
std::pair<domain::RuleSet, bool> lookupRule(ServiceImpl& server, std::string_view owner, std::string_view id,
                                            bool builtIn);

// Nothing when none is requested; the requested rule set when it equals the
// current one field by field; otherwise an error.
Result<std::optional<domain::RuleSet>> currentRule(ServiceImpl& server, std::string_view owner,
                                                   const std::optional<domain::RuleSet>& requested);

}  // namespace zarn::workbench
