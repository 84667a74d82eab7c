#pragma once

// The package task bodies: "validate_package" turns an uploaded package into a saved
// offline snapshot; "export_package" writes a live capture into a new package file.

#include "base/context.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

// Ignores the signal: a stop request does not interrupt a validation.
TaskOutcome validatePackage(const Context& signal, const Job& job, const TaskRequest& request);
// The signal (the task's limit and stop request) bounds the live capture.
TaskOutcome exportPackage(const Context& signal, const Job& job, const TaskRequest& request);

}  // namespace zarn::workbench
