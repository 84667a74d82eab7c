#pragma once

// Row keys, the uniqueness checks of planned writes, the execution order of an
// upsert, and the JSON digest by which rows and tables are compared whole.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/records.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// Column name -> field type, as dataColumns gives them for the target table.
using fieldTypes = std::map<std::string, fieldType, std::less<>>;

struct compoundKeyResult {
  std::string key;       // the row key text; meaningless unless ok
  bool hasNull = false;  // some key column holds null
  bool ok = false;
};

// The row key of a row over the key columns: the standard JSON text of the
// array of the value keys, each under its column's field type (an empty field
// type for a column without one). A missing column or a refused value gives
// ok = false; a null is keyed "null" and reported through hasNull.
compoundKeyResult compoundKey(const domain::Row& row, const std::vector<std::string>& columns,
                              const fieldTypes& fields);

// Rows by row key. The rows are not copied: the index points into the list it
// was built from (or wherever a caller's rows live) and must not outlive it.
using rowIndex = std::unordered_map<std::string, const domain::Row*>;

// Indexes rows by their keys; a row without a key, with a null in it, or with
// the key of an earlier row is refused.
Result<rowIndex> lookupRows(const std::vector<domain::Row>& rows, const std::vector<std::string>& columns,
                            const fieldTypes& fields);

// One checkable uniqueness rule of a target table.
struct uniqueConstraint {
  std::string name;  // "主键", or "唯一索引 " + index name
  std::vector<std::string> columns;
  bool primary = false;
  bool operator==(const uniqueConstraint&) const = default;
};

// The primary key first (when the table has one), then the unique indexes that
// are not primary, in index order. A unique index that cannot be checked
// against rows (partial, no columns, unknown or repeated columns) is refused.
Result<std::vector<uniqueConstraint>> constraintsFor(const fieldTypes& fields, const domain::DbTable& table);

// Uniqueness of the inserts of "insert" and "truncate-insert": among the
// changes, and with checkExisting also against the target rows as read.
Status validateInserts(const std::vector<domain::DataChange>& changes, const std::vector<domain::Row>& targetRows,
                       const std::vector<uniqueConstraint>& constraints, const fieldTypes& fields,
                       bool checkExisting);

// Uniqueness of an upsert plan after the write, and the order of its changes
// (as positions in `changes`) in which no unique index holds a value twice at
// any step. `existing` is the target rows by row key under the table's key
// columns, as lookupRows built it.
Result<std::vector<size_t>> upsertOrder(const std::vector<domain::DataChange>& changes, const rowIndex& existing,
                                        const std::vector<uniqueConstraint>& constraints, const fieldTypes& fields);

// The same, with the changes themselves in that order.
Result<std::vector<domain::DataChange>> validateAndOrderUpsert(const std::vector<domain::DataChange>& changes,
                                                               const rowIndex& existing,
                                                               const std::vector<uniqueConstraint>& constraints,
                                                               const fieldTypes& fields);

// The digest of a standard JSON text: 64 lower-case hexadecimal digits of its SHA-256.
std::string hashJSONText(std::string_view text);

// The digest of any value with a JSON form (records, rows, cells, lists and
// maps of them, JSON values); empty when the value holds a non-finite float,
// which has no JSON form.
template <class T>
std::string hashJSON(const T& value) {
  std::string text;
  json::Writer w(text);
  if constexpr (std::is_same_v<T, json::Value>) {
    w.Write(value);
  } else {
    json::Codec<T>::Write(w, value);
  }
  if (w.WroteNonFinite()) return {};
  return hashJSONText(text);
}

}  // namespace zarn::transfer
