/*
 * Runs statements on pooled connections and wraps one such connection as a transaction. A query or
 * exec on the adapter takes a lease from the pool, runs on that connection and gives the lease up
 * on return, so two calls may land on different connections. BeginTx instead moves its lease into
 * a PoolTx, which keeps it until commit or rollback and then hands it back or discards it. Once
 * Close has dropped the pool, statement calls fail with the closed message before any connection
 * is asked for.
 */
#include "database/adapter.h"

#include "database/driver.h"
#include "database/pool.h"

namespace zarn::database {

namespace {

constexpr std::string_view kClosedMessage = "数据库连接已关闭";
constexpr std::string_view kTxDoneMessage = "事务已结束";

// Works on a result that was already read in full: the first row is moved out and the rest
// dropped. An empty result becomes NoRows, so callers can tell it from a server error.
Result<Record> FirstRow(Result<ResultSet> rs) {
  if (!rs) return Fail(rs.error());
  if (rs->rows.empty()) return Fail(Error::NoRows());
  return Record{std::move(rs->columns), std::move(rs->rows.front())};
}

// Owns its connection from Begin to the end of the transaction. After that the lease is empty or
// discarded, so every operation asks Usable() before it touches lease_.
class PoolTx final : public Tx {
 public:
  PoolTx(Pool::Lease lease, Context ctx) : lease_(std::move(lease)), ctx_(std::move(ctx)) {}
  ~PoolTx() override {
    if (!done_) (void)Rollback();
  }

  Result<ResultSet> QueryContext(const Context& ctx, std::string_view sql, const Args& args) override {
    ZARN_TRY(Usable());
    return lease_->Query(ctx, sql, args);
  }
  Result<Record> QueryRowContext(const Context& ctx, std::string_view sql, const Args& args) override {
    ZARN_TRY(Usable());
    return FirstRow(lease_->Query(ctx, sql, args));
  }
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args) override {
    ZARN_TRY(Usable());
    return lease_->Exec(ctx, sql, args);
  }
  Status QueryEachContext(const Context& ctx, std::string_view sql, const Args& args, const RowSink& sink) override {
    ZARN_TRY(Usable());
    return lease_->QueryEach(ctx, sql, args, sink);
  }
  BatchResult ExecBatchContext(const Context& ctx, const std::vector<BatchStatement>& statements,
                               const ResultCheck& check) override {
    if (auto st = Usable(); !st) return BatchResult{0, st.error()};
    return lease_->ExecBatch(ctx, statements, check);
  }

  Status Commit() override {
    ZARN_TRY(Usable());
    // Set before the outcome is known, so a failed commit also ends the transaction: a later
    // Rollback gets the finished message and the destructor leaves the given-up lease alone.
    done_ = true;
    // A transaction whose context ended is not committed.
    if (auto e = ctx_.Err()) {
      End(false);
      return Fail(*e);
    }
    // Runs under the context given to BeginTx, not the one of the last statement. A failed commit
    // leaves the connection's state unknown, so End discards it.
    auto st = lease_->Commit(ctx_);
    End(st.has_value());
    return st;
  }

  Status Rollback() override {
    ZARN_TRY(Usable());
    done_ = true;
    // Rolling back is always wanted, even when the caller's time is up.
    auto st = lease_->Rollback(Context::Background().WithTimeout(std::chrono::seconds(10)));
    End(st.has_value());
    return st;
  }

 private:
  Status Usable() const {
    if (done_) return Fail(std::string(kTxDoneMessage));
    return Ok();
  }
  // A connection whose transaction did not end cleanly is not lent again.
  void End(bool clean) {
    if (clean) {
      // Overwriting the lease with an empty one gives the connection up for reuse.
      lease_ = Pool::Lease();
    } else {
      lease_.Discard();
    }
  }

  Pool::Lease lease_;
  Context ctx_;
  bool done_ = false;
};

}  // namespace

// Sends one statement at a time and waits for each result. With three statements of which the
// second fails, done is 1, error holds the cause and the third is not sent. Each statement must
// have args set, because the pointer is dereferenced even when there are no placeholders.
BatchResult DriverConn::ExecBatch(const Context& ctx, const std::vector<BatchStatement>& statements,
                                  const ResultCheck& check) {
  BatchResult out;
  for (const auto& s : statements) {
    auto done = Exec(ctx, s.sql, *s.args);
    if (!done) {
      out.error = done.error();
      return out;
    }
    if (check) {
      // A refused statement has already run but is not counted, so out.done still equals its
      // index. Undoing its effect is left to the caller's rollback.
      if (auto st = check(out.done, *done); !st) {
        out.error = st.error();
        return out;
      }
    }
    ++out.done;
  }
  return out;
}

Adapter::Adapter(std::shared_ptr<Pool> pool, std::string engine, std::string database)
    : db_(std::move(pool)), engine_(std::move(engine)), kind_(domain::parseEngine(engine_)), database_(std::move(database)) {}

// The source keeps its kind_ but loses its pool, and the null pool is what makes its later calls
// fail as closed.
Adapter::Adapter(Adapter&& other) noexcept
    : db_(std::move(other.db_)),
      engine_(std::move(other.engine_)),
      kind_(other.kind_),
      database_(std::move(other.database_)) {}

Adapter& Adapter::operator=(Adapter&& other) noexcept {
  if (this != &other) {
    (void)Close();
    db_ = std::move(other.db_);
    engine_ = std::move(other.engine_);
    kind_ = other.kind_;
    database_ = std::move(other.database_);
  }
  return *this;
}

Adapter::~Adapter() { (void)Close(); }

// Can be repeated: a second call finds no pool and returns Ok. The destructor and move assignment
// rely on that.
Status Adapter::Close() {
  if (db_) {
    db_->Close();
    db_.reset();
  }
  return Ok();
}

std::string Quote(std::string_view engine, std::string_view identifier) {
  return domain::quoteIdentifier(engine, identifier);
}

std::string Adapter::Quote(std::string_view identifier) const { return database::Quote(engine_, identifier); }

// With database shop on OceanBase, an empty schema and the name t give shop.t with both parts
// quoted; on the other engines the same call gives the quoted t alone.
std::string Adapter::Qualified(std::string_view schema, std::string_view name) const {
  if (schema.empty() && ocean()) schema = database_;
  if (schema.empty()) return Quote(name);
  return Quote(schema) + "." + Quote(name);
}

Result<ResultSet> Adapter::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  if (!db_) return Fail(Error::IO(std::string(kClosedMessage)));
  ZARN_ASSIGN(Pool::Lease lease, db_->Acquire(ctx));
  return lease->Query(ctx, sql, args);
}

Status Adapter::QueryEachContext(const Context& ctx, std::string_view sql, const Args& args, const RowSink& sink) {
  if (!db_) return Fail(Error::IO(std::string(kClosedMessage)));
  ZARN_ASSIGN(Pool::Lease lease, db_->Acquire(ctx));
  return lease->QueryEach(ctx, sql, args, sink);
}

Result<Record> Adapter::QueryRowContext(const Context& ctx, std::string_view sql, const Args& args) {
  return FirstRow(QueryContext(ctx, sql, args));
}

Result<ExecResult> Adapter::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  if (!db_) return Fail(Error::IO(std::string(kClosedMessage)));
  ZARN_ASSIGN(Pool::Lease lease, db_->Acquire(ctx));
  return lease->Exec(ctx, sql, args);
}

Result<std::unique_ptr<Tx>> Adapter::BeginTx(const Context& ctx, const TxOptions& options) {
  if (!db_) return Fail(Error::IO(std::string(kClosedMessage)));
  ZARN_ASSIGN(Pool::Lease lease, db_->Acquire(ctx));
  if (auto st = lease->Begin(ctx, options); !st) {
    // A half-begun transaction must not stay on a pooled connection.
    lease.Discard();
    return Fail(st.error());
  }
  // The transaction gets the lease itself and its own copy of ctx, which Commit looks at later.
  return std::unique_ptr<Tx>(std::make_unique<PoolTx>(std::move(lease), ctx));
}

Result<database::Info> Adapter::Info(const Context& ctx) {
  if (!db_ || !kind_) return Fail(Error::IO(std::string(kClosedMessage)));
  database::Info info;
  info.Engine = engine_;
  info.Protocol = domain::protocolName(domain::protocolOf(*kind_));
  if (ocean()) {
    ZARN_ASSIGN(Record r, QueryRowContext(ctx, "SELECT VERSION(), COALESCE(DATABASE(), ''), CURRENT_USER()"));
    // A missing or NULL cell reads as empty text, so a short row cannot index past its end.
    auto cell = [&](size_t i) { return i < r.cells.size() && r.cells[i] ? *r.cells[i] : std::string(); };
    info.Mode = "MySQL";
    info.Version = cell(0);
    info.Database = cell(1);
    info.Schema = info.Database;
    info.User = cell(2);
    return info;
  }
  ZARN_ASSIGN(Record r, QueryRowContext(ctx, "SELECT version(), current_database(), current_schema(), current_user"));
  auto cell = [&](size_t i) { return i < r.cells.size() && r.cells[i] ? *r.cells[i] : std::string(); };
  info.Version = cell(0);
  info.Database = cell(1);
  info.Schema = cell(2);
  info.User = cell(3);
  // The first setting that returns a value wins. Errors are ignored, and since each SHOW runs
  // outside a transaction, a name the server does not know does not spoil the next try. Mode stays
  // empty when neither answers.
  for (const char* show : {"SHOW sql_compatibility", "SHOW database_mode"}) {
    auto mode = QueryRowContext(ctx, show);
    if (mode && !mode->cells.empty() && mode->cells[0]) {
      info.Mode = *mode->cells[0];
      break;
    }
  }
  return info;
}

}  // namespace zarn::database
