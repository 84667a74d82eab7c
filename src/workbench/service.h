#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/records.h"
#include "workbench/assets.h"
#include "net/server.h"
#include "workbench/signal.h"

namespace zarn::workbench {

// Name of the cookie that carries the per-launch session secret, and of the file in
// the data folder that holds it for the user's own tools.
inline constexpr std::string_view kSessionCookie = "zarn_session";
inline constexpr std::string_view kSessionFile = "session.secret";

// The event stream's timings; tests shorten them.
struct StreamTimings {
  std::chrono::milliseconds heartbeat{10000};   // between heartbeat frames
  std::chrono::milliseconds frameWrite{8000};   // to write one frame before the client is dropped
};

// Package uploads and downloads: each read or write must come within `slide` of the
// previous one, and the whole transfer within `whole`; tests shorten them.
struct TransferTimings {
  std::chrono::milliseconds slide{30000};
  std::chrono::milliseconds whole{15 * 60 * 1000};
};

// Start settings, filled by the host start-up.
struct Options {
  std::string DataDir;          // the data folder (created when missing)
  AssetTable Assets;            // the built front-end; must hold "index.html"
  std::string Version;          // program version text
  std::string Kind = "desktop"; // host kind
  std::string ManifestURL;      // built-in update manifest address; may be empty
  std::string UpdatePublicKey;  // update verification key, 64 hexadecimal digits; may be empty
  std::vector<std::string> Args;  // command-line arguments after the program name
  StreamTimings Stream;
  TransferTimings Transfer;
  net::Settings HTTP;  // limits and time-outs of the HTTP server; tests shorten them
  // The read-only rule sets listed before the user's own; none when empty.
  std::function<std::vector<domain::RuleSet>()> BuiltInRules;
};

class Repository;
class ServiceImpl;

// The workbench service: the workspace store, the API and the front-end, behind one
// HTTP handler.
class Server {
 public:
  // Opens the store in DataDir, settles tasks a previous run left unfinished, makes
  // the session secret (written to DataDir/session.secret) and prepares the index page.
  static Result<std::unique_ptr<Server>> New(Options options);
  ~Server();  // closes the HTTP server at once if it still runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of every request.
  void ServeHTTP(net::Request& request, net::ResponseWriter& response);

  // Closed once when the process should end (to let an update install).
  std::shared_ptr<Signal> Closed() const;

  // The per-launch secret that every /api/v1/ request except health must carry in the
  // cookie kSessionCookie.
  const std::string& SessionSecret() const;

  // The HTTP server over ServeHTTP. Listen binds "host:port" and returns the bound
  // address as "host:port" (port 0 picks a free one); Serve blocks until Shutdown and
  // then returns an error for which net::IsServerClosed is true; Shutdown stops
  // gracefully and closes by force at the deadline (then answering a deadline error).
  Result<std::string> Listen(std::string_view address);
  Status Serve();
  Status Shutdown(Context::TimePoint deadline);

  const Options& options() const;
  Repository& store();
  ServiceImpl& impl() { return *impl_; }

 private:
  Server() = default;
  std::unique_ptr<ServiceImpl> impl_;
};

}  // namespace zarn::workbench
