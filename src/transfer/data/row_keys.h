#pragma once

// Row keys, the uniqueness checks of planned writes, the execution order of an
// upsert, and the JSON digest by which rows and tables are compared whole.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/records.h"
#include "transfer/data/row_chunks.h"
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

// compoundKey for the many rows of one table: the field types are looked up
// once, and the key cells' places once per name table.
class rowKeyer {
 public:
  // `columns` and `fields` must outlive the keyer.
  rowKeyer(const std::vector<std::string>& columns, const fieldTypes& fields);
  compoundKeyResult operator()(const domain::Row& row) const;

 private:
  const std::vector<std::string>& columns_;
  std::vector<const fieldType*> fields_;
  mutable std::shared_ptr<domain::RowNames> names_;
  mutable std::vector<size_t> places_;  // of the key cells in rows of names_
};

// Rows by row key. The rows are not copied: the index points into the list it
// was built from (or wherever a caller's rows live) and must not outlive it.
// Tables hold a hundred thousand rows and more, so the keys share a few large
// blocks and the lookup is one open-addressed table, rather than a node and a
// string a key. Iteration follows insertion order.
class rowIndex {
 public:
  using value_type = std::pair<std::string_view, const domain::Row*>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  rowIndex() = default;
  rowIndex(rowIndex&& o) noexcept { *this = std::move(o); }
  rowIndex& operator=(rowIndex&& o) noexcept {
    entries_ = std::move(o.entries_);
    slots_ = std::move(o.slots_);
    blocks_ = std::move(o.blocks_);
    next_ = std::exchange(o.next_, nullptr);
    blockLeft_ = std::exchange(o.blockLeft_, 0);
    o.entries_.clear();
    o.slots_.clear();
    return *this;
  }
  // The keys point into this index's own blocks.
  rowIndex(const rowIndex&) = delete;
  rowIndex& operator=(const rowIndex&) = delete;

  void reserve(size_t n);
  // False, leaving the index as it was, when the key is already there.
  bool emplace(std::string_view key, const domain::Row* row);
  // Fills an empty index with the keys of `rows` in `chunks` chunks, each on a
  // thread of its own: keyOf(chunk, i) gives the key of row i, or nothing to
  // refuse the rows. False, leaving the index empty, when a row has no key or
  // repeats the key of another; the entries follow the rows.
  bool fill(const std::vector<domain::Row>& rows, size_t chunks,
            const std::function<std::optional<std::string>(size_t, size_t)>& keyOf);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator find(std::string_view key) const;
  // The same, trying `hint` first: rows read in key order on both sides meet
  // their match at the entry after the last one.
  const_iterator find(std::string_view key, const_iterator hint) const {
    return hint != end() && hint->first == key ? hint : find(key);
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The row of a key that the index holds; throws std::out_of_range otherwise.
  const domain::Row* at(std::string_view key) const;

 private:
  // A slot holds the entry's position + 1 (0 is empty) and the top of its hash.
  struct alignas(8) slot {
    uint32_t entry = 0;
    uint32_t hash = 0;
  };
  size_t slotOf(std::string_view key, uint64_t hash) const;
  void grow();
  std::string_view store(std::string_view key);

  std::vector<value_type> entries_;
  std::vector<slot> slots_;  // a power of two, at most half full
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the free part of the last block
  size_t blockLeft_ = 0;
};

// Indexes rows by their keys; a row without a key, with a null in it, or with
// the key of an earlier row is refused. With `parallel` given, the keys of a
// large table are made on several threads.
Result<rowIndex> lookupRows(const std::vector<domain::Row>& rows, const std::vector<std::string>& columns,
                            const fieldTypes& fields, const rowParallelism* parallel = nullptr);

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
