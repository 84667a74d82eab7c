#pragma once

// Columns declared with user-defined enums and domains.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// The field of a column with a user-type dependency: an enum becomes "pg-enum",
// a domain over a boolean, decimal or integer base takes that base's field, and
// everything else is "unsupported".
fieldType pgDependencyField(std::shared_ptr<const domain::PGTypeDependency> dependency, const fieldType& field,
                            const domain::PlanConfig& config);
// The same with the configuration's target engine and mode given directly.
fieldType pgDependencyField(std::shared_ptr<const domain::PGTypeDependency> dependency, const fieldType& field,
                            Engine engine, std::string_view mode);

// The column's target classification with its dependency; an OceanBase target
// configuration classifies the declaration alone.
fieldType pgDependencyColumnField(const domain::Column& column, const domain::PlanConfig& config);

// A planned column with a dependency takes the declaration and dependency of its
// target namesake when the two dependencies are compatible (true); otherwise the
// column comes back unchanged with false. `own` describes the column's own side
// (its engine and mode as TargetEngine and TargetMode); `plan` the target side.
std::pair<domain::Column, bool> existingPGDependencyColumn(const domain::Column& column,
                                                           const std::optional<domain::DbTable>& target,
                                                           const domain::PlanConfig& own,
                                                           const domain::PlanConfig& plan);

// The issue of a column whose user-defined type the target must create first.
Error pgDependencyDDLFailure(const domain::Column& column);

}  // namespace zarn::transfer
