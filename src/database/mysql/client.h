#pragma once

// MySQL-protocol client (OceanBase in MySQL mode) over MariaDB Connector/C.
//
// One Conn is one server session and is not safe for concurrent use; the adapter's pool
// shares connections between threads. All socket work runs through the connector's
// non-blocking interface under our own wait, so a stopped context or a passed deadline
// ends any operation at once: the socket is shut down and the connection is broken.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"
#include "database/driver.h"

namespace zarn::database::mysql {

enum class TLSMode {
  Off,         // plain TCP
  Preferred,   // TLS when the server offers it, without certificate checks; else plain
  SkipVerify,  // TLS without certificate checks; a server without TLS fails
  Verify,      // TLS with the certificate and host name checked against the system trust roots
};

// The connection-string values of the "tls" parameter: "true", "false", "skip-verify",
// "preferred" (and the boolean spellings 1/0, TRUE/FALSE, True/False).
std::optional<TLSMode> ParseTLSMode(std::string_view value);
// The normal form: "true", "false", "skip-verify", "preferred".
std::string_view TLSModeName(TLSMode mode);

struct ConnectOptions {
  std::string host;  // name or IP literal (a zone suffix allowed), without brackets
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: no default database
  TLSMode tls = TLSMode::Off;
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds read_timeout{120000};
  std::chrono::milliseconds write_timeout{120000};
  unsigned long max_allowed_packet = 64ul << 20;
  std::string charset = "utf8mb4";
  std::string collation = "utf8mb4_general_ci";
  // Sent as SET time_zone='...' on every new connection.
  std::string time_zone = "+00:00";
};

class Conn final : public DriverConn {
 public:
  // Connects and authenticates (native password, caching_sha2 and ed25519 methods; the
  // clear-text method is refused), with CLIENT_FOUND_ROWS so that an UPDATE reports the
  // rows it matched.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnectOptions& options);
  ~Conn() override;

  // Without arguments through the text protocol, with arguments as a prepared statement.
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override;
  // The first result's rows as they arrive, without storing the result.
  Status QueryEach(const Context& ctx, std::string_view sql, const Args& args, const RowSink& sink) override;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override;

  Status Begin(const Context& ctx, const TxOptions& options) override;
  Status Commit(const Context& ctx) override;
  Status Rollback(const Context& ctx) override;

  Status Ping(const Context& ctx) override;
  // Not broken, and the socket has nothing to read (a server that closed the session or
  // sent something unasked makes the connection unusable).
  bool Alive() override;
  bool Broken() const override;
  void Close() override;

  bool UsesTLS() const;
  std::string ServerVersion() const;

  struct Impl;

 private:
  Conn();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::database::mysql
