/*
 * Books a table that was written and verified: addSuccess fills the table's result and adds its
 * counts to the sync record, and saveHistory stores a record at the head of the owner's history
 * under the store's lock.
 */
#include "workbench/tasks/sync_history.h"

#include <mutex>
#include <utility>

namespace zarn::workbench {

ZARN_JSON_FIELDS(applyIntent,
    F<R, &R::PlanID>("planId"),
    F<R, &R::Table>("table"),
    F<R, &R::Tables>("tables"),
    F<R, &R::BeforeHash>("beforeHash", O::Empty),
    F<R, &R::RowsCleared>("rowsCleared", O::Empty),
    F<R, &R::StructureColumns>("structureColumns", O::Empty))

void addSuccess(domain::SyncRecord& record, domain::TableResult& result, std::optional<int64_t> rowsCleared,
                const domain::PlanTable& table) {
  result.Status = "applied";
  result.Message = "已应用并读回核验";
  if (!table.PreservedFields.empty()) {
    result.Message = "已更新目标库已有记录，保留指定字段并读回核验";
    result.PreservedFields = table.PreservedFields;
    result.UnmatchedSourceRows = table.UnmatchedSourceRows;
  }
  // Only these two statuses are counted. The result's counters must start at zero, since their
  // totals are added to the record below.
  for (const auto& change : domain::Items(table.Data)) {
    if (change.Status == "insert") ++result.Inserts;
    if (change.Status == "update") ++result.Updates;
  }
  if (rowsCleared) {
    result.RowsCleared = *rowsCleared;
    record.RowsCleared = record.RowsCleared.value_or(0) + *rowsCleared;
  }
  ++record.Applied;
  record.RowsInserted += result.Inserts;
  record.RowsUpdated += result.Updates;
}

Status saveHistory(Repository& store, std::string_view owner, const domain::SyncRecord& record) {
  std::lock_guard lock(store.mu);
  UserWorkspace& ws = store.workspaceLocked(owner);
  std::vector<domain::SyncRecord> history;
  history.reserve(ws.History.size() + 1);
  history.push_back(record);
  for (const auto& entry : ws.History)
    if (entry.ID != record.ID) history.push_back(entry);
  // The swap leaves the old list in history, so that a failed save can put it back and the
  // workspace in memory does not show a record that was not stored.
  std::swap(ws.History, history);
  if (!store.saveLocked()) {
    store.workspaceLocked(owner).History = std::move(history);
    return Fail(Error("保存同步回执失败。"));
  }
  return {};
}

}  // namespace zarn::workbench
