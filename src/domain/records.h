#pragma once

// The shared records: saved connections, task scopes, the catalog model, snapshots,
// rule sets, the sync history and the plan records, with their JSON forms.
//
// JSON forms are fixed: keys, member order and omission rules are part of the
// stored formats, and every record written and read again must come back equal,
// byte for byte. Conventions used below:
//   - A list or map that is always written is std::optional: std::nullopt is the
//     list that was never set (JSON null), an engaged empty one is [] / {}.
//     Use Items() to read such a list and Fill() to add to it.
//   - A list or map that is left out when empty is a plain container.
//   - std::optional scalars and records are absent when disengaged.

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "domain/sql_arg.h"
#include "domain/wire_value.h"

namespace zarn::domain {

template <class T>
using List = std::optional<std::vector<T>>;

template <class T>
using TextMap = std::map<std::string, T>;

// The elements of a list that may be null (a null list has none).
template <class T>
const std::vector<T>& Items(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}
// The list itself, made empty (not null) first when it was null.
template <class T>
std::vector<T>& Fill(std::optional<std::vector<T>>& list) {
  if (!list) list.emplace();
  return *list;
}
template <class K, class V, class C>
const std::map<K, V, C>& Items(const std::optional<std::map<K, V, C>>& m) {
  static const std::map<K, V, C> kEmpty;
  return m ? *m : kEmpty;
}
template <class K, class V, class C>
std::map<K, V, C>& Fill(std::optional<std::map<K, V, C>>& m) {
  if (!m) m.emplace();
  return *m;
}

struct Connection {
  std::string ID;
  std::string Name;
  std::string Engine;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::vector<std::string> Databases;  // written as [] when empty
  std::string DefaultDatabase;
  std::string Version;
  std::string Mode;
  std::string ConnectionString;
  bool operator==(const Connection&) const = default;
};

struct Scope {
  std::string ConnectionID;
  std::string Database;
  std::string Schema;
  bool operator==(const Scope&) const = default;
};

struct OceanChoiceType {
  List<std::string> Members;
  std::string Charset;
  std::string Collation;
  bool operator==(const OceanChoiceType&) const = default;
};

struct PGTypeDependency {
  std::string Namespace;
  std::string Name;
  std::string Kind;
  bool Array = false;
  std::vector<std::string> Labels;
  std::string PlainBase;
  bool operator==(const PGTypeDependency&) const = default;
};

struct Column {
  std::string Name;
  std::string Type;
  bool Nullable = false;
  std::optional<std::string> DefaultValue;  // absent: no default; "" is a default
  std::string Comment;
  bool PrimaryKey = false;
  bool Generated = false;
  std::string Identity;
  bool OwnedSequence = false;
  std::optional<OceanChoiceType> OceanChoices;
  bool OceanCollectionText = false;
  bool OceanCollectionFloat = false;
  std::optional<PGTypeDependency> PGType;
  std::string PGProtectedStorage;
  std::string PGLocalType;
  bool operator==(const Column&) const = default;
};

struct DbIndex {
  std::string Name;
  List<std::string> Columns;
  bool Unique = false;
  bool Primary = false;
  bool Partial = false;
  bool operator==(const DbIndex&) const = default;
};

struct ForeignKey {
  std::string Name;
  List<std::string> Columns;
  std::string ReferencedSchema;
  std::string ReferencedTable;
  List<std::string> ReferencedColumns;
  bool operator==(const ForeignKey&) const = default;
};

struct DbTable {
  std::string Name;
  std::string Comment;
  std::string Kind;
  List<Column> Columns;
  List<DbIndex> Indexes;
  List<Row> Rows;
  std::string Definition;
  std::vector<ForeignKey> ForeignKeys;
  bool operator==(const DbTable&) const = default;
};

// A table shell (name, kind, comment) with empty, not null, lists.
DbTable NewDbTable(std::string name, std::string kind, std::string comment = {});

struct DbSchema {
  std::string Name;
  List<DbTable> Tables;
  bool operator==(const DbSchema&) const = default;
};

struct DbDatabase {
  std::string Name;
  List<DbSchema> Schemas;
  bool operator==(const DbDatabase&) const = default;
};

// A DbTable with capture flags; in JSON the table's members stand at the same level.
struct SnapshotTable : DbTable {
  bool IncludeStructure = false;
  bool IncludeData = false;
  int64_t RowCount = 0;
  bool operator==(const SnapshotTable&) const = default;
};

struct Snapshot {
  std::string ID;
  std::string Name;
  std::string PackageKind;
  std::string Engine;
  std::string SourceVersion;
  std::string SourceMode;
  std::string ConnectionName;
  std::string Database;
  std::string Schema;
  std::string CreatedAt;
  std::string Description;
  List<SnapshotTable> Tables;
  bool operator==(const Snapshot&) const = default;
};

struct RuleMapping {
  std::string ID;
  std::string SourceType;
  std::string Condition;
  std::string TargetType;
  std::string Parameters;
  std::string FixedParameters;
  std::string Note;
  std::string Table;
  std::string Column;
  bool operator==(const RuleMapping&) const = default;
};

struct BuiltInTypePolicy {
  std::string SourceType;
  std::vector<std::string> TargetTypes;
  std::string Note;
  bool operator==(const BuiltInTypePolicy&) const = default;
};

struct RuleSet {
  std::string ID;
  std::string Name;
  std::string SourceEngine;
  std::string TargetEngine;
  bool BuiltIn = false;
  std::string SourceVersion;
  std::string TargetVersion;
  std::string Mode;
  std::string Description;
  List<RuleMapping> Mappings;
  std::vector<BuiltInTypePolicy> CommonTypePolicies;
  bool operator==(const RuleSet&) const = default;
};

struct TableResult {
  std::string Table;
  std::string WriteMode;
  std::vector<std::string> PreservedFields;
  int64_t UnmatchedSourceRows = 0;
  std::optional<int64_t> RowsCleared;  // written when present, 0 included
  std::string Status;
  std::string Message;
  int64_t Inserts = 0;
  int64_t Updates = 0;
  bool Structure = false;
  bool operator==(const TableResult&) const = default;
};

struct SyncRecord {
  std::string ID;
  std::string Actor;
  std::string VerifiedBy;
  std::string Label;
  std::string Kind;
  std::string Source;
  std::string Target;
  std::string CreatedAt;
  std::string Status;
  int64_t Applied = 0;
  int64_t Skipped = 0;
  std::optional<int64_t> RowsCleared;  // written when present, 0 included
  int64_t RowsInserted = 0;
  int64_t RowsUpdated = 0;
  List<TableResult> Results;
  std::string RuleName;
  std::string SourceCapturedAt;
  bool operator==(const SyncRecord&) const = default;
};

// ---- plan records ----

struct PlanConfig {
  std::string Kind;
  std::string SourceEngine;   // never stored
  std::string SourceMode;     // never stored
  std::string SourceVersion;  // never stored
  std::string TargetEngine;
  std::string TargetMode;
  std::string TargetVersion;
  std::string TargetSchema;
  std::optional<RuleSet> Rule;
  std::optional<RuleSet> BuiltIn;
  std::optional<TextMap<std::string>> WriteModes;
  std::optional<TextMap<bool>> ReferencedTargetTables;
  TextMap<std::string> PGReferenceOIDs;  // keyed by the reference's wire text
  TextMap<bool> PreserveLocalFields;
  TextMap<bool> AllowPreservingFields;
  TextMap<std::vector<std::string>> StructureColumns;
  bool operator==(const PlanConfig&) const = default;
};

struct StructureAction {
  std::string Label;
  std::string SQL;
  std::string Column;
  std::string SequenceColumn;
  std::string Change;
  bool Optional = false;
  std::string Index;
  std::vector<std::string> RequiresColumns;
  int64_t CharacterLimit = 0;
  bool ByteLimit = false;
  bool operator==(const StructureAction&) const = default;
};

struct DataChange {
  std::string Key;
  std::string Status;
  Row Before;                // left out when empty
  std::optional<Row> After;  // null when never set
  std::optional<Row> Write;  // null when never set
  bool operator==(const DataChange&) const = default;
};

struct DecimalPrecisionIssue {
  std::string Table;
  std::string Column;
  std::string SourceType;
  std::string TargetType;
  std::string TargetEngine;
  std::string Reason;
  // The issue text shown for the column.
  std::string Error() const {
    if (!TargetType.empty())
      return "字段 " + Column + " 的目标类型 " + TargetType + " 超出 " + TargetEngine + " 支持的范围（" + Reason + "）";
    return "字段 " + Column + "（" + SourceType + "）" + Reason;
  }
  bool operator==(const DecimalPrecisionIssue&) const = default;
};

struct TypeConversionIssue {
  std::string Table;
  std::string Column;
  std::string SourceType;
  std::string TargetEngine;
  std::string Reason;
  bool operator==(const TypeConversionIssue&) const = default;
};

struct PlanTable {
  std::string Name;
  SnapshotTable Source;
  std::optional<DbTable> Target;
  DbTable Desired;
  List<StructureAction> Structure;
  List<DataChange> Data;
  List<std::string> StructureIssues;
  TextMap<std::string> StructureFieldIssues;
  std::vector<DecimalPrecisionIssue> PrecisionIssues;
  std::vector<TypeConversionIssue> TypeConversionIssues;
  List<std::string> DataIssues;
  bool RequiredStructure = false;
  List<std::string> DataSQL;
  std::string WriteMode;
  bool NonTransactional = false;
  std::vector<std::string> PreservableFields;
  std::vector<std::string> PreservedFields;
  int64_t UnmatchedSourceRows = 0;

  // Whether the desired or the present target columns include an encrypted
  // column, so that the write step must re-prove the target's build first.
  bool UsesPGProtectedStorage() const;

  bool operator==(const PlanTable&) const = default;
};

// A plan table with the lists that are created empty (never null) set to [].
PlanTable NewPlanTable(std::string name);

// One executable statement; it has no JSON form.
struct Statement {
  std::string SQL;
  std::vector<SqlArg> Args;
  std::optional<int64_t> ExpectAffected;
  bool NonTransactional = false;
  bool operator==(const Statement&) const = default;
};

// ---- JSON ----
// WriteJSON appends the record's standard JSON text. ReadJSON fills `out` from a
// JSON value: members matched by name exactly, else ignoring letter case (the
// last matching member wins); unknown members are ignored; a null member leaves
// a scalar unchanged and makes a list, map or optional record absent. The
// rvalue form moves texts out of the value instead of copying them. The field
// tables behind them serve every library that holds these records.
ZARN_JSON_RECORD(Connection)
ZARN_JSON_RECORD(Scope)
ZARN_JSON_RECORD(OceanChoiceType)
ZARN_JSON_RECORD(PGTypeDependency)
ZARN_JSON_RECORD(Column)
ZARN_JSON_RECORD(DbIndex)
ZARN_JSON_RECORD(ForeignKey)
ZARN_JSON_RECORD(DbTable)
ZARN_JSON_RECORD(DbSchema)
ZARN_JSON_RECORD(DbDatabase)
ZARN_JSON_RECORD(SnapshotTable)
ZARN_JSON_RECORD(Snapshot)
ZARN_JSON_RECORD(RuleMapping)
ZARN_JSON_RECORD(BuiltInTypePolicy)
ZARN_JSON_RECORD(RuleSet)
ZARN_JSON_RECORD(TableResult)
ZARN_JSON_RECORD(SyncRecord)
ZARN_JSON_RECORD(PlanConfig)
ZARN_JSON_RECORD(StructureAction)
ZARN_JSON_RECORD(DataChange)
ZARN_JSON_RECORD(DecimalPrecisionIssue)
ZARN_JSON_RECORD(TypeConversionIssue)
ZARN_JSON_RECORD(PlanTable)

// Lists of records as JSON arrays (null for a null list).
template <class T>
void WriteJSON(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteJSON(w, e);
  w.EndArray();
}

// The compact standard JSON text of a record (no trailing newline).
template <class T>
std::string EncodeJSON(const T& record) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, record);
  return out;
}

// A record from JSON text (exactly one value, white space around it allowed).
template <class T>
Result<T> DecodeJSON(std::string_view text) {
  ZARN_ASSIGN(json::Value v, json::Parse(text));
  T out{};
  ZARN_TRY(ReadJSON(std::move(v), out));
  return out;
}

}  // namespace zarn::domain

// Cells and rows, for the records that hold them. They stand here, beside the
// records, so that every library that sees a row-holding record sees these too.
namespace zarn::json {

template <>
struct Codec<domain::WireValue> {
  using WireValue = domain::WireValue;
  static void Write(Writer& w, const WireValue& v) { v.WriteJSON(w); }
  static bool Empty(const WireValue& v) { return v.is_null(); }
  template <class V>
  static Status Read(V& v, WireValue& out) {
    switch (v.type()) {
      case Type::Null: out = WireValue::Null(); return Ok();
      case Type::Bool: out = WireValue::Bool(v.as_bool()); return Ok();
      case Type::Number:
        // A cell keeps a copy of its own: read the text where it lies, since taking
        // it out of the value would copy it once more.
        out = WireValue::Number(std::as_const(v).number_text());
        return Ok();
      case Type::String: out = WireValue::Text(std::as_const(v).as_string()); return Ok();
      default: return Fail(Error("行数据的字段值必须是标量", ErrorKind::Invalid));
    }
  }
};

// Rows are most of a captured table: each is encoded in one go into a reused
// buffer, without the writer's bookkeeping per cell, and handed over whole.
template <>
struct Codec<domain::Row> : MapCodec<domain::Row> {
  // The rows of a list nearly always have one set of names: a row whose names are
  // those of the row read before on this thread shares that row's name table, as
  // the rows of one database read do, instead of building its own.
  template <class V>
  static Status Read(V& v, domain::Row& out) {
    thread_local std::shared_ptr<domain::RowNames> last;
    if (!v.is_object()) return MapCodec<domain::Row>::Read(v, out);
    auto& members = v.as_object();
    if (last && !members.empty() && SameNames(members, *last)) {
      std::vector<domain::WireValue> cells(members.size());
      for (size_t i = 0; i < members.size(); ++i) {
        auto s = Codec<domain::WireValue>::Read(members[i].second, cells[i]);
        if (!s) return Fail(s.error().Wrap("成员 " + (*last)[i] + ": "));
      }
      out = domain::Row(last, std::move(cells));
      return Ok();
    }
    // Names are checked before the generic read, which may move them out.
    const bool ordered = Ordered(members);
    ZARN_TRY(MapCodec<domain::Row>::Read(v, out));
    if (ordered && !out.empty()) last = out.names();
    return Ok();
  }

  template <class Members>
  static bool SameNames(const Members& members, const domain::RowNames& names) {
    if (members.size() != names.size()) return false;
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].first != names[i]) return false;
    return true;
  }
  // Ascending and unique: then the generic read keeps the names as they stand.
  template <class Members>
  static bool Ordered(const Members& members) {
    for (size_t i = 1; i < members.size(); ++i)
      if (!(std::string_view(members[i - 1].first) < std::string_view(members[i].first))) return false;
    return true;
  }

  static void Write(Writer& w, const domain::Row& row) {
    // The quoted names with their colons, made once for the name table that the
    // rows of a read share, and again only when a row's names really differ. The
    // table is held here, so it cannot change in place: a row that changes a
    // shared table takes its own copy first.
    struct Keys {
      std::shared_ptr<domain::RowNames> names;
      std::vector<std::string> quoted;
    };
    thread_local Keys keys;
    const auto& cells = row.cells();
    if (row.names() != keys.names || keys.quoted.size() != cells.size()) {
      const bool same = keys.names && row.names() && keys.quoted.size() == cells.size() && *keys.names == *row.names();
      keys.names = row.names();
      if (!same) {
        keys.quoted.resize(cells.size());
        for (size_t i = 0; i < cells.size(); ++i) {
          std::string& k = keys.quoted[i];
          k.clear();
          AppendQuoted(k, (*keys.names)[i]);
          k.push_back(':');
        }
      }
    }
    std::string& out = w.RawValue();
    // Where the text has room for the row at its longest, as a chunked writer's has,
    // the row is written in one go, without a check of the room for every piece.
    size_t room = 2 + cells.size();
    for (size_t i = 0; i < cells.size(); ++i) room += keys.quoted[i].size() + cells[i].JSONRoom();
    if (out.capacity() - out.size() >= room) {
      bool finite = true;
      const size_t at = out.size();
      out.resize_and_overwrite(at + room, [&](char* d, size_t) {
        char* e = d + at;
        *e++ = '{';
        for (size_t i = 0; i < cells.size(); ++i) {
          if (i != 0) *e++ = ',';
          std::memcpy(e, keys.quoted[i].data(), keys.quoted[i].size());
          e = cells[i].PutJSON(e + keys.quoted[i].size(), finite);
        }
        *e++ = '}';
        return static_cast<size_t>(e - d);
      });
      if (!finite) w.NoteNonFinite();
      return;
    }
    out.push_back('{');
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append(keys.quoted[i]);
      if (!cells[i].AppendJSON(out)) w.NoteNonFinite();
    }
    out.push_back('}');
  }
};

}  // namespace zarn::json
