#pragma once

// The package task bodies: "validate_package" turns an uploaded package into a saved
// offline snapshot; "export_package" writes a live capture into a new package file.

#include <string>

#include "base/context.h"
#include "base/json_fields.h"
#include "domain/records.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

// snapshots/<id>.json: written once by a validation, read as an offline source.
struct savedSnapshot {
  std::string Owner;
  domain::Snapshot Snapshot;
};
ZARN_JSON_RECORD(savedSnapshot)

// Ignores the signal: a stop request does not interrupt a validation.
TaskOutcome validatePackage(const Context& signal, const Job& job, const TaskRequest& request);

}  // namespace zarn::workbench
