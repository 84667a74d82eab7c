// Latency of task submissions and task updates while workspace.json is 1, 10 and
// 100 MB, against the bare cost of writing and flushing the same bytes (the peer: a
// whole-file save can be no faster than that). Updates are timed one after another and
// also from several threads at once, each changing its own task without waiting for
// the others, so that the time spent queueing behind other saves is in the figure.
//
//   bench_workbench_store [sizes in MB, default "1 10 100"]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "platform/files.h"
#include "workbench/service.h"
#include "workbench/service_impl.h"
#include "workbench/store.h"

using namespace zarn;
using namespace zarn::workbench;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99;
};
Stats Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99)};
}

// A kept-alive HTTP/1.1 client on one socket.
class Client {
 public:
  explicit Client(const std::string& address) {
    size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(colon + 1).c_str())));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    host_ = address;
  }
  ~Client() { ::close(fd_); }
  int Post(const std::string& path, const std::string& body, const std::string& cookie) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        size_t len = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        if (in.size() >= end + 4 + len) return std::atoi(in.substr(9, 3).c_str());
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string host_;
};

const Asset kAssets[] = {{"index.html", "<html><head></head></html>", ""}};

// A workspace of about `mb` megabytes: finished tasks with results of 10 KB each.
void Prepare(const std::string& dir, size_t mb) {
  std::filesystem::create_directories(dir);
  DiskState st;
  st.PlainRuleNames = true;
  std::string blob = "{\"tables\":[\"" + std::string(10 * 1024 - 20, 'x') + "\"]}";
  size_t count = std::max<size_t>(1, mb * 1024 * 1024 / (blob.size() + 250));
  for (size_t i = 0; i < count; ++i) {
    StoredTask t;
    t.ID = newID();
    t.Kind = "compare_data";
    t.Status = "succeeded";
    t.Phase = "已完成";
    t.CreatedAt = now();
    t.UpdatedAt = t.CreatedAt;
    t.Version = 4;
    t.Owner = "local";
    t.Result.text = blob;
    st.Tasks[t.ID] = std::move(t);
  }
  if (!writeJSONFile(dir + "/workspace.json", json::Encode(st))) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1, 10, 100};
  std::string root = std::filesystem::temp_directory_path().string() + "/zarn-bench-store-" + std::to_string(::getpid());

  std::printf("%-8s %-22s %10s %10s %8s\n", "size", "operation", "p50 ms", "p99 ms", "samples");
  for (size_t mb : sizes) {
    std::string dir = root + "/" + std::to_string(mb);
    Prepare(dir, mb);
    size_t bytes = std::filesystem::file_size(dir + "/workspace.json");
    int samples = mb >= 100 ? 20 : 50;

    Options o;
    o.DataDir = dir;
    o.Assets = kAssets;
    o.Version = "bench";
    auto server = Server::New(o);
    if (!server) {
      std::fprintf(stderr, "New: %s\n", server.error().message().c_str());
      return 1;
    }
    ServiceImpl& impl = (*server)->impl();
    impl.registerTaskBody("compare_data", [](const Context&, const Job&, const TaskRequest&) { return TaskOutcome{}; });
    auto bound = (*server)->Listen("127.0.0.1:0");
    std::thread serving([&] { (void)(*server)->Serve(); });

    // Task submissions through the API (each saves the whole workspace once here;
    // the task's own thread saves it twice more, concurrently).
    std::vector<double> submit;
    {
      Client c(*bound);
      std::string cookie = "zarn_session=" + (*server)->SessionSecret();
      for (int i = 0; i < samples; ++i) {
        std::string body = "{\"requestId\":\"bench-" + std::to_string(mb) + "-" + std::to_string(i) +
                           "\",\"kind\":\"compare_data\",\"tables\":[\"t\"]}";
        auto t0 = Clock::now();
        int status = c.Post("/api/v1/tasks", body, cookie);
        submit.push_back(Ms(Clock::now() - t0));
        if (status != 202) std::fprintf(stderr, "submission answered %d\n", status);
        // Let the task settle so that samples do not queue behind its saves.
        for (bool busy = true; busy;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::lock_guard lock(impl.store().mu);
          busy = false;
          for (const auto& [tid, t] : impl.store().state.Tasks) busy = busy || !terminal(t.Status);
        }
      }
    }

    // Task updates (a progress change of one task).
    std::string id;
    {
      std::lock_guard lock(impl.store().mu);
      id = impl.store().state.Tasks.begin()->first;
    }
    std::vector<double> update;
    for (int i = 0; i < samples; ++i) {
      auto t0 = Clock::now();
      auto st = impl.store().taskUpdate(id, [&](StoredTask& t) { t.Completed = i; });
      update.push_back(Ms(Clock::now() - t0));
      if (!st) std::fprintf(stderr, "taskUpdate: %s\n", st.error().message().c_str());
    }

    // The same from kWriters threads at once, each on its own task.
    constexpr int kWriters = 8;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(impl.store().mu);
      for (const auto& [tid, t] : impl.store().state.Tasks) {
        if (static_cast<int>(ids.size()) < kWriters) ids.push_back(tid);
      }
    }
    std::vector<std::vector<double>> each(ids.size());
    {
      std::vector<std::thread> writers;
      for (size_t w = 0; w < ids.size(); ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < samples; ++i) {
            auto t0 = Clock::now();
            auto st = impl.store().taskUpdate(ids[w], [&](StoredTask& t) { t.Completed = i; });
            each[w].push_back(Ms(Clock::now() - t0));
            if (!st) std::fprintf(stderr, "taskUpdate: %s\n", st.error().message().c_str());
          }
        });
      }
      for (auto& t : writers) t.join();
    }
    std::vector<double> concurrent;
    for (const auto& v : each) concurrent.insert(concurrent.end(), v.begin(), v.end());

    // The peer: writing and flushing the same number of bytes, atomically.
    std::string same(bytes - 1, ' ');
    std::vector<double> raw;
    for (int i = 0; i < samples; ++i) {
      auto t0 = Clock::now();
      (void)platform::WriteFileAtomically(dir + "/peer.bin", {same, "\n"});
      raw.push_back(Ms(Clock::now() - t0));
    }

    auto s = Percentiles(submit), u = Percentiles(update), p = Percentiles(raw), c = Percentiles(concurrent);
    char label_text[32];
    std::snprintf(label_text, sizeof label_text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    std::string label = label_text;
    std::printf("%-8s %-22s %10.2f %10.2f %8d\n", label.c_str(), "submission (POST)", s.p50, s.p99, samples);
    std::printf("%-8s %-22s %10.2f %10.2f %8d\n", label.c_str(), "taskUpdate", u.p50, u.p99, samples);
    std::printf("%-8s %-22s %10.2f %10.2f %8d\n", label.c_str(), "peer: write+flush", p.p50, p.p99, samples);
    std::printf("%-8s %-22s %10.2f %10.2f %8zu\n", label.c_str(), "taskUpdate, 8 at once", c.p50, c.p99,
                concurrent.size());
    std::printf("%-8s %-22s %10.2f %10.2f\n", label.c_str(), "taskUpdate / peer", u.p50 / p.p50, u.p99 / p.p99);
    bench::SummaryNoGoal(label + " taskUpdate with 8 writers at once, p99 over the peer's write+flush p99",
                         {c.p99 / p.p99});

    (void)(*server)->Shutdown(Clock::now() + std::chrono::seconds(4));
    serving.join();
    server->reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(root);
  return 0;
}
