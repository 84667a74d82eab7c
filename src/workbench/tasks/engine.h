#pragma once

// The generic task machinery: the submission record, the handle a body works
// through, what a body hands back, the settling of a task and the kind table.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "domain/records.h"
#include "workbench/store.h"

namespace zarn::workbench {

// The body of a task submission.
struct TaskRequest {
  std::string RequestID;
  std::string Kind;
  std::string SyncKind;
  std::string Name;
  std::string Description;
  std::string UploadID;
  std::string SnapshotID;
  std::string PlanID;
  std::string OriginalTaskID;
  domain::Scope Source;
  domain::Scope Target;
  domain::List<std::string> Tables;
  std::map<std::string, std::string> WriteModes;
  std::map<std::string, bool> PreserveLocalFields;
  std::map<std::string, domain::List<std::string>> StructureColumns;
  std::optional<domain::RuleSet> Rule;
  std::optional<domain::RuleSet> Fallback;
};

ZARN_JSON_RECORD(TaskRequest)

// The request fingerprint: SHA-256 (hex) of the request's JSON with an empty request id.
std::string requestFingerprint(const TaskRequest& request);

class ServiceImpl;

// The handle of a running task.
struct Job {
  ServiceImpl* server = nullptr;
  std::string id;
  std::string owner;
  std::string actor;

  // Records a change of the task (taskUpdate); returns the save's error.
  Status update(const std::function<void(StoredTask&)>& change) const;
  // Phase, current item and counts; a failed save is the caller's to ignore.
  Status progress(std::string phase, std::string current, int64_t completed, int64_t total) const;
};

// What a task body hands back: a result (JSON text), an error, or both.
struct TaskOutcome {
  std::optional<std::string> result;
  // For "apply_plan": set when the result is a sync record, whose status settles the task.
  std::optional<std::string> syncStatus;
  std::optional<Error> error;
  // Instead of a result: the file of the data folder (its path there) where the body
  // already keeps it, in the standard JSON form with one newline.
  std::string resultFile;
  // What the body leaves to be freed once the task is settled (a data plan's rows and
  // statements): their many small frees need not delay the answer.
  std::shared_ptr<void> spent = nullptr;
};

using TaskBody = std::function<TaskOutcome(const Context& signal, const Job& job, const TaskRequest& request)>;

bool terminal(std::string_view status);

// Marks a task failed with the message.
void failTask(StoredTask& task, const std::string& message);
bool isID(std::string_view text);

// The settling change of a finished body: status and phase from the outcome (unless
// the stored status is already terminal), the error's message and the encoded result.
void settleTask(StoredTask& task, const TaskOutcome& outcome, const std::string& encodedResult, bool isApply);

// The task kinds and their bodies. Every kind a submission may name is listed in
// the table of kinds.cpp; a kind without a body is refused like an unknown one.
class TaskKinds {
 public:
  TaskKinds();  // the built-in bodies
  bool known(std::string_view kind) const;
  // The kind's body; nothing for an unknown kind or one without a body (an empty one too).
  const TaskBody* body(std::string_view kind) const;
  // Replaces the body of a known kind.
  void set(std::string kind, TaskBody body);

 private:
  std::map<std::string, TaskBody, std::less<>> bodies_;
};

}  // namespace zarn::workbench
