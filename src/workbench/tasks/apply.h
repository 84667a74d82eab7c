#pragma once

// The "apply_plan" body: the selected tables of a saved plan written into its target,
// one after the other, with a write-ahead intent and a checkpoint per table and a sync
// record at the end.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/records.h"
#include "workbench/store.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

TaskOutcome applyPlan(const Context& signal, const Job& job, const TaskRequest& request);

// Claims the target key for the job's task; refused while another task on the key is
// unfinished or awaits verification.
Status reserveTarget(Repository& store, const std::string& taskID, const std::string& key);

// Data plans: referenced tables before the tables that reference them, otherwise in
// the given order. Structure plans keep the given order.
Result<std::vector<domain::PlanTable>> dependencyOrder(std::vector<domain::PlanTable> tables,
                                                       std::string_view schema, const domain::PlanConfig& config);

}  // namespace zarn::workbench
