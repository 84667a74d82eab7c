#pragma once

// Row reading: one page of a table's rows in primary-key order, every cell in its
// lossless wire form.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"
#include "database/catalog.h"
#include "database/ocean_collections.h"
#include "domain/records.h"
#include "domain/wire_value.h"

namespace zarn::database {

// The largest page a caller may ask for: 100000 rows plus one that tells "more".
inline constexpr int64_t kMaxPageRows = 100001;

// One page on the pool; a read that needs follow-up queries runs in a private read-only
// REPEATABLE READ transaction.
Result<std::vector<domain::Row>> Rows(const Context& ctx, Adapter& adapter, std::string_view schema,
                                      std::string_view table, int64_t limit, int64_t offset);
// One page inside the caller's transaction.
Result<std::vector<domain::Row>> TxRows(const Context& ctx, Adapter& adapter, Tx& tx, std::string_view schema,
                                        std::string_view table, int64_t limit, int64_t offset);

// The same for a table whose catalog record (`Table`, `TxTable`) the caller has just
// read, so that the read does not ask for it again.
Result<std::vector<domain::Row>> Rows(const Context& ctx, Adapter& adapter, std::string_view schema,
                                      std::string_view table, const domain::DbTable& record, int64_t limit,
                                      int64_t offset);
Result<std::vector<domain::Row>> TxRows(const Context& ctx, Adapter& adapter, Tx& tx, std::string_view schema,
                                        std::string_view table, const domain::DbTable& record, int64_t limit,
                                        int64_t offset);

// Every row of a table, in pages of at most `pageRows` handed to `take` in order; the
// first error, the read's or take's, ends the read. A table whose primary key reads back
// exactly is paged by that key (each page starts after the last key of the one before),
// so a deep page costs no more than the first; any other table is paged by offset.
using RowPageSink = std::function<Status(std::vector<domain::Row>&& page)>;
Status RowPages(const Context& ctx, Adapter& adapter, std::string_view schema, std::string_view table,
                int64_t pageRows, const RowPageSink& take);
// The same inside the caller's transaction, so that all pages see one state.
Status TxRowPages(const Context& ctx, Adapter& adapter, Tx& tx, std::string_view schema, std::string_view table,
                  int64_t pageRows, const RowPageSink& take);

// ---- Pieces of the read, open to tests ----

// `pool` is the adapter when `q` is its own pool (so that a private transaction can be
// begun on it), null inside a transaction.
Result<std::vector<domain::Row>> readRows(const Context& ctx, const dbTarget& target, queryer& q, Adapter* pool,
                                          std::string_view schema, std::string_view table, int64_t limit,
                                          int64_t offset);
Status readRowPages(const Context& ctx, const dbTarget& target, queryer& q, Adapter* pool, std::string_view schema,
                    std::string_view table, int64_t pageRows, const RowPageSink& take);

struct pgCatalogRefProjection {
  std::string kind;
  bool array = false;
  bool operator==(const pgCatalogRefProjection&) const = default;
};

struct pgNativeSelect {
  std::string list;  // "*" when no column needs an expression
  std::set<std::string, std::less<>> charArrays;
  std::set<std::string, std::less<>> vectors;
  std::map<std::string, pgCatalogRefProjection, std::less<>> references;
};
pgNativeSelect pgNativeProjection(const dbTarget& target, const std::vector<domain::Column>& columns);

struct oceanRowSelect {
  std::string list;  // "*" when no column needs an expression
  // Collection columns whose text the server reshapes, with their shapes.
  std::map<std::string, oceanWireShape, std::less<>> collections;
};
oceanRowSelect oceanRowProjection(const dbTarget& target, const std::vector<domain::Column>& columns);

// The general conversion of one cell under the driver's database type name (upper case,
// "UNSIGNED " allowed in front). On failure the error text is the cause that the row
// read puts after the column name.
Result<domain::WireValue> wireValue(const dbTarget& target, std::string_view type_name, const Cell& cell);

// OceanBase readers of TIMESTAMP, BIT and spatial columns.
Result<domain::WireValue> oceanTimestamp(const Cell& cell);
Result<domain::WireValue> oceanBit(const Cell& cell);
Result<domain::WireValue> oceanSpatial(const Cell& cell);
bool oceanSpatialKind(std::string_view type_name);

}  // namespace zarn::database
