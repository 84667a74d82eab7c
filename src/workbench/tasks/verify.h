#pragma once

// The "verify_plan" body: settles an apply task that ended awaiting verification by
// reading its uncertain table back, and completes the apply's sync record.

#include "base/context.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

TaskOutcome verifyPlan(const Context& signal, const Job& job, const TaskRequest& request);

}  // namespace zarn::workbench
