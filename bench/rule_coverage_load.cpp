// The one-time load of the built-in rule coverage (the six built-in sets built from
// the stored evidence, then every coverage with its entry ids, added mappings and
// recommendations) beside decoding the same evidence document alone, in the same
// run. Each run is a fresh child process, since both are done once per process;
// runs interleave (decode, load, decode, load, ...). Prints min and median of each,
// their ratio, and the peak memory the load adds. Needs no servers.
// bench-libs: transfer_rules domain base
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/rules/rule_coverage.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;

struct sample {
  double seconds = -1;
  long peakKiB = -1;
};

long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

// Runs the work in a child and reports its time and the peak it adds over the child's start.
template <class F>
sample inChild(F work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = statusKiB("VmRSS:");
    const auto start = Clock::now();
    const bool ok = work();
    sample s;
    s.seconds = ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
    s.peakKiB = statusKiB("VmHWM:") - before;
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  sample s;
  (void)!read(fds[0], &s, sizeof s);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string_view doc = transfer::ruleCoverageEvidenceDocument();
  std::vector<double> decode, load;
  std::vector<double> peaks;
  for (int i = 0; i < kRuns; ++i) {
    sample d = inChild([&] { return transfer::decodeRuleCoverageEvidence(doc).has_value(); });
    sample l = inChild([&] { return transfer::loadRuleCoverage(doc).has_value(); });
    if (d.seconds < 0 || l.seconds < 0) {
      std::fprintf(stderr, "the evidence document does not load\n");
      return 1;
    }
    decode.push_back(d.seconds);
    load.push_back(l.seconds);
    peaks.push_back(static_cast<double>(l.peakKiB));
  }
  const double dMin = *std::min_element(decode.begin(), decode.end());
  const double lMin = *std::min_element(load.begin(), load.end());
  std::printf("evidence document: %zu bytes\n", doc.size());
  std::printf("decode alone:  min %.4f s  median %.4f s\n", dMin, median(decode));
  std::printf("coverage load: min %.4f s  median %.4f s\n", lMin, median(load));
  std::printf("ratio load/decode: min %.1f  median %.1f\n", lMin / dMin, median(load) / median(decode));
  std::printf("peak memory the load adds: min %.0f KiB  median %.0f KiB\n",
              *std::min_element(peaks.begin(), peaks.end()), median(peaks));
  return 0;
}
