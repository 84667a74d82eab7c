#pragma once

// Saved plans, which a comparison writes and the apply and verification tasks read
// back: plans/<id>.json holds the comparison's result as its task answers with it (the
// plan's id, snapshot summary and tables), plan-records/<id>.json the rest.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "domain/records.h"
#include "platform/files.h"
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
  bool operator==(const SavedPlan&) const = default;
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

// The plan the newest comparison saved, kept in memory for the apply that nearly
// always follows, so that the apply need not read back and decode what was just
// written. It holds one plan, let go at the next comparison or apply.
class HeldPlan {
 public:
  // Keeps the plan, whose files savePlan has just written, in place of any other.
  void hold(Repository& store, SavedPlan plan);
  // Lets go of the plan held, if any.
  void drop();
  // The held plan, exactly as getPlan would read it from its files, when it is the
  // owner's plan `planID` and its files are still the ones it was saved as. It is let
  // go in any case, so that a later read of the plan goes to the files.
  std::optional<SavedPlan> take(Repository& store, std::string_view owner, std::string_view planID);

 private:
  struct Held {
    SavedPlan plan;
    platform::FileIdentity planFile, recordFile;
  };
  std::mutex mu_;
  std::optional<Held> held_;
};

// The plan from `held` when it holds it, else from its files (getPlan).
Result<SavedPlan> takePlan(HeldPlan& held, Repository& store, std::string_view owner, std::string_view planID);

// Brings a plan to the form getPlan gives it from the files it was saved as.
Status asReadBack(SavedPlan& plan);

}  // namespace zarn::workbench
