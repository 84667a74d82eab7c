#pragma once

// The plan builder: one table plan per selected source table, with the desired
// target table and either its structure actions or its data changes.

#include <vector>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/data/verification.h"

namespace zarn::transfer {

// Checks the request and plans every selected table. Pure: the inputs are only
// read. A request error plans nothing; a table's problems go into its lists.
Result<std::vector<domain::PlanTable>> MakePlan(const std::vector<domain::DbTable>& targets,
                                                const domain::Snapshot& snapshot, const domain::PlanConfig& cfg);
// The same plans, with the rows of the snapshot's planned tables moved into them
// rather than copied; those tables come back with their rows empty. A request
// error moves nothing.
Result<std::vector<domain::PlanTable>> MakePlan(const std::vector<domain::DbTable>& targets,
                                                domain::Snapshot&& snapshot, const domain::PlanConfig& cfg);
// The same again, with each target table moved, rows and all, into the last plan
// against it; the target tables are left valid but unspecified.
Result<std::vector<domain::PlanTable>> MakePlan(std::vector<domain::DbTable>&& targets, domain::Snapshot&& snapshot,
                                                const domain::PlanConfig& cfg);

// The structure planner's comparators and selection, as the read-back
// verification takes them.
structurePlanner verificationPlanner();

}  // namespace zarn::transfer
