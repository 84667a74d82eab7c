// The kind table: every kind a submission may name, with its body. A new kind
// family adds its file beside this one and its bodies here.

#include "workbench/tasks/apply.h"
#include "workbench/tasks/compare.h"
#include "workbench/tasks/download_update.h"
#include "workbench/tasks/engine.h"
#include "workbench/tasks/packages.h"
#include "workbench/tasks/verify.h"

namespace zarn::workbench {

namespace {

struct KindEntry {
  std::string_view kind;
  TaskOutcome (*body)(const Context& signal, const Job& job, const TaskRequest& request);
};

constexpr KindEntry kKinds[] = {
    {"compare_structure", &compare},
    {"compare_data", &compare},
    {"apply_plan", &applyPlan},
    {"verify_plan", &verifyPlan},
    {"export_package", &exportPackage},
    {"validate_package", &validatePackage},
    {"download_update", &downloadUpdate},
};

}  // namespace

TaskKinds::TaskKinds() {
  for (const auto& k : kKinds) {
    if (k.body) bodies_.emplace(std::string(k.kind), k.body);
  }
}

bool TaskKinds::known(std::string_view kind) const {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return true;
  }
  return false;
}

const TaskBody* TaskKinds::body(std::string_view kind) const {
  auto it = bodies_.find(kind);
  // An empty body (a kind switched off) counts as none rather than throwing when run.
  return it == bodies_.end() || !it->second ? nullptr : &it->second;
}

void TaskKinds::set(std::string kind, TaskBody body) { bodies_[std::move(kind)] = std::move(body); }

}  // namespace zarn::workbench
