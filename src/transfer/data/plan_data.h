#pragma once

// The data side of one table plan: write mode, row changes and their statements.

#include <string_view>

#include "base/result.h"
#include "domain/records.h"

namespace zarn::transfer {

// Fills the data side of the plan in place; its error is the table's data issue.
Status planData(domain::PlanTable& plan, std::string_view sourceEngine, std::string_view sourceMode,
                domain::PlanConfig cfg);

}  // namespace zarn::transfer
