#pragma once

// The plan rules of encrypted columns: a column may take part only when it was
// captured as a bare column on a validated build and carries no generated value,
// identity, primary key or default; a target table holding one is never emptied.

#include <string_view>

#include "base/result.h"
#include "domain/engine.h"

namespace zarn::domain {
struct Column;
struct PlanTable;
struct PlanConfig;
}  // namespace zarn::domain

namespace zarn::transfer {

// The issue of one column on one side ("来源", "拟写入的目标", "目标"), or none.
Status pgProtectedColumnIssue(domain::Engine engine, std::string_view mode, std::string_view version,
                              std::string_view label, const domain::Column& column);

// The first issue of the source, desired and target columns, in that order.
Status checkPGProtectedPlan(const domain::PlanTable& table, const domain::PlanConfig& config);

}  // namespace zarn::transfer
