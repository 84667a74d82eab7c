#pragma once

// Structure planning: the DDL actions that bring a target table to the desired
// one, in a fixed order, and the issues of what is never changed automatically.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::transfer {

// Fills the plan's Structure, StructureIssues and StructureFieldIssues from its
// Desired and Target tables. A pure function of the plan and the settings: the
// same inputs always give the same actions and SQL.
void planStructure(domain::PlanTable& plan, const domain::PlanConfig& cfg);

// Stores a single column's issue, replacing an earlier one for that column.
void addStructureFieldIssue(domain::PlanTable& plan, const std::string& column, std::string issue);

// Whether a (planned) and b (present or read back) are the same column
// definition on the target engine; names are not compared.
bool columnsEqual(const domain::Column& a, const domain::Column& b, const domain::PlanConfig& cfg);
// Nullability, key flag, generated flag, identity and the rendered default.
bool columnQualifiersEqual(domain::Engine engine, const domain::Column& a, const domain::Column& b);
// The widen or narrow action from the target's column to the desired one;
// nothing when the difference is no pure capacity change that can be written.
std::optional<domain::StructureAction> resizeColumn(std::string_view table, const domain::Column& current,
                                                    const domain::Column& desired, const domain::PlanConfig& cfg);

// The target keeps empty text as NULL.
bool emptyTextBecomesNull(const domain::PlanConfig& cfg);
// One of the three engine names, spelled exactly.
bool supportedEngine(std::string_view name);
// The row's column names in ascending byte order.
std::vector<std::string> sortedKeys(const domain::Row& row);

}  // namespace zarn::transfer
