#pragma once

// A real workbench service on loopback, and plain HTTP clients to talk to it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "workbench/service.h"
#include "workbench/service_impl.h"

namespace zarn::workbench::testing {

// The service's private state, for tests that check or arrange it directly.
class ServiceAccess {
 public:
  explicit ServiceAccess(ServiceImpl& impl) : impl_(impl) {}
  std::mutex& mu() { return impl_.mu_; }  // the server lock
  std::map<std::string, Context>& jobs() { return impl_.jobs_; }
  std::map<std::string, StagedUpdate>& stagedUpdates() { return impl_.stagedUpdates_; }

 private:
  ServiceImpl& impl_;
};

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by "\n"
  std::string body;                            // de-chunked
  std::string raw;
  bool ok = false;  // a whole response was read
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses one response from the start of `raw`.
Response ParseResponse(const std::string& raw);

// Connects to "host:port" (optionally binding the local end), returns the socket or -1.
int Connect(const std::string& address, int rcvbuf = 0);
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes or `timeout` passes.
std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Sends the raw request text and reads the whole answer (the request should say Connection: close).
Response RawExchange(const std::string& address, const std::string& request);

// A started service with its HTTP server on 127.0.0.1.
class Service {
 public:
  static constexpr const char* kIndex =
      "<!doctype html><html><head><title>Zarn</title></head><body><div id=\"app\"></div></body></html>";

  explicit Service(std::function<void(Options&)> tweak = {}, std::string data_dir = {});
  ~Service();

  std::string address;  // "127.0.0.1:port"
  std::string host;     // the same, for Host headers
  std::string dir;
  std::unique_ptr<Server> server;
  ServiceImpl& impl() { return server->impl(); }
  ServiceAccess inside() { return ServiceAccess(server->impl()); }
  Repository& store() { return server->store(); }

  // A request with Host, the session cookie and Connection: close.
  Response Request(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::vector<std::string>& headers = {}, bool cookie = true);
  Response Get(const std::string& target) { return Request("GET", target); }
  Response Post(const std::string& target, const std::string& body) { return Request("POST", target, body); }
  // curl with the given arguments (the URL is prefixed with the service address); the
  // answer with headers (-i).
  Response Curl(const std::vector<std::string>& args, const std::string& path, bool cookie = true);
  std::string Cookie() const { return "zarn_session=" + server->SessionSecret(); }

  void Stop();

 private:
  std::optional<TempDir> own_;
  std::thread serving_;
  bool stopped_ = false;
};

// A latch that test bodies wait on.
class Latch {
 public:
  void Open();
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool IsOpen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until `pred` holds or the timeout passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A submission body of the kind with the request id.
std::string TaskBodyJSON(const std::string& kind, const std::string& request_id, const std::string& extra = {});

// A stored task's status and version, read under the store lock.
StoredTask TaskOf(Service& s, const std::string& id);

}  // namespace zarn::workbench::testing
