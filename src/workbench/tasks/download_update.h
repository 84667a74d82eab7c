#pragma once

#include "base/context.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

// "download_update": checks the manifest, downloads and verifies the release file
// and registers it as a staged update; the result is the stage result.
TaskOutcome downloadUpdate(const Context& signal, const Job& job, const TaskRequest& request);

}  // namespace zarn::workbench
