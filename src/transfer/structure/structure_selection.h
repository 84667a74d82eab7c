#pragma once

// Structure selection: the drop actions of columns the source no longer has,
// and at apply time the reviewed actions that the user picked, proven unchanged.

#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "domain/records.h"

namespace zarn::transfer {

// Appends the drop actions and the field issues of target columns that the
// desired table does not have. The plan must have a target table.
void planColumnDrops(domain::PlanTable& plan, const domain::PlanConfig& cfg);

// The actions to execute for a saved plan, in plan order: the table is planned
// again, and every picked column must have exactly the action that was reviewed.
Result<std::vector<domain::StructureAction>> SelectedStructureActions(domain::PlanTable plan,
                                                                      const domain::PlanConfig& cfg);

// How a table that existed before must look after the given actions, and the
// columns that must not exist then.
struct expectedStructure {
  domain::DbTable table;
  std::set<std::string> absent;
};
expectedStructure selectedStructureMetadata(const std::vector<domain::StructureAction>& actions,
                                            const domain::PlanTable& plan);

}  // namespace zarn::transfer
