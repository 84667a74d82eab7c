#include "workbench/tasks/plans.h"

#include "workbench/tasks/capture.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

ZARN_JSON_FIELDS(SavedPlan,
    F<R, &R::ID>("id"),
    F<R, &R::Owner>("owner"),
    F<R, &R::CreatedAt>("createdAt"),
    F<R, &R::Target>("target"),
    F<R, &R::TargetKey>("targetKey"),
    F<R, &R::Snapshot>("snapshot"),
    F<R, &R::Config>("config"),
    F<R, &R::Tables>("tables"))

domain::Snapshot snapshotSummary(domain::Snapshot snapshot) {
  if (snapshot.Tables) {
    for (auto& t : *snapshot.Tables) {
      t.RowCount = static_cast<int64_t>(domain::Items(t.Rows).size());
      t.Rows.emplace();
    }
  }
  return snapshot;
}

Status savePlan(Repository& store, const SavedPlan& plan) {
  return writeJSONFile(store.planPath(plan.ID), json::Encode(plan));
}

Result<SavedPlan> getPlan(Repository& store, std::string_view owner, std::string_view planID) {
  SavedPlan plan;
  if (!isID(planID) || !readJSONFile(store.planPath(planID), plan) || plan.Owner != owner) {
    return Fail(Error("执行计划不存在，请重新比对。", ErrorKind::NotFound));
  }
  plan.Config.SourceEngine = plan.Snapshot.Engine;
  plan.Config.SourceMode = plan.Snapshot.SourceMode;
  plan.Config.SourceVersion = plan.Snapshot.SourceVersion;
  return plan;
}

}  // namespace zarn::workbench
