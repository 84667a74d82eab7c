#pragma once

// The database adapter: one pooled handle on one database of one engine
// ("OceanBase" over the MySQL protocol, "KingbaseES" and "openGauss" over the
// PostgreSQL protocol). Every database read and write of the system goes through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/engine.h"
#include "domain/sql_arg.h"

namespace zarn::domain {
struct Connection;
}

namespace zarn::database {

// Statement arguments are the shared records' own type, bound to their placeholders
// ("?" on OceanBase, "$n" elsewhere). Bytes: KingbaseES connections send it in binary
// format; openGauss and OceanBase connections in the driver's default (text) encoding of
// bytes. BinaryParameter: openGauss connections send it unchanged in binary format
// (format code 1); elsewhere it travels like Bytes.
using Bytes = domain::SqlBytes;
using BinaryParameter = domain::SqlBinaryParameter;
using Arg = domain::SqlArg;
using Args = std::vector<Arg>;

// One result column: its name and the driver's database type name, upper case
// ("VARCHAR", "BIGINT", "UNSIGNED INT", "BLOB", "DATETIME" on OceanBase; "INT4",
// "TEXT", "BYTEA", "TIMESTAMPTZ", "_INT4" on the PostgreSQL family).
struct ResultColumn {
  std::string name;
  std::string type;
};

// One cell: nothing for SQL NULL; otherwise the value's text as the server sends it in
// text form (numbers in decimal, times as text, never parsed), except that values of
// byte-string types (BLOB, BINARY, VARBINARY, BIT, GEOMETRY on OceanBase; BYTEA on the
// PostgreSQL family) hold their raw bytes.
using Cell = std::optional<std::string>;

struct ResultSet {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<Cell>> rows;

  // Position of the first column with this exact name, or -1.
  int ColumnIndex(std::string_view name) const;
};

// Streamed reads: a cell as Cell has it, but viewing the driver's buffer, valid only
// during the call that receives it.
using CellRef = std::optional<std::string_view>;
// Called once per row; a returned error ends the read with that error. The connection
// stays lent meanwhile, so a sink runs no query of its own.
using RowSink = std::function<Status(const std::vector<ResultColumn>& columns, const std::vector<CellRef>& row)>;
// Hands the rows of a whole result to `sink` in order, freeing each after its call.
Status EachRow(ResultSet rs, const RowSink& sink);

// The single row of a single-row query.
struct Record {
  std::vector<ResultColumn> columns;
  std::vector<Cell> cells;

  int ColumnIndex(std::string_view name) const;
  // The cell of the first column with this name, or null when there is no such column.
  const Cell* Find(std::string_view name) const;
};

struct ExecResult {
  int64_t rows_affected = 0;
  // OceanBase: the AUTO_INCREMENT value of the last insert; 0 elsewhere.
  int64_t last_insert_id = 0;
};

// The query operations shared by the pool and a transaction, so that one read runs on
// either. Errors of the server keep their SQLSTATE (ErrorKind::SQLState) or MySQL error
// number (ErrorKind::MySQL); a stopped or expired context ends the operation with
// Cancelled or Deadline, and the connection it ran on is discarded.
class queryer {
 public:
  virtual ~queryer() = default;

  virtual Result<ResultSet> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // The first row of the result; Error::NoRows (ErrorKind::NoRows) when there is none.
  virtual Result<Record> QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // The rows of a query one at a time, without holding the whole result where the
  // driver can stream it.
  virtual Status QueryEachContext(const Context& ctx, std::string_view sql, const Args& args, const RowSink& sink);
};

enum class IsolationLevel { Default, ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::Default;
  bool read_only = false;
};

// One statement of a batch; both views must outlive the call.
struct BatchStatement {
  std::string_view sql;
  const Args* args = nullptr;
};
// Sees statement i's result as it arrives; an error refuses it and stops the batch.
using ResultCheck = std::function<Status(size_t index, const ExecResult& result)>;
// How far a batch got: `done` statements completed and passed the check; `error` is what
// stopped statement `done` (nothing when all of them ran).
struct BatchResult {
  size_t done = 0;
  std::optional<Error> error;
};

// A transaction on one connection of the pool, begun by Adapter::BeginTx. Not for
// concurrent use. Destroying it without Commit rolls it back.
class Tx : public queryer {
 public:
  ~Tx() override = default;
  // Runs the statements in order, pipelined where the protocol allows (the PostgreSQL
  // family), one at a time elsewhere. After a failure, statements already sent may
  // have run: the caller rolls the transaction back.
  virtual BatchResult ExecBatchContext(const Context& ctx, const std::vector<BatchStatement>& statements,
                                       const ResultCheck& check) = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

// What a connected server reports about itself.
struct Info {
  std::string Engine;
  std::string Version;
  std::string Mode;
  std::string Database;
  std::string Schema;
  std::string Protocol;  // "mysql" or "postgresql"
  std::string User;
};

class Pool;

// An open, pooled handle, made only by Open. Move-only; Close (or destruction) releases
// the pool. Safe for use from several threads at once.
class Adapter : public queryer {
 public:
  Adapter() = default;
  Adapter(Adapter&&) noexcept;
  Adapter& operator=(Adapter&&) noexcept;
  ~Adapter() override;

  Status Close();

  Result<database::Info> Info(const Context& ctx);

  const std::string& engine() const { return engine_; }
  const std::string& database() const { return database_; }

  // The identifier quoted for the adapter's engine.
  std::string Quote(std::string_view identifier) const;
  // Quote(schema) "." Quote(name), or Quote(name) without a schema; on OceanBase an
  // empty schema means the adapter's database.
  std::string Qualified(std::string_view schema, std::string_view name) const;

  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, const TxOptions& options = {});

  // Straight on the pool, outside any transaction.
  Result<ResultSet> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Record> QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status QueryEachContext(const Context& ctx, std::string_view sql, const Args& args, const RowSink& sink) override;

 private:
  friend Result<Adapter> Open(const Context&, std::string_view, std::string_view, const domain::Connection&);
  Adapter(std::shared_ptr<Pool> pool, std::string engine, std::string database);

  bool ocean() const { return kind_ == domain::Engine::OceanBase; }

  std::shared_ptr<Pool> db_;
  std::string engine_;
  std::optional<domain::Engine> kind_;  // of engine_; nothing on a default-made adapter
  std::string database_;
};

// Validates the connection, builds the engine's driver settings and opens and pings the
// pool, all within 10 seconds of the caller's context. An empty database means the first
// of the connection's Databases. Validation failures come back with their own messages,
// everything else as "连接数据库失败: %w" with the driver's error as the cause.
Result<Adapter> Open(const Context& ctx, std::string_view password, std::string_view database,
                     const domain::Connection& connection);

// The password-free connection string to store with a saved connection; empty when the
// connection's ConnectionString is empty or blank.
Result<std::string> SafeConnectionString(const domain::Connection& connection);

// The identifier quoted in the engine's style: backquotes on OceanBase, double quotes
// elsewhere, the quote character doubled inside.
std::string Quote(std::string_view engine, std::string_view identifier);

// The lower-cased sslmode of a PostgreSQL-family connection string (URL or key=value
// form); empty when none is given.
std::string configuredTLSMode(std::string_view connection_string);

}  // namespace zarn::database
