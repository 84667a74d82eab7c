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

#include "domain/records.h"
#include "support/http_client.h"
#include "support/test_servers.h"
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

using zarn::testing::Connect;
using zarn::testing::Eventually;
using zarn::testing::Exists;
using zarn::testing::Latch;
using zarn::testing::ListDir;
using zarn::testing::ParseResponse;
using zarn::testing::RawExchange;
using zarn::testing::ReadFile;
using zarn::testing::ReadUntilClose;
using zarn::testing::Response;
using zarn::testing::SendAll;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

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

// Puts a folder where workspace.json is written, so that every save fails.
struct BrokenSaves {
  explicit BrokenSaves(const std::string& dir);
  void Mend();
  std::string path, kept;
};

// A submission body of the kind with the request id.
std::string TaskBodyJSON(const std::string& kind, const std::string& request_id, const std::string& extra = {});

// A saved-connection record that reaches the test server straight through the adapter.
domain::Connection Direct(const zarn::testing::ServerAddress& s, const std::string& engine);
// Runs statements on the server straight through the adapter (a failure fails the test).
void Exec(const zarn::testing::ServerAddress& s, const std::string& engine, const std::vector<std::string>& statements);

// A stored task's status and version, read under the store lock.
StoredTask TaskOf(Service& s, const std::string& id);

}  // namespace zarn::workbench::testing
