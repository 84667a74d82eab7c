/*
 * Writes the chosen tables of a saved plan into the target database and builds the sync record of
 * what happened to each. applyPlan first refuses what it can without touching the target: an old
 * plan, a changed rule, a bad selection or statements that cannot be built. It then opens the
 * target, claims it through reserveTarget and lets dependencyOrder settle the order of the tables.
 * In the loop each table is written, read back and verified, and the record so far is stored in
 * the task. The first failure or a stop turns the remaining tables into skipped entries.
 */
#include "workbench/tasks/apply.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/time.h"
#include "transfer/data/verification.h"
#include "transfer/plan/build_changes.h"
#include "transfer/plan/plan.h"
#include "workbench/service_impl.h"
#include "workbench/tasks/capture.h"
#include "workbench/tasks/current_rule.h"
#include "workbench/tasks/plans.h"
#include "workbench/tasks/sync_history.h"
#include "workbench/tasks/table_write.h"

namespace zarn::workbench {

namespace {

constexpr auto kPlanLifetime = std::chrono::hours(24);
// Each table's own limit, which neither a stop nor the task's limit cuts short.
constexpr auto kTableLimit = std::chrono::minutes(5);
// Counts the statements of all tables together, not of one table.
constexpr size_t kKeptStatements = 200000;

// A time that cannot be parsed counts as expired, so a plan of unknown age is refused rather than
// applied. Exactly 24 hours still passes.
bool expired(std::string_view createdAt) {
  auto parsed = timeutil::ParseRFC3339(createdAt);
  if (!parsed) return true;
  auto instant = parsed->Instant();
  return !instant || timeutil::Now() - *instant > kPlanLifetime;
}

}  // namespace

TaskOutcome applyPlan(const Context& signal, const Job& job, const TaskRequest& request) {
  ServiceImpl& service = *job.server;
  Repository& store = service.store();
  TaskOutcome out;
  // Returns a copy of out, so whatever is already set there, such as spent or a result, goes out
  // with the error.
  auto fail = [&](Error err) {
    out.error = std::move(err);
    return out;
  };

  // The large parts of the apply, kept to the end and freed after the task is settled.
  struct Spent {
    SavedPlan plan;
    std::vector<domain::PlanTable> tables;
    std::vector<std::vector<domain::Statement>> statements;
    // The last table's read-back only: one at a time is held, as before.
    std::optional<domain::DbTable> readBack;
  };
  // The outcome shares ownership, so these parts outlive this function. The references plan and
  // tables below point into it.
  auto spent = std::make_shared<Spent>();
  out.spent = spent;

  auto loaded = takePlan(service.heldPlan(), store, job.owner, request.PlanID);
  if (!loaded) return fail(loaded.error());
  spent->plan = std::move(*loaded);
  SavedPlan& plan = spent->plan;
  if (expired(plan.CreatedAt)) return fail(Error("预览计划已过期，请重新比对。"));
  // A comparison sets a rule only when the source and target engines differ, so a plan within one
  // engine skips this check.
  if (plan.Config.Rule && !currentRule(service, job.owner, plan.Config.Rule)) {
    return fail(Error("规则集已变化，请重新比对。"));
  }

  const std::set<std::string> wanted(domain::Items(request.Tables).begin(), domain::Items(request.Tables).end());
  std::vector<domain::PlanTable> taken;
  // The chosen tables are moved out, so plan.Tables must not be read after this. Were three names
  // wanted and only two in the plan, the sizes 2 and 3 would differ and the whole request would be
  // refused.
  for (auto& t : plan.Tables)
    if (wanted.contains(t.Name)) taken.push_back(std::move(t));
  if (taken.empty() || taken.size() != wanted.size()) return fail(Error("请选择此计划中要执行的表。"));

  domain::PlanConfig config = plan.Config;
  // One stray entry refuses the whole request, while nothing has been opened or claimed yet.
  for (const auto& [name, columns] : request.StructureColumns) {
    if (!wanted.contains(name) || config.Kind != "structure") {
      return fail(Error("只能选择本次结构同步表中的字段。"));
    }
  }
  // Only the request's choice of columns counts; any choice stored with the plan is dropped first.
  config.StructureColumns.clear();
  for (const auto& [name, columns] : request.StructureColumns) config.StructureColumns[name] = domain::Items(columns);

  // The statements checked here are kept for the write, up to a bound, since building
  // them again costs as much as the check.
  std::map<std::string, std::vector<domain::Statement>> builtFor;
  size_t kept = 0;
  // Every table has to build before the first one is written, so a table that cannot be built
  // leaves the target untouched. A build without statements is refused as well.
  for (const auto& t : taken) {
    auto built = transfer::BuildChanges(t, config);
    if (config.Kind == "structure" && !built) return fail(Error(t.Name + "：" + built.error().message()));
    if (!built || built->empty()) return fail(Error(t.Name + " 的变更仍需处理，请重新选择。"));
    // With 150000 statements kept, a table of 60000 is passed over, yet a later one of 50000 still
    // fits, since 200000 is allowed.
    if (kept + built->size() <= kKeptStatements) {
      kept += built->size();
      builtFor[t.Name] = std::move(*built);
    }
  }

  const domain::Scope& scope = plan.Target;
  auto opened = openScope(signal, store, job.owner, scope.ConnectionID, scope.Database, scope.Schema);
  if (!opened) return fail(opened.error());
  database::Adapter& adapter = opened->adapter;
  Closing closing{adapter};
  const domain::Connection& connection = opened->connection;
  // The saved connection may have been edited since the comparison. Its key is built afresh, so
  // the plan cannot be written to another host, port or database than the one compared.
  if (scopeKey(scope, connection) != plan.TargetKey) return fail(Error("目标连接已变更，请重新比对。"));
  if (auto reserved = reserveTarget(store, job.id, plan.TargetKey); !reserved) return fail(reserved.error());

  // Name order makes runs repeatable; dependencyOrder departs from it only where a foreign key
  // demands.
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  auto ordered = dependencyOrder(std::move(taken), scope.Schema, config);
  if (!ordered) return fail(ordered.error());
  spent->tables = std::move(*ordered);
  const std::vector<domain::PlanTable>& tables = spent->tables;

  domain::SyncRecord record;
  record.ID = job.id;
  record.Actor = job.actor;
  record.Label = plan.Snapshot.Name;
  record.Kind = config.Kind;
  record.Source = plan.Snapshot.ConnectionName + " / " + plan.Snapshot.Database;
  record.Target = connection.Name + " / " + scope.Database + "." + scope.Schema;
  record.CreatedAt = now();
  // The loop goes on only while this says success, so the first failure or stop is enough to skip
  // what is left.
  record.Status = "success";
  record.Results.emplace();
  if (config.Rule) record.RuleName = config.Rule->Name;
  record.SourceCapturedAt = plan.Snapshot.CreatedAt;

  const bool structure = config.Kind == "structure";
  const int64_t total = static_cast<int64_t>(tables.size());
  for (int64_t i = 0; i < total; ++i) {
    const domain::PlanTable& table = tables[static_cast<size_t>(i)];
    domain::TableResult result;
    result.Table = table.Name;
    result.WriteMode = table.WriteMode;
    // A stop is looked at between tables only. Asked for during table 2 of 4, it lets table 2
    // finish; if that succeeds, table 3 carries the stop message, table 4 the plain not-run one,
    // and both count as skipped.
    if (signal.Done() || record.Status != "success") {
      result.Message = "未执行";
      if (signal.Done() && record.Status == "success") {
        record.Status = "cancelled";
        result.Message = "已按请求停止";
      }
      result.Status = "skipped";
      ++record.Skipped;
      record.Results->push_back(std::move(result));
      continue;
    }
    result.Structure = structure;
    (void)job.progress("正在应用", table.Name, i, total);
    // One context covers listing, write and read-back, so the three share the table's five
    // minutes.
    const Context tableCtx = Context::Background().WithTimeout(kTableLimit).WithCancel();

    std::optional<int64_t> rowsCleared;
    WriteOutcome written;
    auto presence = tablePresence(tableCtx, adapter, scope.Schema);
    if (!presence) {
      written.error = presence.error();
    } else {
      // Handed to writeTarget to be called with the table's hash and the count of cleared rows.
      // The Status returned tells the writer whether the intent was stored.
      auto beforeWrite = [&](const std::string& beforeHash, std::optional<int64_t> cleared) -> Status {
        rowsCleared = cleared;
        applyIntent intent;
        intent.PlanID = plan.ID;
        intent.Table = table.Name;
        intent.Tables = domain::Items(request.Tables);
        intent.BeforeHash = beforeHash;
        intent.RowsCleared = cleared;
        if (auto it = request.StructureColumns.find(table.Name); it != request.StructureColumns.end()) {
          intent.StructureColumns[table.Name] = domain::Items(it->second);
        }
        std::string pending = json::Encode(intent);
        return job.update([&](StoredTask& t) { t.Pending = pending; });
      };
      const bool present = presence->contains(table.Name);
      // Statements already checked are used once and then parked in spent, to be freed later; a
      // table past the bound goes to the write without any.
      if (auto built = builtFor.find(table.Name); built != builtFor.end()) {
        written = writeTarget(tableCtx, adapter, scope.ConnectionID, scope.Database, scope.Schema, table, config,
                              present, beforeWrite, built->second);
        spent->statements.push_back(std::move(built->second));
        builtFor.erase(built);
      } else {
        written = writeTarget(tableCtx, adapter, scope.ConnectionID, scope.Database, scope.Schema, table, config,
                              present, beforeWrite);
      }
      // A write without an error is not yet a success: the table is read again and checked against
      // the plan, and a failure here marks the table as failed too.
      if (!written.error) {
        (void)job.progress("读回目标核验", table.Name, i, total);
        // Frees the previous table before the next is read, so that two are not in memory
        // together.
        spent->readBack.reset();
        auto back = tableState(tableCtx, adapter, nullptr, table.Name, config.Kind, true, scope);
        if (!back) {
          written.error = back.error();
        } else if (!*back) {
          written.error = Error("目标表未读回。");
        } else if (auto verified = transfer::VerifyTable(table, config, **back, transfer::verificationPlanner());
                   !verified) {
          written.error = verified.error();
        }
        if (back) spent->readBack = std::move(*back);
      }
    }
    tableCtx.Cancel();

    // A failed write that may have changed the target keeps its Pending intent below; in every
    // other case the intent is cleared.
    const bool uncertain = written.error && written.mayHaveChanged;
    if (written.error) {
      result.Status = "failed";
      result.Message = (uncertain ? "待核验 · " : "") + written.error->message();
      record.Status = "failed";
    } else {
      addSuccess(record, result, rowsCleared, table);
    }
    record.Results->push_back(std::move(result));

    std::string checkpoint = domain::EncodeJSON(record);
    // The new result and the cleared intent go into one update, so the stored task does not show
    // one without the other.
    auto saved = job.update([&](StoredTask& t) {
      t.Result.text = checkpoint;
      if (!uncertain) t.Pending.clear();
    });
    // The target may be ahead of the store now, so no further table is written and the record
    // travels in the outcome instead.
    if (!saved) {
      out.result = std::move(checkpoint);
      out.syncStatus = record.Status;
      return fail(Error("保存检查点失败，请核验目标后继续。"));
    }
  }

  // One table applied and the next failed gives partial; with nothing applied the status stays
  // failed or cancelled.
  if (record.Status != "success" && record.Applied > 0) record.Status = "partial";
  out.result = domain::EncodeJSON(record);
  out.syncStatus = record.Status;
  if (auto saved = saveHistory(store, job.owner, record); !saved) return fail(saved.error());
  (void)job.progress("执行结束", "", record.Applied, total);
  return out;
}

// Check and claim happen under one lock, so two tasks cannot both find the key free. Nothing here
// clears a key: the claim lapses when the task's status becomes terminal, except for
// verification_required, which goes on blocking others.
Status reserveTarget(Repository& store, const std::string& taskID, const std::string& key) {
  std::lock_guard lock(store.mu);
  for (const auto& [id, task] : store.state.Tasks) {
    if (id == taskID || task.TargetKey != key) continue;
    if (!terminal(task.Status) || task.Status == "verification_required") {
      return Fail(Error("该目标库有任务正在执行或待核验。"));
    }
  }
  auto it = store.state.Tasks.find(taskID);
  if (it == store.state.Tasks.end()) return Fail(Error("找不到任务。"));
  // The old key is kept so that a failed save can put it back.
  std::string before = std::exchange(it->second.TargetKey, key);
  if (auto saved = store.saveLocked(); !saved) {
    store.state.Tasks[taskID].TargetKey = before;
    return saved;
  }
  return {};
}

// Takes, again and again, the first table that waits for no other table still in the list. Given
// A, B, C where A references C, it picks B, then C, then A.
Result<std::vector<domain::PlanTable>> dependencyOrder(std::vector<domain::PlanTable> tables,
                                                       std::string_view schema, const domain::PlanConfig& config) {
  if (config.Kind != "data") return tables;
  std::vector<domain::PlanTable> ordered;
  ordered.reserve(tables.size());
  auto heldBack = [&](const domain::PlanTable& t) {
    // A table without a target state has no foreign keys to look at and so never waits.
    if (!t.Target) return false;
    for (const auto& fk : t.Target->ForeignKeys) {
      if (fk.ReferencedTable == t.Name) continue;
      // An empty schema means this one. A key into another schema sets no order, even if a chosen
      // table has the same name.
      if (!fk.ReferencedSchema.empty() && fk.ReferencedSchema != schema) continue;
      for (const auto& other : tables)
        if (&other != &t && other.Name == fk.ReferencedTable) return true;
    }
    return false;
  };
  while (!tables.empty()) {
    size_t pick = tables.size();
    for (size_t i = 0; i < tables.size(); ++i) {
      if (!heldBack(tables[i])) {
        pick = i;
        break;
      }
    }
    // Every table left waits for another one, as when A references B and B references A.
    if (pick == tables.size()) return Fail(Error("目标表存在循环外键关系，请分批处理。"));
    ordered.push_back(std::move(tables[pick]));
    tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return ordered;
}

}  // namespace zarn::workbench
