#pragma once

// Saved plans: the file plans/<id>.json that a comparison writes and that the
// apply and verification tasks read back.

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

// Writes plans/<id>.json whole.
Status savePlan(Repository& store, const SavedPlan& plan);

// The owner's saved plan, with the source engine, mode and version of its settings
// restored from the stored snapshot.
Result<SavedPlan> getPlan(Repository& store, std::string_view owner, std::string_view planID);

}  // namespace zarn::workbench
