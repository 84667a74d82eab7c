/*
 * Reads the structure of a database from its system catalogs: the lists of databases, schemas and
 * tables, and one table in full. Most readers branch on the target, asking information_schema with
 * "?" placeholders on OceanBase and pg_catalog with "$n" elsewhere, and put both answers into the
 * same domain types by cell position. readTable is the main path: it settles the schema, finds the
 * relation, reads its columns, and then either a view's definition or the indexes and foreign
 * keys. Because the readers take a queryer, the same code runs on the pool or inside an open
 * transaction.
 */
#include "database/catalog.h"

#include "base/text.h"
#include "database/catalog_cells.h"
#include "database/ocean_choices.h"
#include "database/ocean_collections.h"
#include "database/ocean_sparse.h"
#include "database/pg_owned_sequence.h"
#include "database/pg_protected_metadata.h"
#include "database/pg_type_dependencies.h"
#include "domain/engine.h"

namespace zarn::database {

namespace {

using domain::Column;
using domain::DbIndex;
using domain::DbTable;
using domain::ForeignKey;

// Ends inside an open WHERE clause, so callers can append " AND c.relname = $2" or an ORDER BY. $1
// is the schema. The kinds kept are ordinary and partitioned tables, views, materialized views and
// foreign tables; indexes and sequences, which share pg_class, are left out.
constexpr std::string_view kPGRelationsFrom =
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relkind IN ('r','p','v','m','f')";

// Maps the server's own code to the kind stored in DbTable. Codes not named here, such as "BASE
// TABLE", "r" or "p", count as a table. The result "view" matters beyond display, since readTable
// then skips indexes and foreign keys.
std::string tableKind(const dbTarget& target, std::string_view code) {
  if (target.ocean()) return code == "VIEW" || code == "SYSTEM VIEW" ? "view" : "table";
  if (code == "f") return "foreign-table";
  if (code == "v" || code == "m") return "view";
  return "table";
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Cuts a type at its first parenthesis: "varchar(20)" gives "VARCHAR". Without a parenthesis find
// returns npos and the whole text is kept, so "int unsigned" gives "INT UNSIGNED".
std::string upperBase(std::string_view type) {
  std::string upper = text::ToUpperASCII(type);
  return upper.substr(0, upper.find('('));
}

// Derives both flags from the type text alone. readTable may later turn OceanCollectionFloat on
// for sparse vectors, once the primary key is known.
void oceanCollectionFlags(Column& col) {
  const oceanWireShape shape = oceanCollectionShape(col.Type);
  col.OceanCollectionText = shape.hasText();
  col.OceanCollectionFloat = shape.hasFloat();
}

Result<std::vector<Column>> oceanColumns(const Context& ctx, queryer& q, std::string_view schema,
                                         std::string_view table) {
  // The cells below are read by position, so a change to this select list must be matched there.
  // The ORDER BY keeps the columns in table order.
  ZARN_ASSIGN(auto rs, q.QueryContext(ctx,
                                      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT, "
                                      "EXTRA FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND "
                                      "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                                      {Arg(schema), Arg(table)}));
  std::vector<Column> columns;
  columns.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    Column col;
    col.Name = cellText(row, 0);
    col.Type = cellText(row, 1);
    col.Nullable = cellText(row, 2) == "YES";
    // A NULL here means the column has no default, and DefaultValue stays unset. An empty string
    // is a real default and becomes a pair of single quotes for text types.
    if (!cellNull(row, 3)) col.DefaultValue = mysqlDefault(col.Type, cellText(row, 3));
    col.Comment = cellText(row, 4);
    const std::string extra = cellText(row, 5);
    const std::string upperExtra = text::ToUpperASCII(extra);
    // Looks for the two full phrases, because MySQL 8 also writes DEFAULT_GENERATED in EXTRA for
    // columns that merely have an expression as default; a search for GENERATED alone would take
    // those for generated columns.
    col.Generated = upperExtra.find("VIRTUAL GENERATED") != std::string::npos ||
                    upperExtra.find("STORED GENERATED") != std::string::npos;
    if (text::ToLowerASCII(extra).find("auto_increment") != std::string::npos) col.Identity = "auto_increment";
    oceanCollectionFlags(col);
    columns.push_back(std::move(col));
  }
  // Runs once over the finished list, and its failure fails the whole column read.
  ZARN_TRY(enrichOceanChoices(ctx, q, schema, table, columns));
  return columns;
}

// Reads the columns through one query of eleven cells, then completes them with follow-up reads
// that take the whole list. The two engine branches must each add exactly two cells, generated and
// identity, or every later position shifts.
Result<std::vector<Column>> pgColumns(const Context& ctx, const dbTarget& target, queryer& q,
                                      std::string_view schema, std::string_view table) {
  std::string sql =
      "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
      "pg_catalog.pg_get_expr(d.adbin, d.adrelid), COALESCE(pg_catalog.col_description(c.oid, a.attnum), ''), ";
  // openGauss marks a generated column on its pg_attrdef row. Without a default there is no such
  // row, and COALESCE turns the NULL into false. Identity is a NULL of type text, which keeps the
  // cell in place.
  if (target.openGauss()) {
    sql += "COALESCE(d.adgencol = 's', false), CAST(NULL AS text), ";
  } else {
    // Going through to_jsonb makes a catalog column the server lacks read as NULL, where naming it
    // directly would fail the query. An identity of kind "a" (always) also counts as generated;
    // kind "d" (by default) does not.
    sql +=
        "COALESCE(length(to_jsonb(a)->>'attgenerated'), 0) > 0 OR COALESCE((to_jsonb(a)->>'attidentity') = 'a', "
        "false), CASE to_jsonb(a)->>'attidentity' WHEN 'a' THEN 'always' WHEN 'd' THEN 'by_default' END, ";
  }
  // The type oid is given only for enums, domains and composites outside the system schemas, and
  // is 0 otherwise. For an array it is the element's oid: a column of type mood[] yields the oid
  // of mood and true in the next cell. The element join also demands et.typarray = t.oid, so
  // oidvector, which has an element type but is not its array type, is not taken for an array. In
  // the marker CASE the first match wins. Numbers above 0 in attnum leave out system columns.
  sql +=
      "CASE WHEN COALESCE(et.typtype, t.typtype) IN ('e','d','c') AND tn.nspname NOT IN "
      "('pg_catalog','sys','sys_catalog','information_schema','pg_toast') THEN COALESCE(et.oid, t.oid) ELSE 0 END, "
      "et.oid IS NOT NULL, "
      "CASE "
      "WHEN tn.nspname = 'pg_catalog' AND COALESCE(et.typname, t.typname) = 'oidvector' THEN 'oidvector' "
      "WHEN tn.nspname = 'pg_catalog' AND COALESCE(et.typname, t.typname) IN ('vector','sparsevec') THEN 'pg-vector' "
      "WHEN tn.nspname = 'pg_catalog' AND et.typname = 'oid' THEN 'oid-array' "
      "WHEN tn.nspname = 'pg_catalog' AND et.typname IN ('associative_array','nestedtable','varray') "
      "THEN 'pg_catalog' "
      "WHEN tn.nspname = 'pg_catalog' AND COALESCE(et.typname, t.typname) IN ('regclass','regtype','regconfig',"
      "'regdictionary','regproc','regprocedure','regoper','regoperator','regrole','aclitem') THEN 'pg-ref' "
      "WHEN tn.nspname = 'pg_catalog' AND t.typname IN ('byteawithoutordercol','byteawithoutorderwithequalcol') "
      "THEN 'pg-protected-scalar' "
      "WHEN tn.nspname IN ('pg_catalog','sys') AND COALESCE(et.typname, t.typname) IN ('json','bit') "
      "THEN CAST(tn.nspname AS text) "
      "END, "
      "CASE WHEN tn.nspname = 'pg_catalog' AND COALESCE(et.typname, t.typname) IN ('bfile','cid','oid','oidvector',"
      "'oidvector_extend','refcursor','tid','txid_snapshot','xid','xid32') AND a.atttypmod = -1 "
      "THEN 'pg_catalog.' || CAST(t.typname AS text) END "
      "FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
      "LEFT JOIN pg_catalog.pg_type et ON t.typcategory = 'A' AND et.oid = t.typelem AND et.typarray = t.oid "
      "JOIN pg_catalog.pg_namespace tn ON tn.oid = COALESCE(et.typnamespace, t.typnamespace) "
      "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      "WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY a.attnum";
  ZARN_ASSIGN(auto rs, q.QueryContext(ctx, sql, {Arg(schema), Arg(table)}));
  std::vector<Column> columns;
  std::vector<pgTypeCandidate> candidates;
  columns.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    Column col;
    col.Name = cellText(row, 0);
    col.Nullable = cellBool(row, 2);
    // Cell 3 stays optional so that a column without a default differs from one whose default is
    // empty text.
    col.DefaultValue = cellOpt(row, 3);
    col.Comment = cellText(row, 4);
    col.Generated = cellBool(row, 5);
    col.Identity = cellText(row, 6);
    const bool isArray = cellBool(row, 8);
    const auto candidate = text::ParseInt64(cellText(row, 7));
    // columns.size() is the position this column is about to take, so the candidate must be
    // recorded before the push_back below: the third column gets 2. An oid of 0 or text that does
    // not parse adds no candidate.
    if (candidate && *candidate > 0) candidates.push_back({columns.size(), *candidate, isArray});
    col.Type = qualifyPGType(target.engine, cellText(row, 1), cellOpt(row, 9), isArray);
    col.PGLocalType = cellText(row, 10);
    columns.push_back(std::move(col));
  }
  // Candidates refer to columns by position, so the list must not be reordered or shortened before
  // this call. Tables with built-in types only skip it.
  if (!candidates.empty()) ZARN_TRY(readPGTypeDependencies(ctx, q, target.engine, columns, candidates));
  ZARN_TRY(readPGProtectedStorage(ctx, target, q, schema, table, columns));
  // Done for KingbaseES only; like the reads before it, an error here fails the table rather than
  // leaving a column half described.
  if (target.kingbase()) ZARN_TRY(readKingbaseOwnedSequences(ctx, target, q, schema, table, columns));
  return columns;
}

// Consecutive rows of (name, ...) build one item per name, in the order met.
Result<std::vector<DbIndex>> indexes(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema,
                                     std::string_view table) {
  Result<ResultSet> rs;
  if (target.ocean()) {
    // The last cell marks an index that does not cover whole column values, through a prefix
    // length, or that is not a BTREE. NON_UNIQUE = 0 turns the server's flag round into "is
    // unique".
    rs = q.QueryContext(ctx,
                        "SELECT INDEX_NAME, NON_UNIQUE = 0, INDEX_NAME = 'PRIMARY', COLUMN_NAME, "
                        "(SUB_PART IS NOT NULL OR INDEX_TYPE <> 'BTREE') FROM information_schema.STATISTICS "
                        "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                        {Arg(schema), Arg(table)});
  } else {
    // One row per key position. An expression key has attnum 0 in indkey, so the LEFT JOIN returns
    // a NULL name for it instead of losing the row. The last cell is true for whatever a plain
    // column list cannot express: a predicate, expressions, an invalid index, another access
    // method, INCLUDE columns or NULLS NOT DISTINCT.
    rs = q.QueryContext(
        ctx,
        "SELECT ic.relname, i.indisunique, i.indisprimary, a.attname, "
        "(i.indpred IS NOT NULL OR i.indexprs IS NOT NULL OR NOT i.indisvalid OR am.amname <> 'btree' "
        "OR pg_catalog.strpos(pg_catalog.upper(pg_catalog.pg_get_indexdef(i.indexrelid)), ' INCLUDE ') > 0 "
        "OR pg_catalog.strpos(pg_catalog.upper(pg_catalog.pg_get_indexdef(i.indexrelid)), 'NULLS NOT DISTINCT') > 0) "
        "FROM pg_catalog.pg_index i "
        "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
        "JOIN pg_catalog.pg_am am ON am.oid = ic.relam "
        "JOIN LATERAL generate_subscripts(i.indkey, 1) k(pos) ON true "
        "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[k.pos] AND a.attnum > 0 "
        "WHERE n.nspname = $1 AND c.relname = $2 "
        "ORDER BY ic.relname, k.pos",
        {Arg(schema), Arg(table)});
  }
  if (!rs) return Fail(rs.error());
  std::vector<DbIndex> out;
  for (const auto& row : rs->rows) {
    const std::string name = cellText(row, 0);
    // Comparing with the last item only is enough because the query orders by index name first; an
    // index on (a, b) arrives as two adjacent rows and becomes one item. Without that order it
    // would split into several.
    if (out.empty() || out.back().Name != name) {
      DbIndex idx;
      idx.Name = name;
      // Columns is optional, so it is created here before names are pushed. An index made of
      // expressions alone thus ends with an empty list, not an absent one.
      idx.Columns.emplace();
      idx.Unique = cellBool(row, 1);
      idx.Primary = cellBool(row, 2);
      out.push_back(std::move(idx));
    }
    DbIndex& idx = out.back();
    // Partial covers every case the query flags, not just a WHERE predicate, and one row is enough
    // to set it for the whole index. An index on (lower(name), id) ends with Columns holding id
    // alone and Partial true, so Columns is the full key only when Partial is false.
    if (cellBool(row, 4) || cellNull(row, 3)) idx.Partial = true;
    if (!cellNull(row, 3)) idx.Columns->push_back(cellText(row, 3));
  }
  return out;
}

Result<std::vector<ForeignKey>> foreignKeys(const Context& ctx, const dbTarget& target, queryer& q,
                                            std::string_view schema, std::string_view table) {
  Result<ResultSet> rs;
  if (target.ocean()) {
    // KEY_COLUMN_USAGE lists primary and unique keys too; only foreign keys have a referenced
    // table, so the IS NOT NULL test picks them out.
    rs = q.QueryContext(ctx,
                        "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, REFERENCED_TABLE_NAME, "
                        "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? "
                        "AND TABLE_NAME = ? AND REFERENCED_TABLE_NAME IS NOT NULL "
                        "ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION",
                        {Arg(schema), Arg(table)});
  } else {
    // conkey and confkey are parallel arrays, and joining both at the same k.pos keeps the pairs
    // together: a key (a, b) to (x, y) yields the rows a, x and b, y.
    rs = q.QueryContext(ctx,
                        "SELECT con.conname, a.attname, rn.nspname, rc.relname, ra.attname "
                        "FROM pg_catalog.pg_constraint con "
                        "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid "
                        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                        "JOIN pg_catalog.pg_class rc ON rc.oid = con.confrelid "
                        "JOIN pg_catalog.pg_namespace rn ON rn.oid = rc.relnamespace "
                        "JOIN LATERAL generate_subscripts(con.conkey, 1) k(pos) ON true "
                        "JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[k.pos] "
                        "JOIN pg_catalog.pg_attribute ra ON ra.attrelid = con.confrelid "
                        "AND ra.attnum = con.confkey[k.pos] "
                        "WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2 "
                        "ORDER BY con.conname, k.pos",
                        {Arg(schema), Arg(table)});
  }
  if (!rs) return Fail(rs.error());
  std::vector<ForeignKey> out;
  for (const auto& row : rs->rows) {
    const std::string name = cellText(row, 0);
    // Relies on the order by constraint name, as in indexes(). The referenced schema and table are
    // the same on each row of one constraint, so the first row supplies them.
    if (out.empty() || out.back().Name != name) {
      ForeignKey fk;
      fk.Name = name;
      fk.Columns.emplace();
      fk.ReferencedColumns.emplace();
      fk.ReferencedSchema = cellText(row, 2);
      fk.ReferencedTable = cellText(row, 3);
      out.push_back(std::move(fk));
    }
    // Both lists grow together, so position i in one refers to position i in the other.
    out.back().Columns->push_back(cellText(row, 1));
    out.back().ReferencedColumns->push_back(cellText(row, 4));
  }
  return out;
}

// Returns the query text the server holds for the view, without a CREATE VIEW around it. A view
// that is gone by now gives the NoRows error.
Result<std::string> viewDefinition(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema,
                                   std::string_view table) {
  Result<Record> rec;
  if (target.ocean()) {
    rec = q.QueryRowContext(ctx,
                            "SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? AND "
                            "TABLE_NAME = ?",
                            {Arg(schema), Arg(table)});
  } else {
    rec = q.QueryRowContext(ctx,
                            "SELECT pg_catalog.pg_get_viewdef(c.oid, true) " + std::string(kPGRelationsFrom) +
                                " AND c.relname = $2",
                            {Arg(schema), Arg(table)});
  }
  if (!rec) return Fail(rec.error());
  return cellText(rec->cells, 0);
}

}  // namespace

// On OceanBase an empty schema falls back to the target's database; elsewhere the name is left
// unqualified and the server's search path decides.
std::string dbTarget::qualified(std::string_view schema, std::string_view name) const {
  std::string_view s = schema;
  if (s.empty() && ocean()) s = database;
  if (s.empty()) return quote(name);
  return quote(s) + "." + quote(name);
}

// information_schema returns a default as bare text, and this turns it back into SQL. For a text
// type, it's becomes 'it''s'; a number such as 0 and types not listed here pass through unchanged.
std::string mysqlDefault(std::string_view type, std::string_view value) {
  const std::string base = upperBase(type);
  auto quoted = [](std::string_view v, bool backslashes) {
    std::string out = "'";
    for (char ch : v) {
      // Backslashes are doubled for text types because MySQL reads them as escapes inside a
      // literal by default; a\b would otherwise lose its backslash.
      if (backslashes && ch == '\\') out += '\\';
      if (ch == '\'') out += '\'';
      out += ch;
    }
    return out + "'";
  };
  if (base == "CHAR" || base == "VARCHAR" || base == "TINYTEXT" || base == "TEXT" || base == "MEDIUMTEXT" ||
      base == "LONGTEXT" || base == "ENUM" || base == "SET") {
    return quoted(value, true);
  }
  if (base == "DATE" || base == "TIME" || base == "DATETIME" || base == "TIMESTAMP") {
    const std::string upper = text::ToUpperASCII(value);
    // CURRENT_TIMESTAMP, with or without a precision as in CURRENT_TIMESTAMP(6), is an expression
    // and must stay unquoted. A fixed value such as 12:00:00 is quoted.
    if (upper == "CURRENT_TIMESTAMP" || upper.starts_with("CURRENT_TIMESTAMP(")) return std::string(value);
    return quoted(value, false);
  }
  return std::string(value);
}

// Adds the schema that format_type leaves out, guided by the marker from the pgColumns query. A
// type without a marker, or with a dot already in it, is returned unchanged, which avoids a second
// prefix.
std::string qualifyPGType(std::string_view engine, std::string_view formatted, const std::optional<std::string>& marker,
                          bool is_array) {
  std::string type(formatted);
  if (!marker || type.find('.') != std::string::npos) return type;
  const std::string& m = *marker;
  // Replaces the three letters of bit and keeps the rest, so bit(8) becomes pg_catalog."bit"(8).
  // The quotes make the parser read a type name, not the SQL keyword. Callers first check that the
  // text starts with bit.
  auto quotedBit = [&]() { return "pg_catalog.\"bit\"" + type.substr(3); };
  const auto kind = domain::parseEngine(engine);
  // Holds for both engines, so it comes before the split: regclass becomes pg_catalog.regclass.
  if (m == "pg-ref" || m == "pg-protected-scalar") return "pg_catalog." + type;
  if (kind == domain::Engine::KingbaseES) {
    if (m == "pg-vector") return type;
    if (m == "oidvector") return is_array ? "pg_catalog.oidvector[]" : "pg_catalog.oidvector";
    if (m == "oid-array") return "pg_catalog." + type;
    if (m == "pg_catalog" && type.starts_with("bit")) return quotedBit();
    // What is left here has a schema name as its marker, so the marker itself is the prefix: json
    // marked sys becomes sys.json. The symbolic markers must all be handled above this line.
    return m + "." + type;
  }
  if (kind == domain::Engine::openGauss) {
    // The same marker gives different results: vector(3) becomes pg_catalog.vector(3) here and
    // stays vector(3) on KingbaseES. Other markers, such as the one for oidvector, fall through
    // and leave the type as it is.
    if (m == "pg-vector") return "pg_catalog." + type;
    if (m == "pg_catalog" && type.starts_with("bit")) return quotedBit();
  }
  return type;
}

Result<std::vector<std::string>> oneColumn(const Context& ctx, queryer& q, std::string_view sql) {
  ZARN_ASSIGN(auto rs, q.QueryContext(ctx, sql));
  std::vector<std::string> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) out.push_back(cellText(row, 0));
  return out;
}

// Settles which schema a read is about. OceanBase accepts only the connection's own database,
// compared exactly and with case, so a caller cannot read another one by naming it; elsewhere a
// given schema is taken as it is.
Result<std::string> scopedSchema(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema) {
  if (hasNul(schema)) return Fail("Schema 名称无效。", ErrorKind::Invalid);
  if (target.ocean()) {
    if (target.database.empty()) return Fail("请选择数据库。", ErrorKind::Invalid);
    if (!schema.empty() && schema != target.database) {
      return Fail("请求的数据库与已选择的连接范围不一致。", ErrorKind::Invalid);
    }
    return target.database;
  }
  if (!schema.empty()) return std::string(schema);
  // current_schema() is NULL when no schema on the search path exists, which is reported as an
  // invalid request and not as an empty name.
  ZARN_ASSIGN(auto rec, q.QueryRowContext(ctx, "SELECT current_schema()"));
  if (cellNull(rec.cells, 0)) return Fail("当前连接没有可用 Schema。", ErrorKind::Invalid);
  return cellText(rec.cells, 0);
}

// Reads one table in steps that are separate queries, so only a suitable transaction passed as q
// gives them a common view of the data. An error in a step fails the whole read; no partly filled
// table is returned.
Result<DbTable> readTable(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema,
                          std::string_view table) {
  if (table.empty() || hasNul(table)) return Fail("表名称不能为空或包含空字符。", ErrorKind::Invalid);
  // The queries below use this settled name, so they all look at the same schema even when the
  // caller gave none.
  ZARN_ASSIGN(const std::string scoped, scopedSchema(ctx, target, q, schema));

  Result<Record> rel;
  if (target.ocean()) {
    rel = q.QueryRowContext(ctx,
                            "SELECT TABLE_NAME, TABLE_TYPE, COALESCE(TABLE_COMMENT, '') FROM information_schema.TABLES "
                            "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                            {Arg(scoped), Arg(table)});
  } else {
    rel = q.QueryRowContext(ctx,
                            "SELECT c.relname, c.relkind, "
                            "COALESCE(pg_catalog.obj_description(c.oid,'pg_class'),'') " +
                                std::string(kPGRelationsFrom) + " AND c.relname = $2",
                            {Arg(scoped), Arg(table)});
  }
  if (!rel) {
    // Only a missing row is worded as a missing table; other errors pass on unchanged, so a lost
    // connection is not reported as an absent table.
    if (rel.error().kind() == ErrorKind::NoRows) {
      return Fail(rel.error().Wrap("表 " + scoped + "." + std::string(table) + " 不存在: "));
    }
    return Fail(rel.error());
  }
  DbTable out = domain::NewDbTable(cellText(rel->cells, 0), tableKind(target, cellText(rel->cells, 1)),
                                   cellText(rel->cells, 2));

  auto cols = target.ocean() ? oceanColumns(ctx, q, scoped, table) : pgColumns(ctx, target, q, scoped, table);
  if (!cols) return Fail(cols.error().Wrap("读取字段失败: "));
  out.Columns = std::move(*cols);

  // Covers materialized views too. Indexes and foreign keys are not read for them and stay as
  // NewDbTable made them.
  if (out.Kind == "view") {
    ZARN_ASSIGN(out.Definition, viewDefinition(ctx, target, q, scoped, table));
    return out;
  }

  auto idx = indexes(ctx, target, q, scoped, table);
  if (!idx) return Fail(idx.error().Wrap("读取索引失败: "));
  out.Indexes = std::move(*idx);

  // Copies the primary key from the index list onto the columns, so it must follow both reads.
  // With a key on (a, b), those two columns get true and the others false. Names are compared
  // exactly.
  for (const auto& index : *out.Indexes) {
    if (!index.Primary) continue;
    const auto& keyColumns = domain::Items(index.Columns);
    for (auto& col : *out.Columns) {
      col.PrimaryKey = false;
      for (const auto& k : keyColumns) {
        if (k == col.Name) col.PrimaryKey = true;
      }
      // Sparse vectors are read exactly by primary key, so they need one.
      if (target.ocean() && !keyColumns.empty() && oceanSparseType(col.Type)) col.OceanCollectionFloat = true;
    }
    // A table has at most one primary key, so the remaining indexes need no look.
    break;
  }

  auto fks = foreignKeys(ctx, target, q, scoped, table);
  if (!fks) return Fail(fks.error().Wrap("读取外键失败: "));
  out.ForeignKeys = std::move(*fks);
  return out;
}

// Searches from the referenced side, so a key by which the table refers to itself counts as well.
// One row settles the answer, hence LIMIT 1.
Result<bool> hasIncomingForeignKey(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema,
                                   std::string_view table) {
  ZARN_ASSIGN(const std::string scoped, scopedSchema(ctx, target, q, schema));
  Result<Record> rec;
  if (target.ocean()) {
    rec = q.QueryRowContext(ctx,
                            "SELECT 1 FROM information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_SCHEMA = ? AND "
                            "REFERENCED_TABLE_NAME = ? LIMIT 1",
                            {Arg(scoped), Arg(table)});
  } else {
    rec = q.QueryRowContext(ctx,
                            "SELECT 1 FROM pg_catalog.pg_constraint con "
                            "JOIN pg_catalog.pg_class c ON c.oid = con.confrelid "
                            "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                            "WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2 LIMIT 1",
                            {Arg(scoped), Arg(table)});
  }
  if (!rec) {
    // No row is the answer "no" here; any other error must reach the caller, or a failed query
    // would look like a table nobody refers to.
    if (rec.error().kind() == ErrorKind::NoRows) return false;
    return Fail(rec.error());
  }
  return true;
}

Result<std::vector<std::string>> Databases(const Context& ctx, Adapter& adapter) {
  if (dbTarget::Of(adapter).ocean()) return oneColumn(ctx, adapter, "SHOW DATABASES");
  // Leaves out templates, databases that refuse connections and those the current user may not
  // connect to.
  return oneColumn(ctx, adapter,
                   "SELECT datname FROM pg_catalog.pg_database WHERE datallowconn AND NOT datistemplate AND "
                   "has_database_privilege(datname, 'CONNECT') ORDER BY datname");
}

// On OceanBase the schema is the database itself, so the list holds that one name, or nothing when
// the adapter has no database.
Result<std::vector<std::string>> Schemas(const Context& ctx, Adapter& adapter) {
  if (dbTarget::Of(adapter).ocean()) {
    if (adapter.database().empty()) return std::vector<std::string>{};
    return std::vector<std::string>{adapter.database()};
  }
  // The prefix test drops names such as pg_toast and temporary schemas. It compares with substr
  // because an underscore in a LIKE pattern matches any character.
  return oneColumn(ctx, adapter,
                   "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
                   "('information_schema', 'pg_catalog') AND substr(schema_name, 1, 3) <> 'pg_' ORDER BY schema_name");
}

// Fills in only name, kind and comment from a single query; columns, indexes and keys come from
// Table.
Result<std::vector<DbTable>> Tables(const Context& ctx, Adapter& adapter, std::string_view schema) {
  const dbTarget target = dbTarget::Of(adapter);
  ZARN_ASSIGN(const std::string scoped, scopedSchema(ctx, target, adapter, schema));
  Result<ResultSet> rs;
  if (target.ocean()) {
    rs = adapter.QueryContext(ctx,
                              "SELECT TABLE_NAME, TABLE_TYPE, COALESCE(TABLE_COMMENT, '') FROM "
                              "information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME",
                              {Arg(scoped)});
  } else {
    rs =
        adapter.QueryContext(ctx,
                             "SELECT c.relname, c.relkind, COALESCE(pg_catalog.obj_description(c.oid,'pg_class'),'') " +
                                 std::string(kPGRelationsFrom) + " ORDER BY c.relname",
                             {Arg(scoped)});
  }
  if (!rs) return Fail(rs.error());
  std::vector<DbTable> out;
  out.reserve(rs->rows.size());
  for (const auto& row : rs->rows) {
    out.push_back(domain::NewDbTable(cellText(row, 0), tableKind(target, cellText(row, 1)), cellText(row, 2)));
  }
  return out;
}

Result<DbTable> Table(const Context& ctx, Adapter& adapter, std::string_view schema, std::string_view table) {
  return readTable(ctx, dbTarget::Of(adapter), adapter, schema, table);
}

// Reads over the transaction's connection, so it sees changes not yet committed there. The adapter
// supplies only the engine and database, which a Tx does not expose.
Result<DbTable> TxTable(const Context& ctx, Adapter& adapter, Tx& tx, std::string_view schema, std::string_view table) {
  return readTable(ctx, dbTarget::Of(adapter), tx, schema, table);
}

Result<bool> HasIncomingForeignKey(const Context& ctx, Adapter& adapter, Tx* tx, std::string_view schema,
                                   std::string_view table) {
  // A null tx means reading on the pool. Tx and Adapter are sibling classes, so both are cast to
  // their common base to give the conditional one type.
  queryer& q = tx != nullptr ? static_cast<queryer&>(*tx) : static_cast<queryer&>(adapter);
  return hasIncomingForeignKey(ctx, dbTarget::Of(adapter), q, schema, table);
}

}  // namespace zarn::database
