#pragma once

// The comparison: the body of "compare_structure" and "compare_data". It reads
// the target and the source, asks the planner for the plan, saves it as
// plans/<id>.json and returns it for review.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "database/adapter.h"
#include "domain/records.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

TaskOutcome compare(const Context& signal, const Job& job, const TaskRequest& request);

// Catalog-reference wire text -> object id in the target, for every reference the
// snapshot's rows carry that the target verifies; nothing when none verifies.
std::optional<domain::TextMap<std::string>> previewPGCatalogReferences(const Context& ctx, database::Adapter& target,
                                                                       const domain::Snapshot& snapshot);

// Refuses, in its data issues, every planned table that would hold more rows than
// a read-back can check once written (target rows kept plus rows inserted).
void refuseBeyondReadBack(std::vector<domain::PlanTable>& tables);

}  // namespace zarn::workbench
