#include "workbench/tasks/plans.h"

#include "platform/files.h"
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

namespace {

// Beside plans/, so that that folder holds one file per plan.
constexpr std::string_view kRecords = "/plan-records";

std::string recordPath(Repository& store, std::string_view planID) {
  return store.dir + std::string(kRecords) + "/" + std::string(planID) + ".json";
}

}  // namespace

std::string planResultFile(std::string_view planID) { return "plans/" + std::string(planID) + ".json"; }

Status savePlan(Repository& store, const SavedPlan& plan) {
  // Written to the file as it is made: a data plan may be hundreds of megabytes.
  ZARN_ASSIGN(platform::AtomicFile file, platform::AtomicFile::Create(store.planPath(plan.ID)));
  constexpr size_t kChunk = 4 << 20;
  Status written = Ok();
  std::string out;
  out.reserve(kChunk + (kChunk >> 2));
  json::Writer w(out);
  w.DrainTo(
      [&](std::string& text) {
        if (written) written = file.Write(text);
        text.clear();
      },
      kChunk);
  w.BeginObject();
  w.Key("planId");
  w.String(plan.ID);
  w.Key("snapshot");
  domain::WriteJSON(w, plan.Snapshot);
  w.Key("tables");
  domain::WriteJSON(w, plan.Tables);
  w.EndObject();
  out.push_back('\n');
  ZARN_TRY(written);
  ZARN_TRY(file.Write(out));
  ZARN_TRY(file.Commit());
  std::string record;
  json::Writer r(record);
  r.BeginObject();
  r.Key("id");
  r.String(plan.ID);
  r.Key("owner");
  r.String(plan.Owner);
  r.Key("createdAt");
  r.String(plan.CreatedAt);
  r.Key("target");
  domain::WriteJSON(r, plan.Target);
  r.Key("targetKey");
  r.String(plan.TargetKey);
  r.Key("config");
  domain::WriteJSON(r, plan.Config);
  r.EndObject();
  // Made at the first plan, owner-only like the other folders.
  ZARN_TRY(platform::MakeFolders(store.dir + std::string(kRecords)));
  ZARN_TRY(platform::CheckPrivateFolder(store.dir + std::string(kRecords), true));
  return writeJSONFile(recordPath(store, plan.ID), record);
}

Result<SavedPlan> getPlan(Repository& store, std::string_view owner, std::string_view planID) {
  SavedPlan plan;
  bool found = isID(planID) && readJSONFile(store.planPath(planID), plan);
  // A plan saved whole in one file has its record inside; otherwise it is the record file.
  if (found && plan.ID.empty()) found = static_cast<bool>(readJSONFile(recordPath(store, planID), plan));
  if (!found || plan.Owner != owner) {
    return Fail(Error("执行计划不存在，请重新比对。", ErrorKind::NotFound));
  }
  plan.Config.SourceEngine = plan.Snapshot.Engine;
  plan.Config.SourceMode = plan.Snapshot.SourceMode;
  plan.Config.SourceVersion = plan.Snapshot.SourceVersion;
  return plan;
}

}  // namespace zarn::workbench
