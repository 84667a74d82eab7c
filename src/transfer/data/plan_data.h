#pragma once

// The data side of one table plan: write mode, row changes and their statements.

#include <string_view>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/data/data_statements.h"
#include "transfer/data/row_chunks.h"
#include "transfer/data/value_gate.h"

namespace zarn::transfer {

// What planning needs of the mapping rules, which sit above this layer; the
// plan builder fills both.
struct dataPlanRules {
  protectedPlanCheck checkProtected;
  ruleMappingLookup mapped;
};

// Fills the data side of the plan in place; its error is the table's data issue.
// The rows of a large table are planned on several threads, with the same result.
Status planData(domain::PlanTable& plan, std::string_view sourceEngine, std::string_view sourceMode,
                domain::PlanConfig cfg, const dataPlanRules& rules = {}, const rowParallelism& parallel = {});

}  // namespace zarn::transfer
