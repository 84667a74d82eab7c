#pragma once

// Catalog reading: the databases, schemas and tables of a connection and the full
// structure of one table or view, for all three engines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"
#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::database {

// Databases the connection may use (OceanBase: SHOW DATABASES in server order; the
// PostgreSQL family: connectable, non-template databases the user may CONNECT to, by name).
Result<std::vector<std::string>> Databases(const Context& ctx, Adapter& adapter);
// Schemas of the adapter's database (OceanBase: the database itself, or none).
Result<std::vector<std::string>> Schemas(const Context& ctx, Adapter& adapter);
// Table shells (name, kind, comment) of a schema, by name.
Result<std::vector<domain::DbTable>> Tables(const Context& ctx, Adapter& adapter, std::string_view schema);
// The full structure of one table, view or foreign table, on the pool or inside `tx`.
Result<domain::DbTable> Table(const Context& ctx, Adapter& adapter, std::string_view schema, std::string_view table);
Result<domain::DbTable> TxTable(const Context& ctx, Adapter& adapter, Tx& tx, std::string_view schema,
                                std::string_view table);
// Whether any foreign key (the table's own included) references the table; inside `tx`
// when one is given.
Result<bool> HasIncomingForeignKey(const Context& ctx, Adapter& adapter, Tx* tx, std::string_view schema,
                                   std::string_view table);

// ---- Pieces of the reads, shared with the row reader and open to tests ----

// What a read needs to know of the adapter besides its queryer.
struct dbTarget {
  std::string engine;
  std::string database;

  static dbTarget Of(const Adapter& adapter) { return {adapter.engine(), adapter.database()}; }
  bool ocean() const { return is(domain::Engine::OceanBase); }
  bool kingbase() const { return is(domain::Engine::KingbaseES); }
  bool openGauss() const { return is(domain::Engine::openGauss); }
  bool is(domain::Engine e) const { return domain::parseEngine(engine) == e; }
  std::string quote(std::string_view identifier) const { return Quote(engine, identifier); }
  std::string qualified(std::string_view schema, std::string_view name) const;
};

// The effective schema of a request (OceanBase: the adapter's database).
Result<std::string> scopedSchema(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema);
// The first column of every row of a query without arguments, in row order.
Result<std::vector<std::string>> oneColumn(const Context& ctx, queryer& q, std::string_view sql);
// The full structure of one table; an empty table on every error.
Result<domain::DbTable> readTable(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema,
                                  std::string_view table);
Result<bool> hasIncomingForeignKey(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema,
                                   std::string_view table);

// An OceanBase COLUMN_DEFAULT (bare text) as an SQL literal for the column's type.
std::string mysqlDefault(std::string_view type, std::string_view value);
// A PostgreSQL-family formatted type with its schema where the bare name would be
// ambiguous or engine-local; `marker` is the qualification marker of the column query.
std::string qualifyPGType(std::string_view engine, std::string_view formatted, const std::optional<std::string>& marker,
                          bool is_array);

}  // namespace zarn::database
