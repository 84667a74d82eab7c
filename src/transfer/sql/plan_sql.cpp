/*
 * Turns column and index definitions into SQL text for a target engine, and returns nothing or an
 * issue sentence for what it will not write automatically. columnSQL is the main path: it gets the
 * type from safeTypeSQL and the default from safeDefault, then joins them with the nullability
 * rules. safeTypeSQL tries engine-specific spellings in a fixed order and leaves the rest to
 * genericTypeSQL, which accepts only listed names. The lookup tables are shared and are only read
 * once built.
 */
#include <array>
#include <string>
#include <unordered_set>

#include <re2/re2.h>

#include "base/text.h"
#include "domain/identifier.h"
#include "domain/pg_catalog_reference.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/ocean_choice.h"
#include "transfer/types/ocean_collection.h"
#include "transfer/types/opengauss_native.h"
#include "transfer/types/opengauss_sparse.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/pg_interval.h"
#include "transfer/types/pg_manual_fields.h"
#include "transfer/types/pg_type_dependencies.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {

namespace {

struct sqlTables {
  // Names accepted on every engine. Lookups use the upper-case output of canonicalTypeName, so
  // entries must be in that form; a type missing from the lists that apply to its engine is
  // refused, not passed through.
  std::unordered_set<std::string_view> portable{
      "BOOLEAN", "SMALLINT", "INTEGER", "BIGINT", "NUMERIC", "DECIMAL",   "REAL",    "FLOAT", "DOUBLE PRECISION",
      "CHAR",    "VARCHAR",  "TEXT",    "DATE",   "TIME",    "TIMESTAMP", "BIT",     "JSON",  "POINT",
      "POLYGON", "LINESTRING",
  };
  std::unordered_set<std::string_view> mysqlFamily{
      "TINYINT",  "MEDIUMINT",  "DOUBLE",     "DATETIME",      "YEAR",       "BINARY",          "VARBINARY",
      "TINYBLOB", "BLOB",       "MEDIUMBLOB", "LONGBLOB",      "TINYTEXT",   "MEDIUMTEXT",      "LONGTEXT",
      "GEOMETRY", "MULTIPOINT", "MULTIPOLYGON", "MULTILINESTRING", "GEOMETRYCOLLECTION", "STRING",
      "ROARINGBITMAP",
  };
  std::unordered_set<std::string_view> pgFamily{
      "BYTEA",     "JSONB",     "UUID",    "XML",       "MONEY",    "INTERVAL",  "TIMESTAMPTZ", "TIMETZ",
      "BIT VARYING", "CIDR",    "INET",    "MACADDR",   "MACADDR8", "LINE",      "LSEG",        "BOX",
      "PATH",      "CIRCLE",    "TSVECTOR", "TSQUERY",  "OID",      "INT4RANGE", "INT8RANGE",   "NUMRANGE",
      "DATERANGE", "TSRANGE",   "TSTZRANGE", "TINYINT", "BLOB",     "CLOB",      "NVARCHAR2",
  };
  // One or two unsigned numbers of at most nine digits, without spaces: "26,8" matches, "26, 8"
  // and "-1" do not.
  RE2 parameters{R"(^\d{1,9}(?:,\d{1,9})?$)"};
  RE2 clockKeyword{R"((?i)^(CURRENT_TIMESTAMP|CURRENT_TIME)(?:\(([0-6])\))?$)"};
  // Inside the literal a quote must be doubled and a backslash is refused, because whether a
  // backslash escapes depends on the server's mode. 'it''s' matches.
  RE2 quoted{R"(^'(?:[^'\\]|'')*'$)"};
  RE2 number{R"((?i)^([+-]?)(?:(\d+)(?:\.(\d*))?|\.(\d+))(?:e([+-]?\d+))?$)"};
};

const sqlTables& tables() {
  // A function-local static is built on first use, so the tables also work when another static
  // initialiser calls in before startupTables is set.
  static const sqlTables t;
  return t;
}
// Built before any caller runs, so that the lookups are read-only afterwards.
[[maybe_unused]] const sqlTables& startupTables = tables();

std::string brackets(int dimensions) {
  std::string out;
  for (int i = 0; i < dimensions; ++i) out += "[]";
  return out;
}

bool integerTypeName(std::string_view name) {
  return name == "TINYINT" || name == "SMALLINT" || name == "MEDIUMINT" || name == "INTEGER" || name == "BIGINT";
}

std::optional<std::string> genericTypeSQL(typeParts parts, Engine engine) {
  const auto& t = tables();
  const bool ocean = engine == Engine::OceanBase;
  std::string name = canonicalTypeName(parts.name);
  if (ocean && name == "NUMERIC") name = "DECIMAL";

  // OceanBase requires a length for VARCHAR, so a bare one cannot be written.
  if (ocean && name == "VARCHAR" && parts.parameters.empty()) return std::nullopt;
  const bool known = t.portable.contains(name) || (ocean && t.mysqlFamily.contains(name)) ||
                     (domain::pgFamily(engine) && t.pgFamily.contains(name)) ||
                     (engine == Engine::KingbaseES && name == "NCLOB") ||
                     (engine == Engine::openGauss && (name == "SMALLDATETIME" || name == "RAW"));
  if (!known) return std::nullopt;
  // Arrays are refused for OceanBase here because safeTypeSQL has already tried the declaration as
  // a collection; the other engines may have up to six dimensions.
  if (parts.dimensions > 6 || (ocean && parts.dimensions > 0)) return std::nullopt;
  if (!parts.parameters.empty() && !RE2::FullMatch(parts.parameters, t.parameters)) return std::nullopt;
  if (!parts.lengthUnit.empty() && !(domain::pgFamily(engine) && (name == "CHAR" || name == "VARCHAR")))
    return std::nullopt;
  // Catches a length made only of zeros, such as "0" or "00", which the parameter pattern lets
  // through.
  if (engine == Engine::openGauss && (name == "CHAR" || name == "VARCHAR") && !parts.parameters.empty() &&
      parts.parameters.find_first_not_of('0') == std::string::npos)
    return std::nullopt;

  if (!parts.suffix.empty()) {
    bool ok = false;
    if (ocean && (parts.suffix == "UNSIGNED" || parts.suffix == "UNSIGNED ZEROFILL"))
      ok = integerTypeName(name) || name == "DECIMAL" || name == "DOUBLE PRECISION" || name == "REAL" ||
           name == "FLOAT";
    else if (domain::pgFamily(engine) && (parts.suffix == "WITH TIME ZONE" || parts.suffix == "WITHOUT TIME ZONE"))
      ok = name == "TIME" || name == "TIMESTAMP";
    if (!ok) return std::nullopt;
  }

  // Renaming comes after the checks because they use canonical names: DOUBLE PRECISION UNSIGNED
  // passes the suffix test and is then written as DOUBLE UNSIGNED, while DOUBLE is not in that
  // test. For openGauss the qualified date matters, since a bare DATE in its A mode also holds a
  // time of day.
  if (ocean && name == "DOUBLE PRECISION") name = "DOUBLE";
  else if (ocean && name == "REAL") name = "FLOAT";
  else if (engine == Engine::KingbaseES && name == "REAL" && parts.parameters.empty()) name = "FLOAT(24)";
  else if (engine == Engine::openGauss && name == "DATE" && parts.parameters.empty()) name = "pg_catalog.date";

  // Parameters go before the suffix and brackets come last, as in TIME(4) WITH TIME ZONE[].
  std::string out = name + typeParametersSQL(parts);
  if (!parts.suffix.empty()) out += " " + parts.suffix;
  return out + brackets(parts.dimensions);
}

}  // namespace

std::string qualify(std::string_view name, const domain::PlanConfig& cfg) {
  // The quoting of a configuration that names no engine is the double quote.
  return domain::quoteIdentifier(cfg.TargetEngine, cfg.TargetSchema) + "." +
         domain::quoteIdentifier(cfg.TargetEngine, name);
}

std::string quoteLiteral(std::string_view value, Engine engine) {
  const bool backslash = value.find('\\') != std::string_view::npos;
  // Hex digits contain no backslash, so the literal reads the same whether or not the server
  // treats backslashes as escapes.
  if (backslash && engine == Engine::OceanBase) return "CONVERT(X'" + text::HexEncode(value) + "' USING utf8mb4)";
  // Copied in runs between the characters that are doubled: previews quote every text cell.
  const auto nextSpecial = [&](size_t from) {
    return backslash ? value.find_first_of("'\\", from) : value.find('\'', from);
  };
  std::string out;
  out.reserve(value.size() + 4);
  out.append(backslash ? "E'" : "'");
  size_t from = 0;
  for (size_t at = nextSpecial(0); at != std::string_view::npos; at = nextSpecial(from)) {
    // Each run is copied up to and including the special character, which is then appended once
    // more. So it's becomes 'it''s', and a\b becomes E'a\\b'.
    out.append(value.substr(from, at + 1 - from));
    out.push_back(value[at]);
    from = at + 1;
  }
  out.append(value.substr(from));
  out.push_back('\'');
  return out;
}

std::optional<std::string> safeTypeSQL(std::string_view declaration, Engine engine) {
  const bool ocean = engine == Engine::OceanBase;
  if (ocean) {
    if (auto collection = parseOceanCollection(declaration)) return collection->declaration();
  }
  typeParts parts = parseType(declaration);
  const std::string dims = brackets(parts.dimensions);
  // Does not look at dimensions, which is why the branches below test their limit separately.
  const bool bare = parts.parameters.empty() && parts.suffix.empty();

  if (std::string kind = domain::PGCatalogReferenceKind(parts.name); !kind.empty()) {
    if (ocean || (kind == "regrole" && engine == Engine::openGauss)) return std::nullopt;
    if (pgCatalogReferenceType(parts).empty()) return std::nullopt;
    return "pg_catalog." + text::ToLowerASCII(kind) + dims;
  }

  if (engine == Engine::openGauss) {
    if (openGaussDenseVector(parts)) return "pg_catalog.vector" + typeParametersSQL(parts);
    // An array of vectors is judged by its element: the dimensions are cleared on a copy for the
    // test and put back in the output.
    if (parts.dimensions >= 1 && parts.dimensions <= 6) {
      typeParts element = parts;
      element.dimensions = 0;
      if (openGaussDenseVector(element)) return "pg_catalog.vector" + typeParametersSQL(parts) + dims;
    }
    if (openGaussSparseType(parts)) return "pg_catalog.sparsevec" + typeParametersSQL(parts) + dims;
  }

  if (!ocean) {
    if (canonicalTypeName(parts.name) == "INT16") {
      if (bare && parts.dimensions <= 6) return "pg_catalog.int16" + dims;
      return std::nullopt;
    }
    if (parts.name == "PG_CATALOG.DATE" && bare && parts.dimensions <= 6) return "pg_catalog.date" + dims;
    // An unquoted BIT without a length means one bit, so it is written with (1). The quoted or
    // schema-qualified name implies no length and is written without one, so that the length is
    // not narrowed. BIT(8) keeps its 8 in either form.
    if (parts.name == "PG_CATALOG.\"BIT\"" || parts.name == "PG_CATALOG.BIT" || parts.name == "\"BIT\"" ||
        parts.name == "BIT") {
      if (!parts.suffix.empty() || !parts.lengthUnit.empty() || parts.dimensions > 6) return std::nullopt;
      std::string length = parts.parameters;
      if (!length.empty()) {
        if (length.size() > 9) return std::nullopt;
        for (char c : length)
          if (c < '0' || c > '9') return std::nullopt;
      } else if (parts.name == "BIT") {
        length = "1";
      }
      return "pg_catalog.\"bit\"" + (length.empty() ? std::string() : "(" + length + ")") + dims;
    }
    if (pgIntervalName(parts.name)) return pgIntervalTypeSQL(parts);
  }

  // The quoted "char" is a single-byte catalog type distinct from CHAR, so the quotes must survive
  // into the output.
  if (domain::pgFamily(engine) && (parts.name == "PG_CATALOG.\"CHAR\"" || parts.name == "\"CHAR\"")) {
    if (bare && parts.dimensions <= 6) return "pg_catalog.\"char\"" + dims;
    return std::nullopt;
  }

  if (!ocean) {
    if (parts.name == "GTSVECTOR" && parts.dimensions >= 1 && parts.dimensions <= 6 && bare)
      return "pg_catalog.gtsvector" + dims;
    // The later tests compare unqualified names, so the schema is dropped from these few. Only
    // parts changes; pgProtectedScalarType still reads the full declaration.
    if (parts.name == "PG_CATALOG.HLL" || parts.name == "PG_CATALOG.\"TDIGESTDATA\"" ||
        parts.name == "PG_CATALOG.BYTEAWITHOUTORDERCOL" || parts.name == "PG_CATALOG.BYTEAWITHOUTORDERWITHEQUALCOL")
      parts.name.erase(0, std::string_view("PG_CATALOG.").size());
  }

  if (domain::pgFamily(engine) && pgProtectedScalarType(declaration))
    return "pg_catalog." + text::ToLowerASCII(parts.name);

  if (engine == Engine::openGauss && openGaussNativeText(parts.name)) return openGaussNativeTypeSQL(parts);
  {
    const std::string& n = parts.name;
    const bool eitherPG = n == "BYTEAWITHOUTORDERCOL" || n == "BYTEAWITHOUTORDERWITHEQUALCOL";
    if ((engine == Engine::openGauss && (n == "\"TDIGESTDATA\"" || eitherPG)) ||
        (engine == Engine::KingbaseES && (kingbaseCollectionArray(n) || eitherPG)))
      return openGaussNativeTypeSQL(parts);
  }

  if (engine == Engine::KingbaseES) {
    // The result has three outcomes: not handled continues below, handled with text is the answer,
    // and handled without text is a refusal. Testing the text alone would let a refused type reach
    // genericTypeSQL.
    kingbaseTypeSpelling spelling = kingbaseCatalogTypeSQL(parts);
    if (spelling.handled) {
      if (spelling.text.empty()) return std::nullopt;
      return spelling.text;
    }
    // JSON is in the portable table, so without this line genericTypeSQL would write it for
    // KingbaseES.
    if (parts.name == "JSON" || parts.name == "PG_CATALOG.JSON" || parts.name == "SYS.JSON") return std::nullopt;
  }

  // Written as bpchar because a bare CHAR would mean a length of one.
  if (!ocean && (parts.name == "BPCHAR" || parts.name == "PG_CATALOG.BPCHAR") && bare && parts.dimensions <= 6)
    return "pg_catalog.bpchar" + dims;

  return genericTypeSQL(std::move(parts), engine);
}

std::optional<std::string> safeDefault(const std::optional<std::string>& defaultValue, Engine engine,
                                       const domain::Column& column) {
  if (!defaultValue) return std::string();
  std::string_view value = text::TrimSpace(*defaultValue);
  // A default that is present but blank is refused, unlike an absent one, which yields an empty
  // string.
  if (value.empty() || value.find('\0') != std::string_view::npos) return std::nullopt;
  // The cast is dropped once its type proves writable on the target, so 'new'::text goes on as
  // 'new'. An unknown type refuses the whole default.
  if (auto cast = value.find("::"); cast != std::string_view::npos) {
    if (!safeTypeSQL(text::TrimSpace(value.substr(cast + 2)), engine)) return std::nullopt;
    value = text::TrimSpace(value.substr(0, cast));
  }

  const std::string upper = text::ToUpperASCII(value);
  if (upper == "NULL" || upper == "TRUE" || upper == "FALSE" || upper == "CURRENT_DATE") return upper;
  // Rewritten to the standard keyword, which does not depend on a function of that name.
  if (upper == "NOW()") return std::string("CURRENT_TIMESTAMP");

  const auto& t = tables();
  const re2::StringPiece piece(value.data(), value.size());
  re2::StringPiece keyword, precision;
  if (RE2::FullMatch(piece, t.clockKeyword, &keyword, &precision)) {
    std::string out = text::ToUpperASCII(std::string_view(keyword.data(), keyword.size()));
    if (!precision.empty()) out += "(" + std::string(precision.data(), precision.size()) + ")";
    return out;
  }
  if (RE2::FullMatch(piece, t.quoted)) {
    std::string inner;
    std::string_view body = value.substr(1, value.size() - 2);
    // Undoes the doubling so that quoteLiteral can apply the target's own quoting; without this,
    // each inner quote would be doubled twice.
    for (size_t i = 0; i < body.size(); ++i) {
      inner.push_back(body[i]);
      if (body[i] == '\'') ++i;  // the pattern guarantees the quote is doubled
    }
    return quoteLiteral(inner, engine);
  }
  if (RE2::FullMatch(piece, t.number)) {
    // Only numeric columns take a number: a boolean or text column would need the
    // server's casts, which differ between engines.
    const fieldType field = classify(column.Type, engine);
    const domain::WireValue wire = domain::WireValue::Text(std::string(value));
    // The value must also be accepted for the column's type, and it is returned as written, so
    // 1.50 keeps its trailing zero.
    if ((field.kind == fieldKind::integer || field.kind == fieldKind::decimal) && numericValue(wire, field).ok)
      return std::string(value);
    if (field.kind == fieldKind::floating && valueFor(wire, field).ok) return std::string(value);
  }
  return std::nullopt;
}

Result<std::string> columnSQL(Engine engine, const domain::Column& column) {
  const std::string& name = column.Name;
  if (!domain::validIdentifier(name)) return Fail("表中含无效字段名");
  if (column.PGType) return Fail(pgDependencyDDLFailure(column));

  const typeParts parsed = parseType(column.Type);
  if (engine == Engine::KingbaseES && parsed.name == "JSON")
    return Fail("字段 " + name + " 的金仓 JSON 缺少原生目录类型，请重新采集来源结构");
  // Needed because safeTypeSQL would accept a bare BIT and write it as one bit.
  if (engine == Engine::KingbaseES && parsed.name == "BIT")
    return Fail("字段 " + name + " 的金仓 BIT 缺少原生目录类型，请重新采集来源结构");

  std::optional<std::string> typeSQL;
  std::string_view choice = engine == Engine::OceanBase ? oceanChoiceKind(column.Type) : std::string_view();
  // The members of ENUM and SET come from the column's OceanChoices rather than its type text; a
  // null pointer is passed when there are none.
  if (choice == "ENUM" || choice == "SET")
    typeSQL = oceanChoiceSQL(choice, column.OceanChoices ? &*column.OceanChoices : nullptr);
  else
    typeSQL = safeTypeSQL(column.Type, engine);
  if (!typeSQL) {
    // A specific reason for the type, if one exists, takes precedence over the general request for
    // a manual check.
    if (std::string reason = pgManualFieldReason(column.Type, engine); !reason.empty())
      return Fail("字段 " + name + "（" + column.Type + "）" + reason);
    return Fail("字段 " + name + " 的目标类型 " + column.Type + " 需要手工核对");
  }

  if (column.Generated) return Fail("生成字段 " + name + " 需要手工处理");
  // Object identifiers are assigned per database, so a copied default could point at another
  // object. Only NULL is let through, and safeDefault alone would accept a quoted literal.
  if (!pgCatalogReferenceType(parsed).empty() && column.DefaultValue &&
      !text::EqualFoldASCII(text::TrimSpace(*column.DefaultValue), "NULL"))
    return Fail("字段 " + name + " 的目录引用默认值需要手工核对");

  // OceanBase allows AUTO_INCREMENT only on a key column, so the column must be an integer primary
  // key; any other identity setting is refused below.
  const bool autoIncrement = engine == Engine::OceanBase && column.Identity == "auto_increment" && column.PrimaryKey &&
                             classify(column.Type, engine).kind == fieldKind::integer;
  if (!column.Identity.empty() && !autoIncrement) return Fail("标识字段 " + name + " 的生成方式需要手工处理");

  std::optional<std::string> defaultSQL = safeDefault(column.DefaultValue, engine, column);
  if (!defaultSQL) return Fail("字段 " + name + " 的默认值表达式需要手工核对");

  std::string out = quoteIdentifier(name, engine) + " " + *typeSQL;
  if (autoIncrement) {
    // AUTO_INCREMENT cannot be combined with a default. An explicit NULL adds nothing and is
    // dropped.
    if (!defaultSQL->empty() && *defaultSQL != "NULL") return Fail("自增字段 " + name + " 含额外默认值，需要手工处理");
    return out + " NOT NULL AUTO_INCREMENT";
  }
  // A primary key column is written NOT NULL even if it is marked nullable.
  if (!column.Nullable || column.PrimaryKey) out += " NOT NULL";
  if (!defaultSQL->empty()) out += " DEFAULT " + *defaultSQL;
  return out;
}

Result<std::string> indexSQL(std::string_view name, const std::vector<std::string>& columns, bool unique, bool,
                             bool partial, std::string_view table, const domain::PlanConfig& cfg) {
  // A partial index is refused because its predicate is not among the arguments, and leaving it
  // out would index, or make unique, rows it should not.
  if (!domain::validIdentifier(name) || columns.empty() || partial)
    return Fail("索引 " + std::string(name) + " 的定义需要手工处理");
  for (const auto& column : columns)
    if (!domain::validIdentifier(column)) return Fail("索引 " + std::string(name) + " 引用了无效字段");
  auto engine = domain::parseEngine(cfg.TargetEngine);
  if (!engine) return Fail("同步目标或来源类型无效");
  std::string out = unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  out += quoteIdentifier(name, *engine) + " ON " + qualify(table, cfg) + " (";
  // Columns keep the given order, which decides the prefixes an index can serve.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += quoteIdentifier(columns[i], *engine);
  }
  return out + ")";
}

}  // namespace zarn::transfer
