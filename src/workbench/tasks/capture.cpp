/*
 * Reads live databases and offline snapshot files into the records that comparisons and applies
 * work on. sourceFor picks the way: a request with a snapshot id is served from the saved file,
 * any other goes to captureSource, which opens the connection, lists the schema and reads the
 * chosen tables. tableState and tablePresence read the target side, before a comparison and again
 * around each write of an apply. Database failures pass through classifiedMessage before they
 * leave, so callers get text meant for the user.
 */
#include "workbench/tasks/capture.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "database/catalog.h"
#include "database/rows.h"
#include "domain/engine.h"
#include "transfer/types/pg_manual_fields.h"
#include "workbench/connections.h"
#include "workbench/service_impl.h"

namespace zarn::workbench {

// These keys are the format of the saved file; renamed, they would no longer match the snapshots
// already on disk.
ZARN_JSON_FIELDS(SavedSnapshot,
    F<R, &R::Owner>("owner"),
    F<R, &R::Snapshot>("snapshot"))

namespace {

constexpr std::string_view kNoScope = "请指定有效的连接、数据库和 Schema。";
constexpr std::string_view kNoDataTables = "请选择需要比对或采集数据的表。";
// The number in this text is that of kCaptureBudget, so the two have to change together.
constexpr std::string_view kOverBudget = "所选范围超过单次采集 100000 行，请分批选择。";
constexpr std::string_view kUnsuitable = "有来源对象不存在或不支持当前任务，请重新选择。";
constexpr std::string_view kSnapshotUnavailable = "离线快照不可用，请重新打开文件。";
constexpr std::string_view kSnapshotLacksKind = "离线文件不包含当前操作所需的内容。";
constexpr std::string_view kNoOfflineDataTables = "请选择需要比对的数据表。";
constexpr std::string_view kOfflinePartial = "部分所选对象未从离线文件采集，请重新选择。";
constexpr std::string_view kTargetTooLarge = "目标表超过当前比对行数限制。";

Error Classified(const Error& err) { return Error(classifiedMessage(err)); }

// Puts the table's name in front, since a run over many tables would otherwise not show which one
// failed.
Error Named(std::string_view table, const Error& err) {
  return Error(std::string(table) + ": " + classifiedMessage(err));
}

// A set, so a name given twice counts once and the size can be compared with the number of tables
// found. An empty one is refused for data and means all tables for structure.
std::set<std::string, std::less<>> Selection(const TaskRequest& request) {
  const auto& names = domain::Items(request.Tables);
  return {names.begin(), names.end()};
}

// One fitting table is enough here; sourceFor checks the tables one by one later.
bool SupportsKind(const domain::Snapshot& snapshot, std::string_view kind) {
  for (const auto& t : domain::Items(snapshot.Tables)) {
    if (kind == "structure" ? t.IncludeStructure : t.IncludeData) return true;
  }
  return false;
}

}  // namespace

std::string classifiedMessage(const Error& err) { return classifyDatabaseFailure(err, "").message; }

// An unknown connection, an empty database and an empty schema give the same refusal, before
// anything is opened.
Result<OpenedScope> openScope(const Context& ctx, Repository& store, std::string_view owner,
                              std::string_view connectionID, std::string_view database, std::string_view schema) {
  auto [connection, password, found] = store.connection(owner, connectionID);
  if (!found || database.empty() || schema.empty()) return Fail(Error(std::string(kNoScope)));
  auto adapter = database::Open(ctx, password, database, connection);
  if (!adapter) return Fail(Classified(adapter.error()));
  return OpenedScope{std::move(*adapter), std::move(connection)};
}

// Engine E, host DB1. with its dot, port 5432 and database sales give E/db1:5432/sales. A host
// with colons, such as ::1, is put in brackets to keep it apart from the port. The schema is left
// out, so tasks on two schemas of one database compete for the same claim.
std::string scopeKey(const domain::Scope& scope, const domain::Connection& connection) {
  std::string host = text::ToLowerASCII(connection.Host);
  if (host.ends_with('.')) host.pop_back();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return connection.Engine + "/" + host + ":" + std::to_string(connection.Port) + "/" + scope.Database;
}

Result<domain::Snapshot> captureSource(const Context& ctx, const Job& job, const TaskRequest& request) {
  const bool data = request.SyncKind == "data";
  ZARN_ASSIGN(OpenedScope opened, openScope(ctx, job.server->store(), job.owner, request.Source.ConnectionID,
                                            request.Source.Database, request.Source.Schema));
  database::Adapter& adapter = opened.adapter;
  const domain::Connection& connection = opened.connection;
  const std::string& schema = request.Source.Schema;

  (void)job.progress("读取来源目录", "", 0, 0);
  auto info = adapter.Info(ctx);
  if (!info) return Fail(Classified(info.error()));
  auto listed = database::Tables(ctx, adapter, schema);
  if (!listed) return Fail(Classified(listed.error()));

  auto selection = Selection(request);
  if (data && selection.empty()) return Fail(Error(std::string(kNoDataTables)));
  // Fills in every listed name, so that the count check at the end also holds for a capture of the
  // whole schema.
  if (selection.empty()) {
    for (const auto& t : *listed) selection.insert(t.Name);
  }

  domain::Snapshot snapshot;
  snapshot.ID = newID();
  snapshot.Name = connection.Name + " · 数据库快照";
  snapshot.PackageKind = request.SyncKind;
  snapshot.Engine = connection.Engine;
  snapshot.SourceVersion = info->Version;
  snapshot.SourceMode = info->Mode;
  snapshot.ConnectionName = connection.Name;
  snapshot.Database = request.Source.Database;
  snapshot.Schema = schema;
  snapshot.CreatedAt = now();
  auto& tables = domain::Fill(snapshot.Tables);

  std::unique_ptr<database::Tx> tx;
  // Tables are read one after another, so without a shared transaction a row could refer to one
  // that an earlier read had not seen. A structure capture reads no rows and goes without.
  if (data) {
    auto begun = adapter.BeginTx(ctx, {database::IsolationLevel::RepeatableRead, true});
    if (!begun) return Fail(Error("无法为所选表建立一致性快照: " + classifiedMessage(begun.error())));
    tx = std::move(*begun);
  }

  const auto engine = domain::parseEngine(connection.Engine);
  int64_t remaining = kCaptureBudget;
  int64_t captured = 0;
  const auto total = static_cast<int64_t>(selection.size());
  // Goes through the schema's list rather than the selection. A chosen name that is not listed is
  // not noticed here but by the count after the loop.
  for (const auto& object : *listed) {
    if (!selection.contains(object.Name)) continue;
    // A view chosen for data is passed over, which leaves the count short and refuses the request.
    if (data && object.Kind != "table") continue;
    (void)job.progress("读取来源对象", object.Name, captured, total);

    domain::SnapshotTable entry;
    if (data) {
      auto table = database::TxTable(ctx, adapter, *tx, schema, object.Name);
      if (!table) return Fail(Named(object.Name, table.error()));
      static_cast<domain::DbTable&>(entry) = std::move(*table);
      bool skipRows = false;
      // Only a data comparison leaves rows unread, and only where the columns raise an issue and
      // the request does not keep local fields for the table. Such a table uses up none of the
      // budget.
      if (request.Kind == "compare_data" && engine) {
        auto preserve = request.PreserveLocalFields.find(object.Name);
        bool keepLocal = preserve != request.PreserveLocalFields.end() && preserve->second;
        skipRows = !keepLocal && transfer::ManualDataSourceIssue(domain::Items(entry.Columns), *engine).has_value();
      }
      if (skipRows) {
        // No value means the rows were not read, which differs from the empty list of a table
        // without rows.
        entry.Rows = std::nullopt;
      } else {
        // One more than the budget left, so that an excess shows without reading on.
        auto rows = database::TxRows(ctx, adapter, *tx, schema, object.Name, remaining + 1, 0);
        if (!rows) return Fail(Named(object.Name, rows.error()));
        // With 300 rows left, a table of 500 is asked for 301, which brings the rest to -1 and
        // refuses the capture. A table of exactly 300 leaves 0, and after it only empty tables
        // pass.
        remaining -= static_cast<int64_t>(rows->size());
        if (remaining < 0) return Fail(Error(std::string(kOverBudget)));
        entry.RowCount = static_cast<int64_t>(rows->size());
        entry.Rows = std::move(*rows);
      }
    } else {
      auto table = database::Table(ctx, adapter, schema, object.Name);
      if (!table) return Fail(Named(object.Name, table.error()));
      static_cast<domain::DbTable&>(entry) = std::move(*table);
      entry.Rows.emplace();
    }
    entry.IncludeStructure = !data;
    entry.IncludeData = data;
    tables.push_back(std::move(entry));
    ++captured;
  }

  // Three chosen names of which two were read refuse the whole capture, so a partial snapshot is
  // never returned.
  if (captured == 0 || captured != total) return Fail(Error(std::string(kUnsuitable)));
  if (tx) {
    if (auto s = tx->Commit(); !s) return Fail(Classified(s.error()));
  }
  return snapshot;
}

Result<domain::Snapshot> sourceFor(const Context& ctx, const Job& job, const TaskRequest& request) {
  if (request.SnapshotID.empty()) return captureSource(ctx, job, request);
  const std::string& kind = request.SyncKind;
  SavedSnapshot saved;
  // The id is checked first, so only a well-formed one becomes a file path. A file of another
  // owner gets the same answer as a missing one.
  if (!isID(request.SnapshotID) || !readJSONFile(job.server->store().snapshotPath(request.SnapshotID), saved) ||
      saved.Owner != job.owner) {
    return Fail(Error(std::string(kSnapshotUnavailable)));
  }
  domain::Snapshot snapshot = std::move(saved.Snapshot);
  if (!SupportsKind(snapshot, kind)) return Fail(Error(std::string(kSnapshotLacksKind)));
  auto selection = Selection(request);
  if (kind == "data" && selection.empty()) return Fail(Error(std::string(kNoOfflineDataTables)));

  std::vector<domain::SnapshotTable> kept;
  for (auto& t : domain::Fill(snapshot.Tables)) {
    // An empty selection gets this far only for structure, where it keeps every table that carries
    // its structure.
    if (!selection.empty() && !selection.contains(t.Name)) continue;
    if (kind == "structure") {
      if (!t.IncludeStructure) continue;
      domain::SnapshotTable copy = std::move(t);
      // Rows the file may hold are dropped, so a structure comparison sees none.
      copy.Rows.emplace();
      copy.IncludeData = false;
      kept.push_back(std::move(copy));
    } else {
      if (!t.IncludeData) continue;
      domain::SnapshotTable copy = std::move(t);
      copy.IncludeStructure = false;
      kept.push_back(std::move(copy));
    }
  }
  snapshot.PackageKind = kind;
  // A chosen table that is missing from the file, or lacks the wanted kind, makes the counts
  // differ and refuses the request.
  if (kept.empty() || (!selection.empty() && kept.size() != selection.size())) {
    return Fail(Error(std::string(kOfflinePartial)));
  }
  snapshot.Tables = std::move(kept);
  return snapshot;
}

// There are three outcomes: an error, no value for a table that is not present, or the table. Its
// Rows are an empty list whenever they were not asked for, so the caller has to know which read it
// made.
Result<std::optional<domain::DbTable>> tableState(const Context& ctx, database::Adapter& adapter, database::Tx* tx,
                                                  std::string_view table, std::string_view readKind, bool present,
                                                  const domain::Scope& target) {
  if (!present) return std::optional<domain::DbTable>();
  const std::string& schema = target.Schema;
  auto read = tx ? database::TxTable(ctx, adapter, *tx, schema, table) : database::Table(ctx, adapter, schema, table);
  if (!read) return Fail(Named(table, read.error()));
  domain::DbTable state = std::move(*read);
  state.Rows.emplace();
  if (readKind == "data" && state.Kind == "table") {
    auto rows = tx ? database::TxRows(ctx, adapter, *tx, schema, table, state, kTargetRowLimit + 1, 0)
                   : database::Rows(ctx, adapter, schema, table, state, kTargetRowLimit + 1, 0);
    if (!rows) return Fail(Named(table, rows.error()));
    // One row more than the limit was asked for, so 100000 rows pass and 100001 are refused.
    // Cutting the list short instead would make existing rows look missing.
    if (static_cast<int64_t>(rows->size()) > kTargetRowLimit) return Fail(Error(std::string(kTargetTooLarge)));
    state.Rows = std::move(*rows);
  }
  return std::optional<domain::DbTable>(std::move(state));
}

// Names are kept just as listed, and callers look them up by exact spelling.
Result<std::set<std::string, std::less<>>> tablePresence(const Context& ctx, database::Adapter& adapter,
                                                         std::string_view schema) {
  auto listed = database::Tables(ctx, adapter, schema);
  if (!listed) return Fail(Classified(listed.error()));
  std::set<std::string, std::less<>> names;
  for (const auto& t : *listed) names.insert(t.Name);
  return names;
}

}  // namespace zarn::workbench
