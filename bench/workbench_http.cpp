// The service under load:
//  - GET /api/v1/health under wrk with 64 connections, against the same answer from a
//    bare server of the same HTTP base (the peer: what the front door adds);
//  - event delivery latency with 50 open task-event streams and 1,000 task changes,
//    from the start of each change to its frame at every stream.
//
//   bench_workbench_http [seconds of wrk, default 10]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "peer.h"
#include "workbench/service.h"
#include "workbench/service_impl.h"
#include "workbench/store.h"

using namespace zarn;
using namespace zarn::workbench;
using Clock = std::chrono::steady_clock;

namespace {

const Asset kAssets[] = {{"index.html", "<html><head></head></html>", ""}};

// Reads until end of file before closing the pipe, so the command has finished writing when its
// text is returned. The callers append 2>&1, which puts error messages into the same string; main
// relies on that to show why wrk produced no figures. If the pipe can't be opened, the result is
// an empty string.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Skips the 13 characters of the label and lets strtod pass over the blanks before the number.
// Output without the label gives 0, which main uses as the sign that no ratio can be formed.
double RequestsPerSecond(const std::string& wrk) {
  size_t at = wrk.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::strtod(wrk.c_str() + at + 13, nullptr);
}

// Finds a row of wrk's latency distribution, such as "     99%   12.30ms", by its five leading
// blanks, label and percent sign. For "99" the value is sought from at + 5 + 2 + 1, just past the
// sign, and runs to the end of the line. It stays text because wrk picks the unit itself (us, ms,
// s). A missing row gives "?".
std::string Percentile(const std::string& wrk, const std::string& label) {
  size_t at = wrk.find("     " + label + "%");
  if (at == std::string::npos) return "?";
  size_t start = wrk.find_first_not_of(' ', at + 5 + label.size() + 1);
  size_t end = wrk.find('\n', start);
  return wrk.substr(start, end - start);
}

// Takes "host:port" with a dotted IPv4 host and splits it at the last colon. A refused connection
// ends the whole program, so callers get a connected descriptor, which they own and must close.
int Connect(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(colon + 1).c_str())));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  return fd;
}

// How each event reached one stream: on its first connection, after the stream was
// told to take a snapshot and came back (as a client does), or never.
enum class Arrival : uint8_t { Lost, Delivered, Resumed };

// Both vectors are indexed directly by event id, so Delivery sizes them to last + 1 before the
// reader starts. One reader thread writes the log; Delivery reads it after joining that thread.
struct StreamLog {
  std::vector<Clock::time_point> at;
  std::vector<Arrival> how;
  int resumes = 0;
};

// Reads one connection of an event stream from `after`; returns the point to resume
// from after "snapshot.required", or 0 when the stream is done (last event, or closed).
uint64_t ReadConnection(int fd, StreamLog& log, uint64_t last, bool resumed) {
  // Two buffers for two layers: `raw` holds bytes as received, with headers and chunk framing, and
  // `body` holds the event text with the framing removed. A frame may span several chunks and a
  // chunk several receives, so each layer keeps its unfinished tail for the next round.
  std::string raw, body;
  bool head = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    // Taken right after the receive and before any parsing, so decoding time stays out of the
    // latency. All frames completed by the same receive share this time.
    auto at = Clock::now();
    raw.append(buf, static_cast<size_t>(n));
    if (!head) {
      size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      raw.erase(0, end + 4);
      head = true;
    }
    // Undoes chunked transfer encoding: a hexadecimal length, CRLF, the data, CRLF. For
    // "5\r\nhello\r\n", eol is 1 and len is 5, so the chunk is whole at 1 + 2 + 5 + 2 = 10 bytes
    // and its data starts at offset 3. A partial chunk is left in `raw` until more bytes arrive.
    for (;;) {
      size_t eol = raw.find("\r\n");
      if (eol == std::string::npos) break;
      size_t len = std::strtoul(raw.c_str(), nullptr, 16);
      if (raw.size() < eol + 2 + len + 2) break;
      body.append(raw, eol + 2, len);
      raw.erase(0, eol + 2 + len + 2);
    }
    for (;;) {
      size_t end = body.find("\n\n");
      if (end == std::string::npos) break;
      std::string frame = body.substr(0, end);
      body.erase(0, end + 2);
      // Blocks that don't start with an id can't be matched to a change, so they are dropped.
      if (frame.rfind("id: ", 0) != 0) continue;
      uint64_t id = std::strtoull(frame.c_str() + 4, nullptr, 10);
      // A named point of 0 is turned into 1, because 0 as a return value already means that the
      // stream is done.
      if (frame.find("\nevent: snapshot.required") != std::string::npos) return id == 0 ? 1 : id;
      // The size check keeps an id beyond the expected range from writing outside the vectors.
      // Only the first arrival counts: an event sent again after a resume keeps its earlier time
      // and kind.
      if (id < log.at.size() && log.how[id] == Arrival::Lost) {
        log.at[id] = at;
        log.how[id] = resumed ? Arrival::Resumed : Arrival::Delivered;
      }
      if (id == last) return 0;
    }
  }
}

// One stream, reconnecting after each "snapshot.required" from the point it names, as
// the page does; connections stay open until `stop`.
void ReadStream(const std::string& address, const std::string& cookie, uint64_t after, uint64_t last, StreamLog& log,
                std::atomic<int>& complete, std::atomic<bool>& stop, std::vector<int>& fds, std::mutex& fdsMu) {
  bool resumed = false;
  for (;;) {
    int fd = Connect(address);
    {
      // Readers add descriptors while other readers, or Delivery's shutdown loop, may be using the
      // list, hence the lock.
      std::lock_guard lock(fdsMu);
      fds.push_back(fd);
    }
    std::string req = "GET /api/v1/task-events?after=" + std::to_string(after) + " HTTP/1.1\r\nHost: " + address +
                      "\r\nCookie: " + cookie + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const uint64_t next = ReadConnection(fd, log, last, resumed);
    // Resuming at or past `last` would leave no measured event to wait for, so the reader
    // finishes. Events skipped by the snapshot point stay marked as lost.
    if (next == 0 || next >= last || stop.load()) break;
    after = next;
    resumed = true;
    ++log.resumes;
  }
  // Counts finished readers, whether or not their events arrived; Delivery polls it to end its
  // wait early.
  ++complete;
}

// Records one running task, opens the streams, then changes that task kChanges times and matches
// each change to its frame by event id. `pause_ms` of 0 means back to back. The server must
// already be serving, since the readers connect at once.
void Delivery(Server& server, const std::string& address, int pause_ms) {
  const int kStreams = 50, kChanges = 1000;
  ServiceImpl& impl = server.impl();
  std::string id = newID();
  uint64_t first = 0;
  {
    // The task is recorded and the event counter read under one hold of the store's lock, so no
    // other event can slip in between.
    std::lock_guard lock(impl.store().mu);
    StoredTask t;
    t.ID = id;
    t.Kind = "compare_data";
    t.Status = "running";
    t.Phase = "处理中";
    t.Owner = "local";
    t.CreatedAt = now();
    impl.store().recordTask(id, t);
    (void)impl.store().saveLocked();
    // The ids are predicted: change k is taken to raise event first + k. If EventID is 1 here,
    // first is 2 and last is 1001. This holds only while each change adds exactly one event and
    // nothing else in the service raises one during the run.
    first = impl.store().state.EventID + 1;
  }
  uint64_t last = first + kChanges - 1;
  std::vector<StreamLog> logs(kStreams);
  std::vector<int> fds;
  std::mutex fdsMu;
  std::vector<std::thread> readers;
  std::atomic<int> complete{0};
  std::atomic<bool> stop{false};
  std::string cookie = "zarn_session=" + server.SessionSecret();
  for (int i = 0; i < kStreams; ++i) {
    // The logs are sized before their thread starts, and `logs` itself isn't resized afterwards,
    // because each reader keeps a reference to its element. Asking for events after first - 1
    // makes `first` the earliest one wanted.
    logs[i].at.resize(last + 1);
    logs[i].how.assign(last + 1, Arrival::Lost);
    readers.emplace_back(ReadStream, address, cookie, first - 1, last, std::ref(logs[i]), std::ref(complete),
                         std::ref(stop), std::ref(fds), std::ref(fdsMu));
  }
  // Gives the 50 readers time to connect and send their requests, so that the first changes don't
  // measure connection set-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<Clock::time_point> started(last + 1);
  std::vector<double> saves;
  for (int k = 0; k < kChanges; ++k) {
    started[first + k] = Clock::now();
    (void)impl.store().taskUpdate(id, [&](StoredTask& t) { t.Completed = k; });
    // The time of the whole taskUpdate call, printed beside the delivery latency to show how much
    // of it the save itself accounts for.
    saves.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started[first + k]).count());
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  // A stream that never sees the last event must not hold up the run for ever; after 30 seconds,
  // whatever hasn't come counts as lost.
  auto until = Clock::now() + std::chrono::seconds(30);
  while (complete.load() < kStreams && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  {
    // Shutting a socket down wakes a reader blocked in recv, which then returns 0. The descriptors
    // are closed only after the joins, so that a number still used by a reader can't be reused by
    // another socket.
    std::lock_guard lock(fdsMu);
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);

  std::vector<double> lat;
  size_t delivered = 0, resumed = 0, lost = 0;
  int resumes = 0;
  for (const auto& log : logs) {
    resumes += log.resumes;
    for (uint64_t e = first; e <= last; ++e) {
      switch (log.how[e]) {
        // `continue` belongs to the for loop and skips the push below, so lost frames have no
        // latency; the two `break`s only leave the switch.
        case Arrival::Lost: ++lost; continue;
        case Arrival::Delivered: ++delivered; break;
        case Arrival::Resumed: ++resumed; break;
      }
      lat.push_back(std::chrono::duration<double, std::milli>(log.at[e] - started[e]).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  std::sort(saves.begin(), saves.end());
  // Nearest rank on sorted values: for 1000 saves, q = 0.99 gives 0.99 * 999 + 0.5 = 989.51, so
  // index 989. The empty check comes first because size() - 1 would wrap around.
  auto pct = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
  };
  const size_t all = static_cast<size_t>(kStreams) * kChanges;
  std::printf("event delivery, %d streams, %d task changes %s\n", kStreams, kChanges,
              pause_ms ? ("one every " + std::to_string(pause_ms) + " ms").c_str() : "back to back");
  std::printf("  of %zu frames: %zu delivered, %zu after %d resumes from a snapshot point, %zu lost (%.1f%%)\n", all,
              delivered, resumed, resumes, lost, 100.0 * static_cast<double>(lost) / static_cast<double>(all));
  std::printf("  change start -> frame at a stream (frames that came): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(lat, 0.5),
              pct(lat, 0.99), lat.empty() ? 0.0 : lat.back());
  std::printf("  the change's own save (the peer):  p50 %.2f ms, p99 %.2f ms\n", pct(saves, 0.5), pct(saves, 0.99));

}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string dir = std::filesystem::temp_directory_path().string() + "/zarn-bench-http-" + std::to_string(::getpid());
  Options o;
  o.DataDir = dir;
  o.Assets = kAssets;
  o.Version = "1.0.5";
  auto server = Server::New(o);
  if (!server) return 1;
  // Port 0 lets the system choose a free port, and the address returned carries it. Listening
  // happens here, before the serving thread starts, so the address is known to the clients below.
  auto bound = (*server)->Listen("127.0.0.1:0");
  std::thread serving([&] { (void)(*server)->Serve(); });

  // The peer: the same HTTP base answering the same bytes without the front door.
  net::Server bare([](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    (void)w.Write("{\"status\":\"ready\",\"version\":\"1.0.5\"}\n");
  });
  auto bare_addr = bare.Listen("127.0.0.1:0");
  std::thread bare_serving([&] { (void)bare.Serve(); });

  std::string d = std::to_string(seconds);
  // The two runs follow one another, so the service and its peer don't compete for the processor
  // under load.
  std::string ours = Run("wrk -t4 -c64 -d" + d + "s --latency http://" + *bound + "/api/v1/health 2>&1");
  std::string peer = Run("wrk -t4 -c64 -d" + d + "s --latency http://" + *bare_addr + "/api/v1/health 2>&1");
  if (ours.find("Requests/sec") == std::string::npos) {
    std::fprintf(stderr, "wrk did not run (install it with scripts/setup):\n%s\n", ours.c_str());
  }
  std::printf("GET /api/v1/health, wrk -t4 -c64 -d%ss\n", d.c_str());
  std::printf("  %-12s %12s %10s %10s %10s\n", "", "requests/s", "p50", "p90", "p99");
  std::printf("  %-12s %12.0f %10s %10s %10s\n", "service", RequestsPerSecond(ours), Percentile(ours, "50").c_str(),
              Percentile(ours, "90").c_str(), Percentile(ours, "99").c_str());
  std::printf("  %-12s %12.0f %10s %10s %10s\n", "peer (bare)", RequestsPerSecond(peer), Percentile(peer, "50").c_str(),
              Percentile(peer, "90").c_str(), Percentile(peer, "99").c_str());
  if (RequestsPerSecond(peer) > 0) {
    bench::SummaryNoGoal("GET /api/v1/health throughput, service over the bare server",
                         {RequestsPerSecond(ours) / RequestsPerSecond(peer)});
  }
  // The peer is stopped before the delivery runs, which involve the service alone.
  bare.Close();
  bare_serving.join();

  // Event delivery: changes back to back (the worst case: every change holds the store
  // lock through its flush and the streams wait for it), then paced like task progress.
  Delivery(**server, *bound, 0);
  // With 10 ms between changes this run takes at least 10 seconds.
  Delivery(**server, *bound, 10);

  (void)(*server)->Shutdown(Clock::now() + std::chrono::seconds(4));
  // The serving thread uses `server`, so it is joined before the reset, and the data directory
  // goes only once the service that writes to it is gone.
  serving.join();
  server->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
