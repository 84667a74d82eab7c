#pragma once

// Processes of the operating-system layer: starting a program with an environment of
// one's own, watching a process through a pidfd, and named cross-process locks.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace zarn::platform {

// A process watched through a pidfd. A started child is reaped by Wait once it has
// ended; a released or dropped child is left to the system (no zombie is waited for).
class Process {
 public:
  Process() = default;
  Process(Process&&) = default;
  Process& operator=(Process&&) = default;

  // Opens a running process by its id with the right to wait for it (pidfd_open).
  static Result<Process> Open(pid_t pid);

  pid_t PID() const { return pid_; }
  bool IsOpen() const { return fd_.IsOpen(); }
  // Waits up to `limit` for the process to end: true when it has ended.
  Result<bool> Wait(std::chrono::milliseconds limit);
  // Ends the process at once (SIGKILL).
  Status Kill();
  // Gives up the watch without waiting.
  void Release();

 private:
  friend Result<Process> StartProcess(const std::string&, const std::vector<std::string>&,
                                      const std::vector<std::string>&);
  UniqueFD fd_;
  pid_t pid_ = 0;
  bool child_ = false;
};

// Starts the program at `path` with `args` (without the program name) and exactly the
// environment `env` ("NAME=value" entries); descriptors other than the standard
// streams are not inherited. A program that cannot be run is an error
// here, not a child that ends at once.
Result<Process> StartProcess(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env);

// This process's environment without any variable of that name, compared without
// regard to case.
std::vector<std::string> EnvironmentWithout(std::string_view name);

// The own executable's path with symbolic links resolved.
Result<std::string> ExecutablePath();

// The processors the calling thread may run on (fewer than the machine has when the
// process is pinned); at least 1.
size_t UsableProcessors();

// The allocator's settings for a program of ours, called first thing in main before
// any thread starts:
//  - at most four arenas: with a thread per connection and per task every new thread
//    could otherwise get an arena of its own that keeps its freed memory;
//  - up to 256 MiB of freed memory at the top of the main heap kept for the next large
//    document rather than handed back at once, and blocks of 32 MiB or more mapped
//    on their own, so that they go back as soon as they are freed;
//  - a top pad of 48 MiB: a thread's new heap is opened that far at once rather than
//    a page at a time, the main heap grows by that much, and a trim leaves that much.
// A setting given in the environment (MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TOP_PAD_, or the same in GLIBC_TUNABLES) is left to rule.
void ConfigureAllocator();

// A named lock shared by every process of the user: the lock file "<name>.lock" in the
// user's runtime folder, held while the returned lock stays open. None when another
// holder has it.
Result<std::optional<FileLock>> TryNamedLock(std::string_view name);

}  // namespace zarn::platform
