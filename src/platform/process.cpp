#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <thread>

#include "base/text.h"
#include "platform/user_folders.h"

extern char** environ;

namespace zarn::platform {
namespace {

Error SystemError(std::string_view op, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  return Error::IO(std::string(op) + ": " + reason).WithCode(err);
}

int PidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

bool AllocatorSettingGiven(const char* variable, std::string_view tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string_view(tunables).find(tunable) != std::string_view::npos;
}

}  // namespace

Result<Process> Process::Open(pid_t pid) {
  if (pid < 1) return Fail(SystemError("pidfd_open", ESRCH));
  int fd = PidfdOpen(pid);
  if (fd < 0) return Fail(SystemError("pidfd_open", errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Process p;
  p.fd_ = UniqueFD(fd);
  p.pid_ = pid;
  return p;
}

Result<bool> Process::Wait(std::chrono::milliseconds limit) {
  if (!fd_.IsOpen()) return Fail(SystemError("wait", EBADF));
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up, so that a time-out is never reported before the limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int ms = left.count() > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(left.count());
    pollfd pfd{fd_.Get(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", errno));
    }
    if (rc == 0) {
      if (left.count() == 0) return false;
      continue;
    }
    if (child_) {
      siginfo_t info{};
      while (::waitid(P_PIDFD, id_t(fd_.Get()), &info, WEXITED) < 0) {
        if (errno != EINTR) break;  // someone else reaped it: it has ended all the same
      }
      child_ = false;
    }
    return true;
  }
}

Status Process::Kill() {
  if (!fd_.IsOpen()) return Fail(SystemError("kill", EBADF));
  if (::syscall(SYS_pidfd_send_signal, fd_.Get(), SIGKILL, nullptr, 0) < 0 && errno != ESRCH)
    return Fail(SystemError("kill", errno));
  return Ok();
}

void Process::Release() {
  fd_.Reset();
  child_ = false;
}

Result<Process> StartProcess(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child starts with default signal handling and an open signal mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only the standard streams pass on: an inherited listening socket or lock file would
  // keep the port or the lock busy after this process has ended.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(PathError("start", path, rc));
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(SystemError("pidfd_open", err));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Process p;
  p.fd_ = UniqueFD(fd);
  p.pid_ = pid;
  p.child_ = true;
  return p;
}

std::vector<std::string> EnvironmentWithout(std::string_view name) {
  std::vector<std::string> out;
  const std::string lower = text::ToLowerASCII(std::string(name));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (text::ToLowerASCII(key) == lower) continue;
    out.emplace_back(entry);
  }
  return out;
}

size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

void ConfigureAllocator() {
  // A few arenas keep threads from queuing on one lock; the per-thread caches take
  // most small allocations anyway.
  if (!AllocatorSettingGiven("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) (void)::mallopt(M_ARENA_MAX, 4);
  // A thread's arena made its heap usable a page at a time, one mprotect a page: some
  // 90,000 of them for one large comparison and its apply. The pad opens 48 MiB of a
  // new 64 MiB heap at once (the main heap grows by brk in steps of that size). It
  // stays below the heap size because glibc keeps a heap that has become free while
  // the one before it has less than the pad free at its end.
  if (!AllocatorSettingGiven("MALLOC_TOP_PAD_", "glibc.malloc.top_pad")) (void)::mallopt(M_TOP_PAD, 48 << 20);
  if (AllocatorSettingGiven("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold") ||
      AllocatorSettingGiven("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    return;
  }
  // Handing a large document's freed memory straight back meant that the next one
  // took every page fresh from the kernel, which cost more than the reading itself.
  // Setting the trim threshold ends glibc's own adjustment of both thresholds, so
  // the mapping threshold is set too, at the ceiling that adjustment stops at.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  if (size_t(n) >= buf.size()) return Fail(PathError("readlink", "/proc/self/exe", ENAMETOOLONG));
  buf.resize(size_t(n));
  return buf;
}

Result<std::optional<FileLock>> TryNamedLock(std::string_view name) {
  ZARN_ASSIGN(std::string folder, UserRuntimeDir());
  ZARN_TRY(MakeFolders(folder));
  ZARN_ASSIGN(FileLock lock, FileLock::Open(JoinPath(folder, std::string(name) + ".lock")));
  ZARN_ASSIGN(bool taken, lock.TryLock());
  if (!taken) return std::optional<FileLock>();
  return std::optional<FileLock>(std::move(lock));
}

}  // namespace zarn::platform
