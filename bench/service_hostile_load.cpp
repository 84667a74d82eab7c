// The service while a neighbour holds its resources, each figure against the same
// measurement without that load in the same run, in interleaved rounds (A, B, A, B):
//  - GET /api/v1/health p99 (a fresh connection each, as the window's page makes them)
//    with 3,000 idle connections held, against none;
//  - POST /api/v1/tasks p99 with 200 open task-event streams, against none;
//  - with "memory": resident memory after eight rounds of heavy event-stream use, in a
//    child process with the program's allocator setting against one with the
//    allocator's default arena count (whole processes, interleaved).
//
//   bench_service_hostile_load [rounds, default 4]
//   bench_service_hostile_load memory [pairs, default 2]
// bench-libs: workbench platform base

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "workbench/service.h"
#include "workbench/service_impl.h"
#include "workbench/store.h"

using namespace zarn;
using namespace zarn::workbench;
using Clock = std::chrono::steady_clock;

namespace {

// A stub page to give the server; none of the requests below ask for it.
const Asset kAssets[] = {{"index.html", "<html><head></head></html>", ""}};

// Takes an IPv4 "host:port", split at the last colon. A failed connection ends the whole program
// with status 2, so callers use the descriptor unchecked; they own it and must close it.
int Connect(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(colon + 1).c_str())));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

// One request on a fresh connection; the milliseconds until the whole answer came.
double Exchange(const std::string& address, const std::string& request) {
  // Started before connecting, so the figure includes setting up the connection, as a page opening
  // a fresh one would feel it.
  auto start = Clock::now();
  int fd = Connect(address);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[16384];
  // Reads until the server closes the connection. Requests sent through here therefore carry
  // "Connection: close"; without it the wait would last as long as the server kept the connection
  // open.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and takes the nearest rank. For 2,000 values the index is int(0.99 x 1999 +
// 0.5) = 1979, with 20 values above it; for 300 it is 296, with 3 above. No values give 0.
double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(0.99 * double(v.size() - 1) + 0.5))];
}

// A live server on its own thread and data folder for as long as the object exists. The task body
// is registered before serving starts, and the destructor takes things down in reverse: stop,
// join, destroy the server, delete the folder.
struct Running {
  std::string dir;
  std::unique_ptr<Server> server;
  std::string address;
  std::thread serving;

  Running() {
    dir = std::filesystem::temp_directory_path().string() + "/zarn-bench-hostile-" + std::to_string(::getpid());
    Options o;
    o.DataDir = dir;
    o.Assets = kAssets;
    o.Version = "1.0.5";
    auto s = Server::New(o);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      std::exit(2);
    }
    server = std::move(*s);
    // The task does nothing and ends at once, so the submit figures show the service's own
    // handling and not the work of a comparison.
    server->impl().registerTaskBody("compare_data", [](const Context&, const Job&, const TaskRequest&) {
      return TaskOutcome{};
    });
    // Port 0 lets the system pick a free port; the address kept here is the one really bound.
    // Listening before the thread starts means clients can connect as soon as the constructor
    // returns.
    address = *server->Listen("127.0.0.1:0");
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Running() {
    (void)server->Shutdown(Clock::now() + std::chrono::seconds(4));
    // The thread uses the server until Serve returns, so it must be joined before the server is
    // destroyed.
    serving.join();
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::string Cookie() const { return "zarn_session=" + server->SessionSecret(); }
};

// Open task-event streams whose frames one thread reads and throws away.
class Streams {
 public:
  // The request has no "Connection: close", as these connections are meant to stay open until the
  // destructor closes them.
  Streams(const Running& r, int count) {
    std::string req = "GET /api/v1/task-events?after=0 HTTP/1.1\r\nHost: " + r.address + "\r\nCookie: " + r.Cookie() +
                      "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      int fd = Connect(r.address);
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    // Started once every descriptor is in fds_, which isn't changed again while the thread runs,
    // so it needs no lock.
    reader_ = std::thread([this] {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      char buf[65536];
      while (!stop_) {
        // The 50 ms limit bounds how long a quiet reader takes to notice stop_, and with it how
        // long the destructor waits.
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (auto& e : p) {
          // Reading keeps the socket buffers from filling and holding up the server's sends.
          // MSG_DONTWAIT keeps one stream from blocking the reading of the others.
          if (e.revents & POLLIN) (void)::recv(e.fd, buf, sizeof buf, MSG_DONTWAIT);
        }
      }
    });
  }
  ~Streams() {
    // The order matters: closing the descriptors before the join would leave the thread polling
    // numbers that may already belong to other connections.
    stop_ = true;
    reader_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

// Connects and sends nothing. The caller must close every descriptor returned.
std::vector<int> HoldIdle(const std::string& address, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(Connect(address));
  return fds;
}

double HealthP99(const Running& r, int requests) {
  std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: " + r.address + "\r\nConnection: close\r\n\r\n";
  std::vector<double> lat;
  for (int i = 0; i < requests; ++i) lat.push_back(Exchange(r.address, req));
  return P99(lat);
}

// serial is the caller's and keeps counting across rounds, so no two submissions in a process
// share a requestId: bench-4711-1, bench-4711-2 and so on for process 4711.
double SubmitP99(const Running& r, int requests, int& serial) {
  std::vector<double> lat;
  for (int i = 0; i < requests; ++i) {
    std::string body = "{\"requestId\":\"bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) +
                       "\",\"kind\":\"compare_data\"}";
    std::string req = "POST /api/v1/tasks HTTP/1.1\r\nHost: " + r.address + "\r\nCookie: " + r.Cookie() +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    lat.push_back(Exchange(r.address, req));
  }
  return P99(lat);
}

void Report(const char* what, const std::vector<double>& none, const std::vector<double>& loaded) {
  auto sorted = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto a = sorted(none), b = sorted(loaded);
  std::vector<double> ratios;
  // Uses the unsorted vectors, since index i must mean the same round on both sides. Sorting first
  // would pair the best unloaded round with the best loaded one. The lists need equal length and
  // at least one entry, which main's minimum of one round gives.
  for (size_t i = 0; i < none.size(); ++i) ratios.push_back(none[i] > 0 ? loaded[i] / none[i] : 0);
  auto rs = sorted(ratios);
  std::printf("%s\n  p99 without load: min %.2f ms, median %.2f ms\n  p99 with load:    min %.2f ms, median %.2f ms\n"
              "  loaded / unloaded: min %.2f, median %.2f\n",
              what, a.front(), a[a.size() / 2], b.front(), b[b.size() / 2], rs.front(), rs[rs.size() / 2]);
}

int Latency(int rounds) {
  constexpr int kIdle = 3000, kStreams = 200;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Server and clients share this process, so each held connection takes two descriptors, about
  // 6,000 for the idle ones alone. The soft limit is raised to the hard one before the server
  // starts.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  // The extra 100 leaves room for the measured requests while 3,000 connections are held.
  if (net::DefaultConnectionCap() < kIdle + 100) {
    std::fprintf(stderr, "the descriptor limit (%llu) is too low for %d held connections\n",
                 (unsigned long long)rl.rlim_cur, kIdle);
    return 77;
  }
  Running r;
  int serial = 0;
  std::vector<double> healthNone, healthIdle, submitNone, submitStreams;
  for (int round = 0; round < rounds; ++round) {
    healthNone.push_back(HealthP99(r, 2000));
    {
      auto idle = HoldIdle(r.address, kIdle);
      // Gives the server time to take in the held connections, so that accepting them isn't
      // measured as part of the requests.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      healthIdle.push_back(HealthP99(r, 2000));
      // Closed before the round goes on, so the submit measurements and the next unloaded round
      // don't run under this load. The block around Streams does the same for the streams.
      for (int fd : idle) ::close(fd);
    }
    submitNone.push_back(SubmitP99(r, 300, serial));
    {
      Streams streams(r, kStreams);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      submitStreams.push_back(SubmitP99(r, 300, serial));
    }
  }
  Report("GET /api/v1/health, 2,000 per round: none against 3,000 idle connections held", healthNone, healthIdle);
  Report("POST /api/v1/tasks, 300 per round: none against 200 open event streams", submitNone, submitStreams);
  return 0;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Eight rounds: 200 streams opened, 100 tasks submitted and run while they watch, the
// streams closed. Prints the resident memory after the last round.
int MemoryChild() {
  // Comes first, before the server starts its threads and they begin to allocate.
  platform::ConfigureAllocator();
  Running r;
  int serial = 0;
  for (int round = 0; round < 8; ++round) {
    Streams streams(r, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)SubmitP99(r, 100, serial);
  }
  // Lets the server finish with the streams just closed before memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("%ld\n", ResidentKiB());
  return 0;
}

// With arenas given, the child runs under that MALLOC_ARENA_MAX; with null, the variable is
// removed, so a value from the calling shell can't reach the program-setting side. Returns the KiB
// the child prints, or 0 if it printed nothing.
long RunChild(const char* self, const char* arenas) {
  std::string cmd = std::string(arenas ? "MALLOC_ARENA_MAX=" + std::string(arenas) + " " : "env -u MALLOC_ARENA_MAX ") +
                    "'" + self + "' memory-child";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (!p || !std::fgets(buf, sizeof buf, p)) return 0;
  ::pclose(p);
  return std::atol(buf);
}

int Memory(const char* self, int pairs) {
  // The allocator's own default: eight arenas per processor on 64-bit systems.
  std::string defaults = std::to_string(8 * std::max(1u, std::thread::hardware_concurrency()));
  // before holds the runs with the allocator's default count, after those with the program's
  // setting. On 4 processors the default side gets 32 arenas.
  std::vector<long> before, after;
  for (int i = 0; i < pairs; ++i) {
    before.push_back(RunChild(self, defaults.c_str()));
    after.push_back(RunChild(self, nullptr));
  }
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::printf("resident memory after 8 rounds of 200 streams and 100 tasks (%d pairs)\n", pairs);
  std::printf("  allocator default (%s arenas): min %.0f MiB, median %.0f MiB\n", defaults.c_str(),
              before.front() / 1024.0, before[before.size() / 2] / 1024.0);
  std::printf("  program setting:              min %.0f MiB, median %.0f MiB\n", after.front() / 1024.0,
              after[after.size() / 2] / 1024.0);
  return 0;
}

}  // namespace

// The first argument is either a mode word or the number of rounds. Text that isn't a number reads
// as 0 and is raised to one round, so the reports always have a value to show.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "memory-child") return MemoryChild();
  if (mode == "memory") return Memory(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 2);
  return Latency(argc > 1 ? std::max(1, std::atoi(argv[1])) : 4);
}
