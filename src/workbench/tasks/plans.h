#pragma once

// Saved plans, which a comparison writes and the apply and verification tasks read
// back: plans/<id>.json holds the comparison's result as its task answers with it (the
// plan's id, snapshot summary and tables), plan-records/<id>.json the rest.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "domain/records.h"
#include "workbench/store.h"

namespace zarn::workbench {

struct SavedPlan {
  std::string ID;
  std::string Owner;
  std::string CreatedAt;
  domain::Scope Target;
  std::string TargetKey;
  domain::Snapshot Snapshot;  // the summary: row counts, no rows
  domain::PlanConfig Config;
  std::vector<domain::PlanTable> Tables;
};
ZARN_JSON_RECORD(SavedPlan)

// The snapshot with every table's rows dropped and its row count set to them.
domain::Snapshot snapshotSummary(domain::Snapshot snapshot);

// Writes the plan's files whole, the record last: a plan without it does not exist.
Status savePlan(Repository& store, const SavedPlan& plan);
// The plan's result file, as a task's ResultFile names it.
std::string planResultFile(std::string_view planID);

// The owner's saved plan, with the source engine, mode and version of its settings
// restored from the stored snapshot.
Result<SavedPlan> getPlan(Repository& store, std::string_view owner, std::string_view planID);

}  // namespace zarn::workbench
