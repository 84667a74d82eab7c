#include "workbench/tasks/apply.h"

#include <mutex>
#include <utility>

namespace zarn::workbench {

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
  std::string before = std::exchange(it->second.TargetKey, key);
  if (auto saved = store.saveLocked(); !saved) {
    store.state.Tasks[taskID].TargetKey = before;
    return saved;
  }
  return {};
}

Result<std::vector<domain::PlanTable>> dependencyOrder(std::vector<domain::PlanTable> tables,
                                                       std::string_view schema, const domain::PlanConfig& config) {
  if (config.Kind != "data") return tables;
  std::vector<domain::PlanTable> ordered;
  ordered.reserve(tables.size());
  auto heldBack = [&](const domain::PlanTable& t) {
    if (!t.Target) return false;
    for (const auto& fk : t.Target->ForeignKeys) {
      if (fk.ReferencedTable == t.Name) continue;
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
    if (pick == tables.size()) return Fail(Error("目标表存在循环外键关系，请分批处理。"));
    ordered.push_back(std::move(tables[pick]));
    tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return ordered;
}

}  // namespace zarn::workbench
