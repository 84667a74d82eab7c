#pragma once

// Column types whose values only make sense inside the database that produced them.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::transfer {

// The reason of a KingbaseES optimizer statistics or expression-tree type, or empty.
std::string kingbaseOptimizerFieldReason(std::string_view declaration);
// The reason phrase of a manual field type on that engine, or empty.
std::string pgManualFieldReason(std::string_view declaration, domain::Engine engine);

// The issue of one column that needs manual handling, prefixed with the label
// ("来源", "目标" or ""); nothing when it needs none.
std::optional<Error> pgManualColumnIssue(domain::Engine engine, std::string_view label, const domain::Column& column);
// The "来源" issue of the first column, in list order, not named in skip.
std::optional<Error> manualDataSourceIssueExcept(const std::vector<domain::Column>& columns, domain::Engine engine,
                                                 const std::set<std::string, std::less<>>& skip);
std::optional<Error> ManualDataSourceIssue(const std::vector<domain::Column>& columns, domain::Engine engine);

}  // namespace zarn::transfer
