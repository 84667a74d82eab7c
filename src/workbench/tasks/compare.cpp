/*
 * Compares a source with the target's tables and saves the differences as a plan that an apply can
 * carry out later. Compare does the work: it checks the request, opens the target, obtains the
 * source snapshot, reads each matching target table and passes both sides to MakePlan. The plan is
 * first written to the store and then handed over in memory to the service's holder, which the
 * next comparison empties at its start. compare only turns the result into a task outcome, whose
 * result file is the plan file itself.
 */
#include "workbench/tasks/compare.h"

#include <set>
#include <utility>

#include "base/text.h"
#include "database/catalog.h"
#include "database/pg_catalog_reference.h"
#include "database/pg_local_update.h"
#include "domain/engine.h"
#include "transfer/data/local_fields.h"
#include "transfer/plan/plan.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/pg_manual_fields.h"
#include "workbench/service_impl.h"
#include "workbench/tasks/capture.h"
#include "workbench/tasks/current_rule.h"
#include "workbench/tasks/plans.h"

namespace zarn::workbench {

namespace {

// The most rows a read-back of one target table takes in.
constexpr int64_t kReadBackLimit = 100000;

// An empty string means that the request names no mode; the checks below treat it like upsert.
std::string WriteModeOf(const TaskRequest& request, const std::string& table) {
  auto it = request.WriteModes.find(table);
  return it == request.WriteModes.end() ? std::string() : it->second;
}

bool Preserves(const TaskRequest& request, const std::string& table) {
  auto it = request.PreserveLocalFields.find(table);
  return it != request.PreserveLocalFields.end() && it->second;
}

Result<std::string> Compare(const Context& ctx, const Job& job, TaskRequest request) {
  Repository& store = job.server->store();
  // A plan held for an apply is not kept beyond the next comparison.
  job.server->heldPlan().drop();
  // Any kind but compare_structure is taken as data. It is set on this function's own copy of the
  // request, because sourceFor and captureSource read SyncKind from there.
  request.SyncKind = request.Kind == "compare_structure" ? "structure" : "data";
  const std::string& kind = request.SyncKind;
  const bool data = kind == "data";
  const auto& names = domain::Items(request.Tables);
  const std::set<std::string, std::less<>> selection(names.begin(), names.end());

  // Keeping target fields makes sense only where existing rows are updated by key. A structure
  // comparison, a table outside the selection or another write mode is refused before a connection
  // is opened; entries set to false are ignored.
  for (const auto& [table, keep] : request.PreserveLocalFields) {
    if (!keep) continue;
    std::string mode = WriteModeOf(request, table);
    if (!data || !selection.contains(table) || !(mode.empty() || mode == "upsert")) {
      return Fail(Error("保留目标字段仅适用于选中表的按主键更新。"));
    }
  }

  const domain::Scope& scope = request.Target;
  ZARN_ASSIGN(OpenedScope opened, openScope(ctx, store, job.owner, scope.ConnectionID, scope.Database, scope.Schema));
  database::Adapter& target = opened.adapter;
  auto info = target.Info(ctx);
  if (!info) return Fail(Error(classifiedMessage(info.error())));
  const domain::Connection& targetConnection = opened.connection;
  const std::string targetKey = scopeKey(scope, targetConnection);

  // Only a live source can be the target itself. The key holds no schema, so that is compared
  // separately and two schemas of one database stay allowed. A source connection that is not found
  // passes here and is refused by openScope.
  if (request.SnapshotID.empty()) {
    auto [source, password, found] = store.connection(job.owner, request.Source.ConnectionID);
    (void)password;
    if (found && scopeKey(request.Source, source) == targetKey && request.Source.Schema == scope.Schema) {
      return Fail(Error("来源和目标是同一个数据库范围。"));
    }
  }

  ZARN_ASSIGN(domain::Snapshot snapshot, sourceFor(ctx, job, request));
  ZARN_ASSIGN(auto present, tablePresence(ctx, target, scope.Schema));

  const auto sourceEngine = domain::parseEngine(snapshot.Engine);
  const auto targetEngine = domain::parseEngine(targetConnection.Engine);
  domain::TextMap<bool> referenced;
  domain::TextMap<bool> allowPreserving;
  std::vector<domain::DbTable> targets;
  const auto& sourceTables = domain::Items(snapshot.Tables);
  const auto total = static_cast<int64_t>(sourceTables.size());
  for (int64_t i = 0; i < total; ++i) {
    const domain::SnapshotTable& source = sourceTables[static_cast<size_t>(i)];
    (void)job.progress("读取目标并比对", source.Name, i, total);
    const bool manual =
        data && sourceEngine && transfer::ManualDataSourceIssue(domain::Items(source.Columns), *sourceEngine);
    const std::string mode = WriteModeOf(request, source.Name);
    // A truncate-insert replaces the target's rows, so reading them would be wasted; the table's
    // definition is enough. The same goes for a source whose columns raise an issue.
    const std::string readKind = manual || (data && mode == "truncate-insert") ? "structure" : kind;
    const bool isPresent = present.contains(source.Name);
    ZARN_ASSIGN(auto state, tableState(ctx, target, nullptr, source.Name, readKind, isPresent, scope));
    // A table the target lacks adds nothing to targets, while its source side still reaches
    // MakePlan.
    if (!state) continue;

    if (data && readKind == "structure") {
      // tableState leaves an empty list after a structure read. Clearing it keeps rows that were
      // not read from passing for an empty table.
      state->Rows = std::nullopt;
      if (!manual) {
        // Only truncate-insert tables come here. If it cannot be found out whether other tables
        // refer to this one, the comparison fails rather than assuming that none do.
        auto incoming = database::HasIncomingForeignKey(ctx, target, nullptr, scope.Schema, source.Name);
        if (!incoming) {
          return Fail(Error(source.Name + ": 无法检查引用目标表的外键。" + classifiedMessage(incoming.error())));
        }
        if (*incoming) referenced[source.Name] = true;
      }
    }
    // Such a source may still update rows by key if some target fields can be left as they are.
    if (manual && (mode.empty() || mode == "upsert") && targetEngine) {
      auto preservable =
          transfer::PreservableLocalFields(domain::Items(source.Columns), domain::Items(state->Columns), *sourceEngine,
                                           snapshot.SourceMode, *targetEngine, info->Mode);
      if (!preservable.empty()) {
        auto allowed = database::CheckLocalFieldUpdateTarget(ctx, target, nullptr, scope.Schema, source.Name,
                                                             info->Version, info->Mode);
        // A check that fails counts as not allowed and does not end the comparison. The answer is
        // recorded either way.
        bool ok = allowed && *allowed;
        allowPreserving[source.Name] = ok;
        if (ok && Preserves(request, source.Name)) {
          // The first read brought no rows, but an update by key has to be compared with those in
          // place, so the table is read again with them.
          ZARN_ASSIGN(state, tableState(ctx, target, nullptr, source.Name, "data", true, scope));
        }
      }
    }
    targets.push_back(std::move(*state));
  }

  domain::PlanConfig config;
  config.Kind = kind;
  config.TargetEngine = targetConnection.Engine;
  config.TargetMode = info->Mode;
  config.TargetVersion = info->Version;
  // For OceanBase the database name serves as the schema in the plan; the reads above still use
  // scope.Schema.
  config.TargetSchema = targetEngine == domain::Engine::OceanBase ? scope.Database : scope.Schema;
  if (!request.WriteModes.empty()) config.WriteModes = request.WriteModes;
  config.ReferencedTargetTables = std::move(referenced);
  config.PreserveLocalFields = request.PreserveLocalFields;
  config.AllowPreservingFields = std::move(allowPreserving);

  // Both sides must have the same engine and, letter case aside, the same known mode before the
  // references are looked up on the target.
  if (data && targetEngine && targetEngine != domain::Engine::OceanBase && snapshot.Engine == targetConnection.Engine &&
      !snapshot.SourceMode.empty() && text::ToLowerASCII(snapshot.SourceMode) == text::ToLowerASCII(info->Mode)) {
    if (auto oids = previewPGCatalogReferences(ctx, target, snapshot)) config.PGReferenceOIDs = std::move(*oids);
  }
  // Needed only between different engines. An apply checks it again and refuses the plan if the
  // rule has changed since.
  if (snapshot.Engine != targetConnection.Engine) {
    ZARN_ASSIGN(config.Rule, currentRule(*job.server, job.owner, request.Rule));
  }

  // The plans take the captured and the target rows over; the summary keeps the captured counts.
  std::vector<int64_t> rowCounts;
  // Has to run before MakePlan, which takes the rows away.
  for (const auto& t : domain::Items(snapshot.Tables))
    rowCounts.push_back(static_cast<int64_t>(domain::Items(t.Rows).size()));
  ZARN_ASSIGN(std::vector<domain::PlanTable> tables,
              transfer::MakePlan(std::move(targets), std::move(snapshot), config));
  if (data) refuseBeyondReadBack(tables);

  SavedPlan plan;
  plan.ID = newID();
  plan.Owner = job.owner;
  plan.CreatedAt = now();
  plan.Target = scope;
  plan.TargetKey = targetKey;
  plan.Snapshot = snapshotSummary(std::move(snapshot));
  // The counts return by position, so the summary must keep the tables in their captured order.
  for (size_t i = 0; i < rowCounts.size(); ++i) (*plan.Snapshot.Tables)[i].RowCount = rowCounts[i];
  plan.Config = std::move(config);
  plan.Tables = std::move(tables);
  // Saved before it is held, so that a failed save ends the comparison with no plan left in
  // memory.
  ZARN_TRY(savePlan(store, plan));
  // Read now, because hold moves the plan away.
  const auto planned = static_cast<int64_t>(plan.Tables.size());
  // The plan file is the task's result as well.
  std::string result = planResultFile(plan.ID);
  // The apply that follows takes it from here rather than reading it back.
  job.server->heldPlan().hold(store, std::move(plan));
  (void)job.progress("已完成比对", "", planned, planned);
  return result;
}

}  // namespace

// The outcome gets either the plan's file name or the error, never both.
TaskOutcome compare(const Context& signal, const Job& job, const TaskRequest& request) {
  TaskOutcome outcome;
  auto result = Compare(signal, job, request);
  if (result) {
    outcome.resultFile = std::move(*result);
  } else {
    outcome.error = std::move(result.error());
  }
  return outcome;
}

// Without a single verified reference the result has no value, and the caller leaves
// PGReferenceOIDs unset.
std::optional<domain::TextMap<std::string>> previewPGCatalogReferences(const Context& ctx, database::Adapter& target,
                                                                       const domain::Snapshot& snapshot) {
  std::optional<domain::TextMap<std::string>> verified;
  std::set<std::string, std::less<>> seen;
  for (const auto& table : domain::Items(snapshot.Tables)) {
    for (const auto& ref : transfer::PGCatalogReferences(table)) {
      std::string wire = ref.Wire();
      // Marked as seen before it is verified, so a reference shared by many tables costs one query
      // even when it is refused.
      if (!seen.insert(wire).second) continue;
      // A refused reference is left out: the write re-checks and refuses its table.
      auto oid = database::VerifyPGCatalogReference(ctx, target, nullptr, "", ref);
      // The map is created by the first reference that is verified.
      if (oid) (*(verified ? &*verified : &verified.emplace()))[wire] = std::move(*oid);
    }
  }
  return verified;
}

// An apply reads each written table back, and tableState refuses more than kTargetRowLimit rows.
// The limit used here must therefore not be the higher of the two.
void refuseBeyondReadBack(std::vector<domain::PlanTable>& tables) {
  for (auto& plan : tables) {
    int64_t kept = 0;
    // A truncate-insert starts from an empty table, so the rows now in the target do not count;
    // neither does a table that is not there yet.
    if (plan.Target && plan.WriteMode != "truncate-insert") {
      kept = static_cast<int64_t>(domain::Items(plan.Target->Rows).size());
    }
    int64_t inserted = 0;
    for (const auto& change : domain::Items(plan.Data)) {
      if (change.Status == "insert") ++inserted;
    }
    // With 99990 rows in place, 10 inserts make exactly 100000 and stay planned, while 20 make
    // 100010 and the table's changes are dropped. Changes of any other status leave the sum as it
    // is.
    if (kept + inserted <= kReadBackLimit) continue;
    // Written, such a table could never be checked: plan nothing for it.
    if (plan.Data) plan.Data->clear();
    // The SQL goes together with the changes, so the plan does not show statements for a table it
    // will not write.
    if (plan.DataSQL) plan.DataSQL->clear();
    domain::Fill(plan.DataIssues)
        .push_back("写入后目标表将超过 100000 行的回读核验上限，无法核验写入结果，请分批同步。");
  }
}

}  // namespace zarn::workbench
