#pragma once

// What the adapter's pool needs of one driver connection, whichever protocol it speaks.

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"

namespace zarn::database {

class DriverConn {
 public:
  virtual ~DriverConn() = default;

  virtual Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) = 0;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) = 0;
  // Streamed where the protocol allows; otherwise the whole result, handed on row by row.
  virtual Status QueryEach(const Context& ctx, std::string_view sql, const Args& args, const RowSink& sink) {
    ZARN_ASSIGN(ResultSet rs, Query(ctx, sql, args));
    return EachRow(std::move(rs), sink);
  }

  // Inside a transaction: the statements in order, stopping at the first failure. One at a
  // time unless the driver can pipeline them.
  virtual BatchResult ExecBatch(const Context& ctx, const std::vector<BatchStatement>& statements,
                                const ResultCheck& check);

  virtual Status Begin(const Context& ctx, const TxOptions& options) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Rollback(const Context& ctx) = 0;

  virtual Status Ping(const Context& ctx) = 0;
  // Checked before an idle connection is lent again.
  virtual bool Alive() { return !Broken(); }
  // An I/O failure, a protocol failure or an aborted operation broke the session.
  virtual bool Broken() const = 0;
  virtual void Close() = 0;
};

}  // namespace zarn::database
