#pragma once

// What every bench that sets us against a peer shares: peers resolved to their real
// executables (never a wrapper or shim, whose own start would be timed), both sides
// pinned to the same processor, whole processes timed from spawn to exit, and ratios
// taken per interleaved pair (A, B, A, B ...) so that a change in machine speed
// lands on both sides of a pair rather than on one side of the whole run.

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The executable a name runs from PATH, with symbolic links resolved; empty when none.
inline std::string OnPath(const std::string& name) {
  std::string path = Env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::filesystem::path p = std::filesystem::path(path.substr(start, end - start)) / name;
    std::error_code ec;
    if (access(p.c_str(), X_OK) == 0) {
      auto real = std::filesystem::canonical(p, ec);
      return ec ? p.string() : real.string();
    }
    start = end + 1;
  }
  return "";
}

// The first candidate that exists, else the name on PATH.
inline std::string Executable(const std::string& name, const std::vector<std::string>& candidates = {}) {
  for (const auto& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) return c;
  }
  return OnPath(name);
}

// The processor both sides run on: ZARN_BENCH_CPU, else the last one this process may use.
inline int BenchCPU() {
  if (!Env("ZARN_BENCH_CPU").empty()) return std::atoi(Env("ZARN_BENCH_CPU").c_str());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

inline void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

struct ProcessRun {
  double seconds = 0;
  long maxRSSKiB = 0;
  std::string out;  // standard output, when captured
  bool ok = false;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] (an absolute path) pinned to `cpu`, with `env` added to the environment;
// its standard output goes to `out` (thrown away when -1), its errors too with `quiet`.
inline pid_t Spawn(const std::vector<std::string>& argv, int cpu, int out, const EnvList& env = {},
                   bool quiet = false) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    PinTo(cpu);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(out >= 0 ? out : null, STDOUT_FILENO);
    if (quiet) dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Spawn, with the output captured or thrown away; timed from fork to the reaped exit.
inline ProcessRun Run(const std::vector<std::string>& argv, int cpu, bool capture, const EnvList& env = {},
                      bool quiet = false) {
  ProcessRun r;
  int fds[2] = {-1, -1};
  if (capture && pipe2(fds, O_CLOEXEC) != 0) return r;
  const auto start = Clock::now();
  const pid_t pid = Spawn(argv, cpu, capture ? fds[1] : -1, env, quiet);
  if (capture) {
    close(fds[1]);
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.maxRSSKiB = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Processor time a process has used, all its threads together.
struct CPUTime {
  double user = 0, system = 0;
  double total() const { return user + system; }
};

inline CPUTime CPUTimeOf(const rusage& u) {
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6};
}

// A running process's processor time so far, from /proc/<pid>/stat (clock-tick
// resolution); zero when it cannot be read.
inline CPUTime ProcessCPUTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it do not.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After the name: state is the 3rd field, utime the 14th and stime the 15th.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return {};
  const double tick = double(sysconf(_SC_CLK_TCK));
  return {double(user) / tick, double(system) / tick};
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

// The one summary line of a figure: its ratios over the pairs and whether the median
// meets the goal (`atMost`: the ratio must not exceed the goal, else reach it).
inline bool Summary(const std::string& figure, const std::vector<double>& ratios, double goal, bool atMost) {
  const Spread s = SpreadOf(ratios);
  const bool met = atMost ? s.median <= goal : s.median >= goal;
  std::printf("SUMMARY %s: ratio min %.2fx median %.2fx max %.2fx over %zu pairs; goal %s %.2fx: %s\n",
              figure.c_str(), s.min, s.median, s.max, ratios.size(), atMost ? "<=" : ">=", goal,
              met ? "met" : "NOT met");
  return met;
}

// The same for a figure that no goal was set for.
inline void SummaryNoGoal(const std::string& figure, const std::vector<double>& ratios) {
  const Spread s = SpreadOf(ratios);
  std::printf("SUMMARY %s: ratio min %.2fx median %.2fx max %.2fx over %zu pairs; goal: none set\n", figure.c_str(),
              s.min, s.median, s.max, ratios.size());
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

// The peak resident memory that `work` adds over what is resident when it
// starts, measured in a child so that the parent's earlier work does not count;
// -1 when the work fails. `prepare` runs in the child before the measurement.
inline long ChildPeakKiB(const std::function<void()>& prepare, const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (prepare) prepare();
    // Give freed heap pages back first, then restart the high-water mark.
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKiB("VmRSS:");
    long delta = work() ? StatusKiB("VmHWM:") - before : -1;
    (void)!write(fds[1], &delta, sizeof delta);
    _exit(0);
  }
  close(fds[1]);
  long delta = -1;
  (void)!read(fds[0], &delta, sizeof delta);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return delta;
}

}  // namespace bench
