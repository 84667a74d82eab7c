#pragma once

// PostgreSQL v3 frontend-protocol client (KingbaseES, openGauss, PostgreSQL).
//
// One Connection is one server session and is not safe for concurrent use; the
// Pool (pool.h) shares connections between threads. Every operation takes a
// Context: when it is stopped or its deadline passes, the client sends a cancel
// request, discards the connection and returns Cancelled or Deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zarn::database::pg {

enum class TLSMode {
  Disable,     // plain TCP only
  Allow,       // plain first; TLS when the server insists (rejects the plain start-up)
  Prefer,      // TLS when the server offers it, else plain
  Require,     // TLS without certificate checks; a server without TLS fails with TLSRefused
  VerifyCA,    // TLS with the certificate chain checked against the trust roots
  VerifyFull,  // VerifyCA plus the host name (or IP address) checked against the certificate
};

// "disable", "allow", "prefer", "require", "verify-ca", "verify-full" (exact, lower case).
std::optional<TLSMode> ParseTLSMode(std::string_view text);
std::string_view TLSModeName(TLSMode mode);

// Opens a connected stream socket to host:port and hands its descriptor to the client,
// which owns it from then on (and closes it). Used both for the session and for cancel
// requests. An error is reported to the caller of Connect as it is.
using Dialer = std::function<Result<int>(const Context& ctx, const std::string& host, int port)>;

struct ConnectOptions {
  std::string host;  // name or IP literal, without brackets
  int port = 5432;
  std::string user;
  std::string password;
  std::string database;
  TLSMode tls = TLSMode::Prefer;
  // PEM file of trust roots for verify-ca / verify-full; empty: the system trust store.
  std::string root_cert_file;
  // Extra start-up parameters, sent in this order after user and database
  // (for example {"extra_float_digits","3"}, {"TimeZone","UTC"}).
  std::vector<std::pair<std::string, std::string>> parameters;
  // Empty: a plain TCP connect (all addresses of the host in turn).
  Dialer dialer;
  // Bound on dialling, TLS and authentication together; zero means only the context's.
  std::chrono::milliseconds connect_timeout{8000};
  // Largest server message accepted; a longer one ends the connection.
  size_t max_message_size = size_t{1} << 30;
  // Minor protocol version asked for in the start-up message. openGauss servers send the
  // iteration count of their SHA-256 and SM3 exchanges only to clients asking for 51;
  // PostgreSQL answers a higher minor with NegotiateProtocolVersion and goes on with 3.0.
  uint16_t protocol_minor = 0;
};

// Error::code() of the failure that says the server answered the TLS request with "no"
// under TLSMode::Require or stricter. Its kind is ErrorKind::Unsupported.
inline constexpr int kTLSRefusedCode = 0x7E5;
// True when `error`, or any error it wraps, is that condition.
bool IsTLSRefused(const Error& error);

// Protocol format codes.
inline constexpr int16_t kTextFormat = 0;
inline constexpr int16_t kBinaryFormat = 1;

// One bound parameter of an extended-protocol statement.
struct Param {
  std::optional<std::string> value;  // nothing: SQL NULL
  int16_t format = kTextFormat;
  uint32_t type_oid = 0;  // zero: the server infers the type

  static Param Null(uint32_t type_oid = 0) { return Param{std::nullopt, kTextFormat, type_oid}; }
  static Param Text(std::string v, uint32_t type_oid = 0) { return Param{std::move(v), kTextFormat, type_oid}; }
  static Param Binary(std::string v, uint32_t type_oid = 0) {
    return Param{std::move(v), kBinaryFormat, type_oid};
  }
};

// Frequently used type OIDs.
namespace oid {
inline constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                          kText = 25, kOid = 26, kJSON = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705,
                          kBPChar = 1042, kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114,
                          kTimestampTZ = 1184, kInterval = 1186, kTimeTZ = 1266, kBit = 1560, kVarbit = 1562,
                          kNumeric = 1700, kUUID = 2950, kJSONB = 3802;
}  // namespace oid

// The upper-case name of a built-in PostgreSQL type ("INT4", "VARCHAR", "TIMESTAMPTZ",
// "_INT4" for arrays), or empty for an OID outside the built-in table.
std::string_view BuiltinTypeName(uint32_t type_oid);

struct Column {
  std::string name;
  uint32_t type_oid = 0;
  // Upper-case type name: the built-in table, else the server's pg_type.typname (cached
  // per connection); empty when it could not be learnt.
  std::string type_name;
  int16_t type_size = 0;
  int32_t type_modifier = -1;
  uint32_t table_oid = 0;
  int16_t column_number = 0;
  int16_t format = kTextFormat;
};

using Cell = std::optional<std::string>;  // text-format value; nothing: SQL NULL

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  std::string command_tag;    // "INSERT 0 3", "SELECT 2", ...; empty for an empty query
  int64_t rows_affected = 0;  // from the command tag; 0 when it carries no count
};

// Streaming reads: cells point into the client's buffer and are valid only during the call.
struct CellView {
  bool null = true;
  std::string_view value;
};
// Called once per row; a returned error stops the read (the connection stays usable).
using RowHandler = std::function<Status(const std::vector<Column>& columns, const std::vector<CellView>& row)>;

// One statement of a pipelined batch.
struct BatchItem {
  std::string sql;
  std::vector<Param> params;
};

// Statement i of a checked batch: its text (valid until the next call) and parameters.
using BatchSource = std::function<Status(size_t index, std::string_view& sql, std::vector<Param>& params)>;
// Sees statement i's affected-row count; an error refuses it and stops the batch.
using CountCheck = std::function<Status(size_t index, int64_t affected)>;
// How far a batch got: the counts of the statements that completed, in order, and what
// stopped the one after them.
struct BatchOutcome {
  std::vector<int64_t> counts;
  std::optional<Error> error;
};

enum class IsolationLevel { Default, ReadCommitted, RepeatableRead, Serializable };
struct TxOptions {
  IsolationLevel isolation = IsolationLevel::Default;
  bool read_only = false;
};

// Decodes a bytea value in text format (hex "\x..." or the old escape form).
Result<std::string> DecodeByteaText(std::string_view text);
// The same into `out`, whose storage is reused.
Status DecodeByteaTextInto(std::string_view text, std::string& out);

class Connection {
 public:
  virtual ~Connection() = default;

  // Simple-query protocol; the text may hold several statements, one result set each.
  virtual Result<std::vector<ResultSet>> SimpleQuery(const Context& ctx, std::string_view sql) = 0;

  // Extended protocol with the unnamed statement; results in text format.
  virtual Result<ResultSet> Query(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {}) = 0;
  // The first row of the result (the others are read and dropped); ErrorKind::NoRows when empty.
  virtual Result<ResultSet> QueryRow(const Context& ctx, std::string_view sql,
                                     const std::vector<Param>& params = {}) = 0;
  // Streams the rows to `handler`, with the column type names Query gives; a result with a
  // type not named yet reaches the handler only once the whole result is in.
  virtual Status QueryEach(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                           const RowHandler& handler) = 0;
  // Runs a statement and returns its affected-row count.
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {}) = 0;

  // Pipelined: all statements before one Sync, with a bounded amount in flight. Returns each
  // statement's affected-row count in order. Outside a transaction the batch runs as one
  // implicit transaction; the first failing statement fails the whole batch.
  virtual Result<std::vector<int64_t>> ExecBatch(const Context& ctx, std::string_view sql,
                                                 const std::vector<std::vector<Param>>& rows) = 0;
  virtual Result<std::vector<int64_t>> Pipeline(const Context& ctx, const std::vector<BatchItem>& items) = 0;
  // Pipelined like Pipeline, statement i taken from `source` only when it is sent, and
  // each affected-row count handed to `check` as it arrives. The first failure (the
  // server's error, a refused count, a statement that cannot be sent) stops the batch:
  // nothing more is sent and later answers are dropped. Meant inside a transaction,
  // which the caller then rolls back: statements already in flight still run. The
  // texts are prepared under the names "zarn_s0" to "zarn_s7", closed again at the end.
  virtual BatchOutcome CheckedPipeline(const Context& ctx, size_t count, const BatchSource& source,
                                       const CountCheck& check) = 0;

  // BEGIN with the options, COMMIT, ROLLBACK.
  virtual Status Begin(const Context& ctx, const TxOptions& options = {}) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Rollback(const Context& ctx) = 0;
  // Transaction status of the last ReadyForQuery: 'I' idle, 'T' in a transaction, 'E' failed.
  virtual char TxStatus() const = 0;

  // Sends a cancel request for whatever the session runs now (through the same dialer).
  virtual Status Cancel(const Context& ctx) = 0;

  // A failed connection (I/O error, protocol error, context end) must not be reused.
  virtual bool Broken() const = 0;
  virtual void Close() = 0;

  virtual bool UsesTLS() const = 0;
  virtual int32_t BackendPID() const = 0;
  // A ParameterStatus value reported by the server ("server_version", ...), or empty.
  virtual std::string ServerParameter(std::string_view name) const = 0;
};

// Dials, negotiates TLS, starts up and authenticates (cleartext, MD5, SCRAM-SHA-256 and the
// openGauss SHA-256, MD5+SHA-256 and SM3 methods). An ErrorResponse during start-up comes
// back as Error::SQL(sqlstate, message, detail).
Result<std::unique_ptr<Connection>> Connect(const Context& ctx, const ConnectOptions& options);

}  // namespace zarn::database::pg
