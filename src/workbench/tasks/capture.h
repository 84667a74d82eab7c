#pragma once

// The reading side of a sync: opening a saved connection's scope, naming a target
// database, capturing a live source, supplying a comparison's source (saved or
// live), reading one target table and listing a target schema.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "database/adapter.h"
#include "domain/records.h"
#include "platform/files.h"
#include "workbench/store.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

// Rows in all the tables of one capture together.
inline constexpr int64_t kCaptureBudget = 100000;
// Rows of one target table read for a comparison.
inline constexpr int64_t kTargetRowLimit = 100000;

// An opened scope: the adapter (closed at the latest when this is destroyed) and
// the saved connection.
struct OpenedScope {
  database::Adapter adapter;
  domain::Connection connection;
};

Result<OpenedScope> openScope(const Context& ctx, Repository& store, std::string_view owner,
                              std::string_view connectionID, std::string_view database, std::string_view schema);

// engine "/" host:port "/" database: the same for every connection that reaches the
// same database, whatever letter case or trailing dot its host is written with.
std::string scopeKey(const domain::Scope& scope, const domain::Connection& connection);

// The live snapshot of the request's source: one read-only repeatable-read
// transaction for a data capture, within kCaptureBudget rows.
Result<domain::Snapshot> captureSource(const Context& ctx, const Job& job, const TaskRequest& request);

// An offline snapshot file: snapshots/<id>.json.
struct SavedSnapshot {
  std::string Owner;
  domain::Snapshot Snapshot;
};
ZARN_JSON_RECORD(SavedSnapshot)

// The source of a comparison: the owner's offline snapshot named by "snapshotId",
// cut to the selection and the sync kind, or else a live capture.
Result<domain::Snapshot> sourceFor(const Context& ctx, const Job& job, const TaskRequest& request);

// Reads the first JSON value of a file into the record; numbers in row values keep
// their exact text.
template <class T>
Status readJSONFile(const std::string& path, T& destination) {
  ZARN_ASSIGN(std::string content, platform::ReadFile(path));
  ZARN_ASSIGN(json::Value value, json::Parse(content, json::ParseOptions{.strict = false}));
  content = std::string();
  return ReadJSON(std::move(value), destination);
}

// One target table as it stands, rows included for a data read of a table; nothing
// when the table is not present. Inside `tx` when one is given.
Result<std::optional<domain::DbTable>> tableState(const Context& ctx, database::Adapter& adapter, database::Tx* tx,
                                                  std::string_view table, std::string_view readKind, bool present,
                                                  const domain::Scope& target);

// The names of the schema's tables, views and foreign tables.
Result<std::set<std::string, std::less<>>> tablePresence(const Context& ctx, database::Adapter& adapter,
                                                         std::string_view schema);

// The user's text of a database failure.
std::string classifiedMessage(const Error& err);

}  // namespace zarn::workbench
