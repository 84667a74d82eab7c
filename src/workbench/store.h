#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "domain/records.h"
#include "platform/files.h"
#include "workbench/signal.h"

namespace zarn::workbench {

// Every request and task of this edition belongs to the local administrator.
inline constexpr std::string_view kLocalOwner = "local";

// A task as the API shows it.
struct Task {
  std::string ID;
  std::string Kind;
  std::string Actor;
  std::string Status;
  std::string Phase;
  std::string Current;
  int64_t Completed = 0;
  int64_t Total = 0;
  std::string Message;
  std::string CreatedAt;
  std::string UpdatedAt;
  uint64_t Version = 0;
  json::RawJSON Result;  // the body's result as JSON text; empty when none
  bool operator==(const Task&) const = default;
};

// A task as stored.
struct StoredTask : Task {
  std::string Owner;
  std::string TargetKey;
  std::string Pending;  // JSON text of the pending apply intent
  // A large result lives in a file of its own in the data folder (its path there),
  // so that workspace.json stays small; Result is then empty.
  std::string ResultFile;
  bool operator==(const StoredTask&) const = default;
};

// One entry of a workspace's change feed.
struct Event {
  uint64_t ID = 0;
  std::string Owner;
  workbench::Task Task;  // without its result
  bool operator==(const Event&) const = default;
};

struct RequestState {
  std::string TaskID;
  std::string Fingerprint;
  bool operator==(const RequestState&) const = default;
};

struct Artifact {
  std::string Name;
  std::string Owner;
  bool operator==(const Artifact&) const = default;
};

struct UserWorkspace {
  std::map<std::string, domain::Connection> Connections;
  std::map<std::string, domain::RuleSet> Rules;
  std::vector<domain::SyncRecord> History;  // newest first
  std::optional<std::vector<Event>> Events;  // null until the first event
  uint64_t EventID = 0;
  bool operator==(const UserWorkspace&) const = default;
};

// The content of workspace.json.
struct DiskState : UserWorkspace {
  std::map<std::string, UserWorkspace> Users;
  std::map<std::string, Artifact> Artifacts;
  std::map<std::string, StoredTask> Tasks;
  std::map<std::string, RequestState> Requests;
  std::map<std::string, RequestState> Accepted;
  uint64_t UpdateSequence = 0;
  bool PlainRuleNames = false;
};

// JSON forms (the layouts of workspace.json and of the API's task bodies).
ZARN_JSON_RECORD(Task)
ZARN_JSON_RECORD(StoredTask)
ZARN_JSON_RECORD(Event)
ZARN_JSON_RECORD(RequestState)
ZARN_JSON_RECORD(Artifact)
ZARN_JSON_RECORD(UserWorkspace)
ZARN_JSON_RECORD(DiskState)

inline constexpr size_t kMaxEvents = 256;

// Results longer than this go to a file of their own.
inline constexpr size_t kInlineResultLimit = 16 * 1024;

// Data folder entries.
inline constexpr std::string_view kWorkspaceFile = "workspace.json";

// A new id: 32 lower-case hexadecimal digits of 16 random bytes.
std::string newID();
// The current time stamp (UTC RFC 3339, up to nine fraction digits, zeros dropped).
std::string now();

// Writes a JSON state file atomically: a temporary file in the same folder, flushed,
// moved over `path`, then the folder flushed. `json` is the compact text; one newline
// is added. On failure `path` is left as it was and no temporary file remains.
Status writeJSONFile(const std::string& path, std::string_view json);

// Removes a trailing "（v<digits>）" from a rule name.
std::string stripRuleVersion(std::string_view name);

// The workspace store. Readers and writers of its state hold `mu`; a change and its
// save happen in one holding of the lock.
class Repository {
 public:
  // Opens (creating) the data folder and its workspace, repairs unfinished tasks and saves.
  static Result<std::unique_ptr<Repository>> open(std::string dir);

  std::mutex mu;
  DiskState state;
  std::string dir;
  platform::UniqueFD folder;  // the data folder, checked at open; its files are opened through it
  std::shared_ptr<Signal> updates;                 // closed by the next successful save
  std::map<std::string, std::string> credentials;  // owner "/" connection id -> password; never saved
  bool maintenance = false;

  // The lock must be held by the caller for these three.
  Status saveLocked();
  const StoredTask& recordTask(const std::string& id, StoredTask task);
  UserWorkspace& workspaceLocked(std::string_view owner);

  // These take the lock themselves.
  // Applies `change` to the stored task, records and saves it; on a failed save
  // nothing of the change remains and the save's error is returned.
  Status taskUpdate(const std::string& id, const std::function<void(StoredTask&)>& change);
  std::tuple<domain::Connection, std::string, bool> connection(std::string_view owner, std::string_view id);
  std::pair<domain::RuleSet, bool> rule(std::string_view owner, std::string_view id);

  std::string planPath(std::string_view id) const { return dir + "/plans/" + std::string(id) + ".json"; }
  std::string snapshotPath(std::string_view id) const { return dir + "/snapshots/" + std::string(id) + ".json"; }
  std::string filePath(std::string_view id) const { return dir + "/files/" + std::string(id); }

  // Keeps a task's result (its JSON text) in the task's result file, unless it is
  // small; the file's path in the data folder, or empty when the result stays inline.
  // Files outlive the service, as tasks do.
  Result<std::string> keepResult(std::string_view taskID, std::string_view result) const;
  // The task as the API shows it, its result read back from its file when it has one.
  Result<Task> shownTask(const StoredTask& task) const;

  // The state's JSON text (compact, no newline).
  std::string encodeLocked() const;

 private:
  Repository() = default;
};

// Decodes a workspace document into `state` (members missing keep their values).
Status decodeState(std::string_view text, DiskState& state);
void normalizeRuleNames(DiskState& state);

}  // namespace zarn::workbench
