#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/file_lock.h"

namespace zarn::host {

inline constexpr const char* kWorkspaceBusy = "Zarn 工作区正在由另一个进程使用。";
inline constexpr const char* kLockFileName = "workspace.lock";

// The open workspace.lock with its first byte locked. The lock belongs to this open
// file, so neither another process nor a second open in this one can take it; it ends
// when the file is closed.
class WorkspaceLock {
 public:
  explicit WorkspaceLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;

  void Close() { lock_.Close(); }
  bool IsOpen() const { return lock_.IsOpen(); }

 private:
  platform::FileLock lock_;
};

Result<std::unique_ptr<WorkspaceLock>> lockWorkspace(const std::string& dataDir);
// The same in the data folder open as `folder`.
Result<std::unique_ptr<WorkspaceLock>> lockWorkspaceAt(int folder, const std::string& dataDir);

}  // namespace zarn::host
