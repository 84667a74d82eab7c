#pragma once

// The executable statements of one table of a saved plan.

#include <vector>

#include "base/result.h"
#include "domain/records.h"

namespace zarn::transfer {

// Structure plans give one statement per selected action, data plans the data
// statements; every failure refuses the whole table.
Result<std::vector<domain::Statement>> BuildChanges(const domain::PlanTable& plan, const domain::PlanConfig& cfg);

}  // namespace zarn::transfer
