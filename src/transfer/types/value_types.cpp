// Declarations: parsing, per-engine normalisation and classification into field kinds.

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/text.h"
#include "domain/records.h"
#include "domain/pg_catalog_reference.h"
#include "domain/pg_protected.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/ocean_collection.h"
#include "transfer/types/opengauss_sparse.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/value_types.h"
#include "transfer/types/value_internal.h"

namespace zarn::transfer {

namespace {

using detail::trimASCII;
using domain::pgFamily;

// The tables are keyed by views of string literals, which live as long as the program. Lookups are
// exact, so names must already be upper-cased as parseType leaves them.
struct typeTables {
  // The name ends at the first parenthesis and the parameters hold no nested one: "TIMESTAMP(6)
  // WITH TIME ZONE" splits into TIMESTAMP, 6 and the suffix. Nested declarations do not match and
  // need a parser of their own.
  RE2 parenthesised{R"(^([^()]+?)\s*\(([^()]*)\)(.*)$)"};
  // Matched after the blanks are gone, so "10 CHAR" arrives as "10CHAR" and splits into 10 and
  // CHAR.
  RE2 lengthUnit{R"(^(\d{1,9})\s*(CHAR|BYTE)$)"};

  // Aliases are resolved in a single lookup, so a value on the right must not itself be an alias
  // on the left.
  std::unordered_map<std::string_view, std::string_view> canonical{
      {"PG_CATALOG.BIT", "BIT"},
      {"PG_CATALOG.\"BIT\"", "BIT"},
      {"PG_CATALOG.DATE", "DATE"},
      {"PG_CATALOG.TIME", "TIME"},
      {"PG_CATALOG.TIMETZ", "TIMETZ"},
      {"PG_CATALOG.TIMESTAMP", "TIMESTAMP"},
      {"PG_CATALOG.TIMESTAMPTZ", "TIMESTAMPTZ"},
      {"PG_CATALOG.NUMERIC", "NUMERIC"},
      {"PG_CATALOG.INT16", "INT16"},
      {"DEC", "NUMERIC"},
      {"DECIMAL", "NUMERIC"},
      {"NUMBER", "NUMERIC"},
      {"INT", "INTEGER"},
      {"INT4", "INTEGER"},
      {"INT2", "SMALLINT"},
      {"INT8", "BIGINT"},
      {"BOOL", "BOOLEAN"},
      {"BPCHAR", "CHAR"},
      {"CHARACTER", "CHAR"},
      {"FLOAT4", "REAL"},
      {"DOUBLE", "DOUBLE PRECISION"},
      {"FLOAT8", "DOUBLE PRECISION"},
      {"VARBIT", "BIT VARYING"},
      {"VARCHAR2", "VARCHAR"},
      {"CHARACTER VARYING", "VARCHAR"},
      {"GEOMCOLLECTION", "GEOMETRYCOLLECTION"},
  };

  std::unordered_set<std::string_view> intervalNames{
      "INTERVAL",
      "INTERVAL YEAR",
      "INTERVAL MONTH",
      "INTERVAL DAY",
      "INTERVAL HOUR",
      "INTERVAL MINUTE",
      "INTERVAL SECOND",
      "INTERVAL YEAR TO MONTH",
      "INTERVAL DAY TO HOUR",
      "INTERVAL DAY TO MINUTE",
      "INTERVAL DAY TO SECOND",
      "INTERVAL HOUR TO MINUTE",
      "INTERVAL HOUR TO SECOND",
      "INTERVAL MINUTE TO SECOND",
  };

  std::unordered_set<std::string_view> openGaussNative{
      "HLL",       "NAME",       "SMGR",           "HASH16",
      "HASH32",    "HSTORE",     "ABSTIME",        "RELTIME",
      "EXCEPTION", "TINTERVAL",  "INT2VECTOR",     "BULK_EXCEPTION",
      "INT2VECTOR_EXTEND",       "DB4AI.SNAPSHOT_NAME",
      "ANYTYPE",   "ANYDATA",    "ANYDATASET",     "UNKNOWN",
      "UNDEFINED",
  };

  // The name table of the classification: names whose kind needs no engine rule.
  std::unordered_map<std::string_view, fieldKind> plainKinds{
      {"BOOLEAN", fieldKind::boolean},
      {"NUMERIC", fieldKind::decimal},
      {"VARCHAR", fieldKind::text},
      {"NVARCHAR", fieldKind::text},
      {"NVARCHAR2", fieldKind::text},
      {"TEXT", fieldKind::text},
      {"CLOB", fieldKind::text},
      {"NCLOB", fieldKind::text},
      {"TINYTEXT", fieldKind::text},
      {"MEDIUMTEXT", fieldKind::text},
      {"LONGTEXT", fieldKind::text},
      {"VARBINARY", fieldKind::binary},
      {"RAW", fieldKind::binary},
      {"BLOB", fieldKind::binary},
      {"BYTEA", fieldKind::binary},
      {"TINYBLOB", fieldKind::binary},
      {"MEDIUMBLOB", fieldKind::binary},
      {"LONGBLOB", fieldKind::binary},
      {"BIT VARYING", fieldKind::bit},
      {"DATE", fieldKind::date},
      {"YEAR", fieldKind::year},
      {"UUID", fieldKind::uuid},
      {"JSON", fieldKind::json},
      {"JSONB", fieldKind::json},
      {"SYS.JSON", fieldKind::json},
      {"PG_CATALOG.JSON", fieldKind::json},
      {"XML", fieldKind::nativeText},
      {"BOX", fieldKind::nativeText},
      {"LINE", fieldKind::nativeText},
      {"LSEG", fieldKind::nativeText},
      {"PATH", fieldKind::nativeText},
      {"CIDR", fieldKind::nativeText},
      {"INET", fieldKind::nativeText},
      {"MONEY", fieldKind::nativeText},
      {"CIRCLE", fieldKind::nativeText},
      {"MACADDR", fieldKind::nativeText},
      {"MACADDR8", fieldKind::nativeText},
      {"TSQUERY", fieldKind::nativeText},
      {"TSVECTOR", fieldKind::nativeText},
      {"TSRANGE", fieldKind::nativeText},
      {"TSTZRANGE", fieldKind::nativeText},
      {"NUMRANGE", fieldKind::nativeText},
      {"DATERANGE", fieldKind::nativeText},
      {"INT4RANGE", fieldKind::nativeText},
      {"INT8RANGE", fieldKind::nativeText},
      {"INTERVAL", fieldKind::nativeText},
  };
};

// Code that asks for the tables from another static initialiser still finds them built, because
// the first call constructs them.
const typeTables& tables() {
  static const typeTables t;
  return t;
}
// Built when the program loads, not on first use.
[[maybe_unused]] const bool kTablesBuilt = (tables(), true);

// The position is the numeric value of fieldKind, so the order must follow the enum. A kind added
// in the middle without its name here would shift the names after it, in both directions of the
// lookup.
constexpr std::array<std::string_view, 30> kKindNames{
    "",          "integer",      "decimal",        "float",         "boolean",
    "text",      "binary",       "bit",            "date",          "time",
    "time-zone", "timestamp",    "timestamp-zone", "year",          "uuid",
    "json",      "spatial",      "native-text",    "pg-char",       "pg-char-array",
    "array",     "ocean-collection", "ocean-bitmap", "ocean-choice", "pg-enum",
    "pg-catalog-reference",      "pg-sparse-vector", "pg-protected-empty", "kingbase-native",
    "unsupported",
};

std::string removeBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

bool isTimeName(std::string_view n) { return n == "TIME" || n == "SYS.TIME"; }
bool isTimestampName(std::string_view n) {
  return n == "TIMESTAMP" || n == "DATETIME" || n == "SMALLDATETIME" || n == "SYS.TIMESTAMP";
}
bool zoneSuffix(std::string_view s) { return s == "WITH TIME ZONE" || s == "WITH LOCAL TIME ZONE"; }

}  // namespace

// The index is not checked, so the kind must be one that has an entry in the table.
std::string_view kindName(fieldKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// An empty name matches the first entry and yields the kind numbered 0; an empty optional is left
// for names the table does not hold.
std::optional<fieldKind> kindFromName(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<fieldKind>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

typeParts parseType(std::string_view declaration) {
  // Words joined by one blank, upper-cased.
  std::string s;
  s.reserve(declaration.size());
  size_t i = 0;
  bool pendingBlank = false;
  while (i < declaration.size()) {
    size_t start = i;
    char32_t r = text::DecodeRune(declaration, i);
    if (text::IsSpace(r)) {
      // A blank is held back until another character follows, so "  double   precision " comes out
      // as "DOUBLE PRECISION" with nothing at either end.
      pendingBlank = !s.empty();
      continue;
    }
    if (pendingBlank) s.push_back(' ');
    pendingBlank = false;
    // The bytes of the character are copied as they are and only a to z change, which leaves
    // multi-byte characters whole. Quoted names are upper-cased too, which is why later tests look
    // for "CHAR" in quotes.
    for (size_t k = start; k < i; ++k) {
      char c = declaration[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      s.push_back(c);
    }
  }

  typeParts parts;
  std::string_view rest = s;
  // Array brackets come off the end first, since the pattern below would otherwise put them into
  // the suffix. "NUMERIC(10,2)[][]" leaves "NUMERIC(10,2)" and two dimensions.
  while (rest.size() >= 2 && rest.ends_with("[]")) {
    rest.remove_suffix(2);
    rest = trimASCII(rest);
    ++parts.dimensions;
  }

  const auto& t = tables();
  re2::StringPiece name, params, suffix;
  if (RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), t.parenthesised, &name, &params, &suffix)) {
    parts.name = std::string(trimASCII(std::string_view(name.data(), name.size())));
    parts.parameters = removeBlanks(std::string_view(params.data(), params.size()));
    parts.suffix = std::string(trimASCII(std::string_view(suffix.data(), suffix.size())));
    std::string digits, unit;
    if (RE2::FullMatch(parts.parameters, t.lengthUnit, &digits, &unit)) {
      parts.parameters = std::move(digits);
      parts.lengthUnit = std::move(unit);
    }
    return parts;
  }
  // Needed for declarations without parentheses, where the suffix is otherwise part of the name.
  // The leading blank keeps a type named just "UNSIGNED" from losing its whole name. No entry is
  // the tail of another, so their order does not matter.
  static constexpr std::array<std::string_view, 5> kSuffixes{" UNSIGNED ZEROFILL", " UNSIGNED", " WITHOUT TIME ZONE",
                                                             " WITH LOCAL TIME ZONE", " WITH TIME ZONE"};
  for (auto sfx : kSuffixes) {
    if (rest.ends_with(sfx)) {
      parts.name = std::string(rest.substr(0, rest.size() - sfx.size()));
      parts.suffix = std::string(sfx.substr(1));
      return parts;
    }
  }
  parts.name = std::string(rest);
  return parts;
}

// A name without an alias comes back unchanged, so an unknown type stays recognisable and is
// sorted out by the classification.
std::string canonicalTypeName(std::string_view name) {
  const auto& c = tables().canonical;
  auto it = c.find(name);
  return std::string(it == c.end() ? name : it->second);
}

// Brings a declaration to the one spelling per engine that classifyParts expects. The early
// returns matter: a form that returns keeps its name, suffix and parameters from the later rules,
// so a moved step can change the kind a type ends up with.
typeParts effectiveParts(std::string_view declaration, Engine engine) {
  if (engine == Engine::OceanBase) {
    // Collections are parsed from the raw declaration because their parameters may nest.
    // Everything between the first opening parenthesis and the last closing one is kept, which
    // parseType's pattern would not match.
    if (auto collection = parseOceanCollection(declaration)) {
      typeParts parts;
      parts.name = collection->name;
      std::string decl = collection->declaration();
      if (auto open = decl.find('('); open != std::string::npos) {
        std::string params = decl.substr(open + 1);
        if (!params.empty() && params.back() == ')') params.pop_back();
        parts.parameters = std::move(params);
      }
      return parts;
    }
  }
  typeParts parts = parseType(declaration);
  const bool pg = pgFamily(engine);
  // Protected types leave before any renaming, so the later test by name still sees the name as
  // parsed.
  if (pg && pgProtectedScalarType(declaration)) return parts;
  if (engine != Engine::OceanBase) parts.name = pgCatalogPortableName(parts.name);
  // The quoted name is a different type from plain CHAR. It returns here under its qualified
  // spelling so that the later rules do not touch it.
  if (pg && (parts.name == "PG_CATALOG.\"CHAR\"" || parts.name == "\"CHAR\"")) {
    parts.name = "PG_CATALOG.\"CHAR\"";
    return parts;
  }
  if (engine == Engine::KingbaseES) {
    if (auto binary = kingbaseBinaryName(parts.name); !binary.empty()) {
      parts.name = std::string(binary);
      return parts;
    }
  }
  if (engine != Engine::OceanBase) {
    // On openGauss a plain BIT without a length is BIT(1). The qualified or quoted spellings get
    // no default length, and classifyByName then treats them as not fixed.
    bool plainBit = engine == Engine::openGauss && parts.name == "BIT";
    if (pgQualifiedBitName(parts.name) || plainBit) {
      parts.name = "PG_CATALOG.\"BIT\"";
      if (plainBit && parts.parameters.empty()) parts.parameters = "1";
      return parts;
    }
  }
  // Taken from the declared form before the steps below change it: TIMESTAMPTZ turns into
  // TIMESTAMP, and WITHOUT TIME ZONE is cleared. The flag picks the default precision at the end,
  // so on KingbaseES a bare TIMESTAMP gets 0 and TIMESTAMP WITHOUT TIME ZONE gets 6.
  const bool bareTime =
      engine == Engine::KingbaseES && parts.suffix.empty() &&
      (parts.name == "TIME" || parts.name == "TIMESTAMP" || parts.name == "SYS.TIME" || parts.name == "SYS.TIMESTAMP");
  if (engine == Engine::KingbaseES && parts.name == "SYS.TIME") parts.name = "TIME";
  // BPCHAR without a length must return before the alias table, which would turn it into CHAR.
  // BPCHAR(5) goes on and does become CHAR(5).
  if (engine != Engine::OceanBase && parts.parameters.empty() &&
      (parts.name == "BPCHAR" || parts.name == "PG_CATALOG.BPCHAR")) {
    parts.name = "BPCHAR";
    return parts;
  }
  parts.name = canonicalTypeName(parts.name);
  // The short names are folded into name and suffix, so TIMESTAMPTZ(3) and TIMESTAMP(3) WITH TIME
  // ZONE end up as equal parts.
  if (parts.name == "TIMESTAMPTZ") {
    parts.name = "TIMESTAMP";
    parts.suffix = "WITH TIME ZONE";
  } else if (parts.name == "TIMETZ") {
    parts.name = "TIME";
    parts.suffix = "WITH TIME ZONE";
  }
  if (parts.suffix == "WITHOUT TIME ZONE") parts.suffix.clear();
  // A precision alone means scale 0, so NUMERIC(10) and NUMERIC(10,0) become the same. Without any
  // parameters nothing is added, and the number stays unlimited.
  if (parts.name == "NUMERIC" && !parts.parameters.empty() && parts.parameters.find(',') == std::string::npos)
    parts.parameters += ",0";
  if (parts.name == "FLOAT") {
    if (parts.parameters.empty()) {
      parts.name = engine == Engine::OceanBase ? "REAL" : "DOUBLE PRECISION";
    } else if (engine != Engine::OceanBase) {
      // Outside OceanBase the binary precision picks the width: FLOAT(24) becomes REAL and
      // FLOAT(25) DOUBLE PRECISION. A precision outside 1..53 stays as FLOAT with its parameter,
      // and OceanBase's FLOAT(p) is left for classifyByName.
      auto p = detail::parseSignedDecimal(parts.parameters);
      if (p && *p >= 1 && *p <= 53) {
        parts.name = *p <= 24 ? "REAL" : "DOUBLE PRECISION";
        parts.parameters.clear();
      }
    }
  }
  // A display width does not change the values, so INT(11) becomes INTEGER. It is kept under
  // ZEROFILL, where the width decides how many zeros are shown.
  if (integerBits(parts.name) != 0 && parts.suffix.find("ZEROFILL") == std::string::npos) parts.parameters.clear();
  // Runs after the aliases are resolved, so TIMESTAMPTZ gets its default too. The precision
  // becomes the field's size, which limits the digits of a fraction.
  if (parts.parameters.empty() && (parts.name == "TIME" || parts.name == "TIMESTAMP" ||
                                   parts.name == "SYS.TIMESTAMP" || parts.name == "DATETIME"))
    parts.parameters.assign(1, (engine == Engine::OceanBase || bareTime) ? '0' : '6');
  return parts;
}

// Adds to effectiveParts what depends on the target's compatibility mode. The source side has no
// such step, so one declaration can be classified differently on the two sides.
typeParts targetTypeParts(std::string_view declaration, Engine engine, std::string_view mode) {
  typeParts parts = effectiveParts(declaration, engine);
  if (kingbaseMySQLMode(engine, mode)) {
    // Parsed once more because effectiveParts has already renamed SYS.TIME and dropped WITHOUT
    // TIME ZONE. Only a type declared with no suffix at all takes the SYS name here.
    typeParts raw = parseType(declaration);
    if (raw.suffix.empty() && (raw.name == "TIME" || raw.name == "SYS.TIME")) {
      parts.name = "SYS.TIME";
      if (parts.parameters.empty()) parts.parameters = "0";
    } else if (raw.suffix.empty() && (raw.name == "TIMESTAMP" || raw.name == "SYS.TIMESTAMP")) {
      parts.name = "SYS.TIMESTAMP";
    }
  }
  // Makes the unit of a length explicit: VARCHAR(10) counts bytes on openGauss in A mode and
  // characters elsewhere. A unit the declaration names itself is kept.
  if (parts.lengthUnit.empty() && !parts.parameters.empty() && (parts.name == "VARCHAR" || parts.name == "CHAR"))
    parts.lengthUnit = openGaussACompatibility(engine, mode) ? "BYTE" : "CHAR";
  return parts;
}

namespace {

// The types that one engine or the PG family decides before any generic rule:
// encrypted columns, catalog references, openGauss vectors, INT16 and the
// single-byte character type. True when the kind is decided.
bool classifyPGFamilyType(fieldType& f) {
  // Both `parts` and `name` are references into f, so a change to f.parts.name further down shows
  // through them at once.
  const typeParts& parts = f.parts;
  const Engine engine = f.engine;
  const bool pg = pgFamily(engine);
  const std::string& name = f.parts.name;

  if (pg && parts.dimensions == 0 && parts.parameters.empty() && parts.suffix.empty() && pgProtectedScalarType(name)) {
    f.kind = fieldKind::pgProtectedEmpty;
    return true;
  }
  // A reference type is decided here in any case, with unsupported as the starting answer. It is
  // raised only outside OceanBase, for parts that pass the reference check, and for regrole only
  // on KingbaseES.
  if (auto refKind = domain::PGCatalogReferenceKind(name); !refKind.empty()) {
    f.kind = fieldKind::unsupported;
    if (engine != Engine::OceanBase && (refKind != "regrole" || engine == Engine::KingbaseES) &&
        !pgCatalogReferenceType(parts).empty()) {
      f.parts.name = "PG_CATALOG." + text::ToUpperASCII(refKind);
      f.kind = fieldKind::pgCatalogReference;
    }
    return true;
  }
  if (engine == Engine::openGauss) {
    if (openGaussSparseType(parts)) {
      f.kind = fieldKind::pgSparseVector;
      return true;
    }
    // The array form is tested apart from the single vector, because it needs between one and six
    // dimensions and ends as an ordinary array without the parsed collection.
    if (openGaussDenseVectorArray(parts)) {
      f.kind = fieldKind::array;
      return true;
    }
    if (auto vec = openGaussDenseVector(parts)) {
      f.kind = fieldKind::oceanCollection;
      f.oceanCollection = std::move(vec);
      f.oceanExactFloat = true;
      return true;
    }
  }
  // The size of an integer is in bits, so INT16 gets 128. Inside an array only the kind is set.
  if (engine != Engine::OceanBase && name == "INT16") {
    if (parts.dimensions == 0) {
      f.kind = fieldKind::integer;
      f.size = 128;
    } else {
      f.kind = fieldKind::array;
    }
    return true;
  }
  if (pgCatalogChar(engine, name)) {
    // A length, a suffix or more than six dimensions makes the type unsupported, not a fall back
    // to plain CHAR.
    if (parts.parameters.empty() && parts.suffix.empty() && parts.dimensions <= 6)
      f.kind = parts.dimensions == 0 ? fieldKind::pgChar : fieldKind::pgCharArray;
    else
      f.kind = fieldKind::unsupported;
    return true;
  }
  return false;
}

// A row of the KingbaseES native type table that accepts the declaration.
bool classifyKingbaseNative(fieldType& f) {
  if (f.engine != Engine::KingbaseES) return false;
  auto native = kingbaseNativeType(f.parts);
  // The row is read only after this test, so a declaration the table does not accept goes on to
  // the later rules with f unchanged.
  if (!native.supported) return false;
  f.kingbaseNative = true;
  // Arrays are settled before the row's details, so an array field carries no element size from
  // here. The kingbaseNative flag stays set for arrays, binaries and integers alike, whatever kind
  // they get.
  if (f.parts.dimensions > 0) {
    f.kind = fieldKind::array;
  } else if (native.row->binary) {
    f.kind = fieldKind::binary;
    if (native.row->binarySize > 0) f.size = native.row->binarySize;
  } else if (native.row->integerBits != 0) {
    f.kind = fieldKind::integer;
    f.size = native.row->integerBits;
    f.isUnsigned = native.row->isUnsigned;
  } else {
    f.kind = fieldKind::kingbaseNative;
  }
  return true;
}

// OceanBase collections, STRING and bitmaps.
bool classifyOceanType(fieldType& f) {
  if (f.engine != Engine::OceanBase) return false;
  const std::string& name = f.parts.name;
  if (name == "MAP" || name == "ARRAY" || name == "VECTOR" || name == "SPARSEVECTOR") {
    // The parts are written back to text for the parser. If it refuses them, the function answers
    // false, and a plain MAP or ARRAY ends as unsupported in classifyByName.
    if (auto collection = parseOceanCollection(formatTypeParts(f.parts))) {
      f.kind = fieldKind::oceanCollection;
      f.oceanCollection = std::move(collection);
      return true;
    }
  } else if (name == "STRING") {
    f.kind = fieldKind::text;
    return true;
  } else if (name == "ROARINGBITMAP") {
    f.kind = fieldKind::oceanBitmap;
    return true;
  }
  return false;
}

// The name table, then the names that only some engines know.
void classifyByName(fieldType& f) {
  const std::string& name = f.parts.name;
  const Engine engine = f.engine;
  const auto& t = tables();
  // A name in the table gets its kind on every engine that reaches this point. A name that needs
  // an engine rule must therefore stay out of the table, or its branch below would not be reached.
  if (auto it = t.plainKinds.find(name); it != t.plainKinds.end()) {
    f.kind = it->second;
    return;
  }
  if (name == "REAL") {
    f.kind = fieldKind::floating;
    f.size = 32;
  } else if (name == "FLOAT") {
    // Up to 24 bits of precision fit the 32-bit format. On OceanBase an absent or zero precision
    // counts as narrow as well, so FLOAT(10) gives 32 and FLOAT(53) gives 64.
    bool narrow = (f.size >= 1 && f.size <= 24) || (engine == Engine::OceanBase && f.size <= 24);
    f.kind = fieldKind::floating;
    f.size = narrow ? 32 : 64;
  } else if (name == "DOUBLE" || name == "DOUBLE PRECISION") {
    f.kind = fieldKind::floating;
    f.size = 64;
  } else if (name == "CHAR" || name == "BPCHAR" || name == "NCHAR") {
    f.kind = fieldKind::text;
    f.fixed = true;
  } else if (name == "BINARY") {
    f.kind = fieldKind::binary;
    f.fixed = true;
  } else if (name == "BIT") {
    f.kind = fieldKind::bit;
    f.fixed = true;
    if (f.size == -1) f.size = 1;
  } else if (name == "PG_CATALOG.\"BIT\"") {
    // With a length the type is fixed; without one it may hold any number of bits and no size is
    // assumed. Plain BIT above is one bit in that case.
    f.kind = fieldKind::bit;
    if (!f.parts.parameters.empty()) {
      f.fixed = true;
      if (f.size == -1) f.size = 1;
    }
  } else if (name == "\"BIT\"") {
    f.kind = engine == Engine::openGauss ? fieldKind::bit : fieldKind::unsupported;
  } else if (isTimeName(name)) {
    f.kind = zoneSuffix(f.parts.suffix) ? fieldKind::timeZone : fieldKind::time;
  } else if (isTimestampName(name)) {
    // SYS.TIMESTAMP and OceanBase's TIMESTAMP carry a zone by name, without a suffix. DATETIME
    // needs the suffix on every engine.
    bool zone =
        zoneSuffix(f.parts.suffix) || name == "SYS.TIMESTAMP" || (name == "TIMESTAMP" && engine == Engine::OceanBase);
    f.kind = zone ? fieldKind::timestampZone : fieldKind::timestamp;
  } else if (name == "GEOMETRY" || name == "LINESTRING" || name == "MULTIPOINT" || name == "MULTIPOLYGON" ||
             name == "MULTILINESTRING" || name == "GEOMETRYCOLLECTION") {
    // Outside OceanBase these names get none, which is not the same kind as unsupported, while
    // POINT and POLYGON in the next branch are native text there.
    f.kind = engine == Engine::OceanBase ? fieldKind::spatial : fieldKind::none;
  } else if (name == "POINT" || name == "POLYGON") {
    f.kind = engine == Engine::OceanBase ? fieldKind::spatial : fieldKind::nativeText;
  } else if (name == "SET" || name == "ENUM") {
    f.kind = engine == Engine::OceanBase ? fieldKind::unsupported : fieldKind::nativeText;
  } else if (engine != Engine::OceanBase && pgIntervalName(name)) {
    f.kind = fieldKind::nativeText;
  } else if (engine == Engine::openGauss && openGaussNativeText(name)) {
    f.kind = fieldKind::nativeText;
  } else {
    f.kind = fieldKind::unsupported;
  }
}

}  // namespace

// Expects parts already normalised by effectiveParts or targetTypeParts, since aliases such as INT
// are not resolved here. The engine's own rules run first and return before the size is read, so
// for their types the size is whatever those rules set.
fieldType classifyParts(const typeParts& parts, Engine engine) {
  fieldType f;
  f.parts = parts;
  f.engine = engine;
  // The prefix test covers both UNSIGNED and UNSIGNED ZEROFILL.
  f.isUnsigned = parts.suffix.starts_with("UNSIGNED");
  if (classifyPGFamilyType(f) || classifyKingbaseNative(f) || classifyOceanType(f)) return f;

  if (!parts.parameters.empty()) {
    auto pieces = text::Split(parts.parameters, ',');
    // NUMERIC(10,2) gives size 10 and scale 2. A parameter that is not a number gives 0, which
    // differs from the size of a type with no parameters at all.
    f.size = detail::parseSignedDecimal(pieces[0]).value_or(0);
    if (pieces.size() == 2) f.scale = detail::parseSignedDecimal(pieces[1]).value_or(0);
  }
  // Comes after the size, so VARCHAR(10)[] is an array of size 10, and before the integer test, so
  // INTEGER[] is not taken for a single integer.
  if (parts.dimensions > 0) {
    f.kind = fieldKind::array;
    return f;
  }
  if (int bits = integerBits(parts.name); bits != 0) {
    f.kind = fieldKind::integer;
    // Overwrites a display width that may have been read above; for integers the size is the width
    // in bits.
    f.size = bits;
    // On openGauss a TINYINT is unsigned without saying so, hence 0..255.
    if (engine == Engine::openGauss && parts.name == "TINYINT") f.isUnsigned = true;
    return f;
  }
  classifyByName(f);
  return f;
}

typeParts targetTypeParts(std::string_view declaration, const domain::PlanConfig& config) {
  auto engine = domain::parseEngine(config.TargetEngine);
  // With an unknown engine the declaration is only split into parts; no default precision, alias
  // or length unit is applied.
  if (!engine) return parseType(declaration);
  return targetTypeParts(declaration, *engine, config.TargetMode);
}

// An unknown target engine makes the field unsupported instead of failing, and the parsed parts
// remain for the caller to show.
fieldType classifyTarget(std::string_view declaration, const domain::PlanConfig& config) {
  auto engine = domain::parseEngine(config.TargetEngine);
  if (!engine) {
    fieldType f;
    f.parts = parseType(declaration);
    f.kind = fieldKind::unsupported;
    return f;
  }
  return classifyTarget(declaration, *engine, config.TargetMode);
}

bool openGaussACompatibility(const domain::PlanConfig& config) {
  auto engine = domain::parseEngine(config.TargetEngine);
  return engine && openGaussACompatibility(*engine, config.TargetMode);
}

// For the source side, where no mode is known. Use classifyTarget for a target, since the mode can
// change a type's name and its length unit.
fieldType classify(std::string_view declaration, Engine engine) {
  return classifyParts(effectiveParts(declaration, engine), engine);
}

fieldType classifyTarget(std::string_view declaration, Engine engine, std::string_view mode) {
  return classifyParts(targetTypeParts(declaration, engine, mode), engine);
}

namespace {

// Owns copies of its strings, because an entry outlives the views passed to cachedTargetField. The
// mode is compared as written, so "a" and "A" make two entries with equal content.
struct fieldCacheKey {
  std::string declaration;
  Engine engine;
  std::string mode;
  bool operator==(const fieldCacheKey&) const = default;
};
struct fieldCacheHash {
  // Mixes all three members, the same ones operator== compares. A member added to the key should
  // go in here too, or keys that differ in it alone will collide.
  size_t operator()(const fieldCacheKey& k) const {
    std::hash<std::string_view> h;
    size_t x = h(k.declaration);
    x ^= static_cast<size_t>(k.engine) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
    x ^= h(k.mode) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
    return x;
  }
};

// Declarations come from catalogs and rules, so the set is small; the bound only
// keeps hostile input from growing it without end.
constexpr size_t kFieldCacheLimit = 8192;

struct fieldCache {
  std::shared_mutex mu;
  // The fields are shared and const, so a caller can go on reading one without the lock, even
  // after the map has been cleared.
  std::unordered_map<fieldCacheKey, std::shared_ptr<const fieldType>, fieldCacheHash> entries;
};

fieldCache& cache() {
  static fieldCache c;
  return c;
}

}  // namespace

// Gives the answer of classifyTarget, kept for the next call with the same three arguments.
// Readers share the lock, so lookups do not hold each other up; only storing a new entry is
// exclusive.
std::shared_ptr<const fieldType> cachedTargetField(std::string_view declaration, Engine engine, std::string_view mode) {
  fieldCacheKey key{std::string(declaration), engine, std::string(mode)};
  auto& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }
  // Classified without holding a lock, so a slow declaration does not block others. Two threads
  // may both do the work for one key; emplace keeps the first entry, and returning it->second
  // hands both the same object.
  auto field = std::make_shared<const fieldType>(classifyTarget(declaration, engine, mode));
  std::unique_lock lock(c.mu);
  // A full cache is emptied at once, with no record of use. Fields already handed out stay alive
  // through their shared pointers and cleared ones are classified again on demand.
  if (c.entries.size() >= kFieldCacheLimit) c.entries.clear();
  auto [it, inserted] = c.entries.emplace(std::move(key), field);
  return it->second;
}

// ---------------------------------------------------------------------------

std::string typeParametersSQL(const typeParts& parts) {
  if (parts.parameters.empty()) return {};
  // Gives "(10)" without a unit and "(10 CHAR)" with one, which parseType splits back into the
  // same two parts.
  if (parts.lengthUnit.empty()) return "(" + parts.parameters + ")";
  return "(" + parts.parameters + " " + parts.lengthUnit + ")";
}

namespace {
// The order is name, parameters, suffix, brackets, which is the order parseType takes them apart
// in; for example "NUMERIC(10,2)[]".
std::string writeParts(const typeParts& parts, bool emptyParentheses) {
  std::string out = parts.name;
  out += parts.parameters.empty() && emptyParentheses ? "()" : typeParametersSQL(parts);
  if (!parts.suffix.empty()) {
    out += ' ';
    out += parts.suffix;
  }
  for (int i = 0; i < parts.dimensions; ++i) out += "[]";
  return out;
}
}  // namespace

std::string formatTypeParts(const typeParts& parts) {
  std::string out = writeParts(parts, false);
  // Without its empty parentheses a declaration such as "X() Y" or "A[]()" would read
  // back as other parts; they are kept exactly where that happens.
  if (parts.parameters.empty() && parts.lengthUnit.empty() && parseType(out) != parts) {
    // For name X with suffix Y the short form "X Y" would read back as one name, while "X() Y"
    // gives the same parts. If neither form reads back, the short one is returned.
    std::string kept = writeParts(parts, true);
    if (parseType(kept) == parts) return kept;
  }
  return out;
}

std::string quoteIdentifier(std::string_view name, Engine engine) { return domain::quoteIdentifier(engine, name); }

bool openGaussACompatibility(Engine engine, std::string_view mode) {
  if (engine != Engine::openGauss) return false;
  // Blanks around the mode and its case do not count, so " oracle " is taken as well.
  std::string m = text::ToUpperASCII(text::TrimSpace(mode));
  return m == "A" || m == "ORA" || m == "ORACLE";
}

// ---------------------------------------------------------------------------
// Name predicates

int integerBits(std::string_view name) {
  // Knows the canonical names alone, so INT or INT8 gives 0 until canonicalTypeName has run.
  // Callers use 0 to mean that the type is not an integer.
  if (name == "BIGINT") return 64;
  if (name == "INTEGER") return 32;
  if (name == "MEDIUMINT") return 24;
  if (name == "SMALLINT") return 16;
  if (name == "TINYINT") return 8;
  return 0;
}

// The quotes are part of the name: CHAR without them is ordinary fixed text and gives false.
bool pgCatalogChar(Engine engine, std::string_view name) {
  return pgFamily(engine) && (name == "PG_CATALOG.\"CHAR\"" || name == "\"CHAR\"");
}

bool pgQualifiedBitName(std::string_view name) {
  return name == "PG_CATALOG.\"BIT\"" || name == "PG_CATALOG.BIT" || name == "\"BIT\"";
}

std::string pgCatalogPortableName(std::string_view name) {
  // Just these four lose the schema; any other qualified name is returned whole. Quotes stay, so
  // the second one becomes "TDIGESTDATA" still in its quotes.
  if (name == "PG_CATALOG.HLL" || name == "PG_CATALOG.\"TDIGESTDATA\"" || name == "PG_CATALOG.BYTEAWITHOUTORDERCOL" ||
      name == "PG_CATALOG.BYTEAWITHOUTORDERWITHEQUALCOL")
    return std::string(name.substr(std::string_view("PG_CATALOG.").size()));
  return std::string(name);
}

// The returned view is of a literal and does not depend on the argument's lifetime. An empty view
// means the name is none of these.
std::string_view kingbaseBinaryName(std::string_view name) {
  if (name == "BINARY" || name == "PG_CATALOG.BINARY" || name == "PG_CATALOG.\"BINARY\"") return "BINARY";
  if (name == "VARBINARY" || name == "PG_CATALOG.VARBINARY" || name == "PG_CATALOG.\"VARBINARY\"") return "VARBINARY";
  return {};
}

bool pgIntervalName(std::string_view name) { return tables().intervalNames.contains(name); }

bool openGaussAnyType(std::string_view name) { return name == "ANYTYPE" || name == "ANYDATA" || name == "ANYDATASET"; }

bool openGaussLiteralPlaceholder(std::string_view name) { return name == "UNKNOWN" || name == "UNDEFINED"; }

bool openGaussNativeText(std::string_view name) { return tables().openGaussNative.contains(name); }

bool openGaussDenseVectorArray(const typeParts& parts) {
  if (parts.dimensions < 1 || parts.dimensions > 6) return false;
  // The vector check is for a single value, so the element is tested as a copy with its dimensions
  // removed; the caller's parts stay as they are.
  typeParts element = parts;
  element.dimensions = 0;
  return openGaussDenseVector(element) != nullptr;
}

bool pgProtectedScalarType(std::string_view declaration) { return domain::PGProtectedScalarType(declaration); }

// ---------------------------------------------------------------------------

namespace detail {

bool cleanText(std::string_view s) {
  if (plainASCII(s)) return true;
  // The ASCII head once more; the rest is checked in full.
  size_t i = 0;
  while (i < s.size() && s[i] != '\0' && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return true;
  const std::string_view rest = s.substr(i);
  // The head stops at the first byte that is not plain ASCII, so the rest starts on a character
  // boundary. NUL needs its own search because it is valid UTF-8.
  return rest.find('\0') == std::string_view::npos && text::ValidUTF8(rest);
}

// Takes no blanks, and a sign alone is refused.
std::optional<int64_t> parseSignedDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  // Leading zeros are gone by now, so this counts the digits that matter. Nineteen of them stay
  // below 2^64, so the sum cannot wrap before it is compared.
  if (s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  // The negative range reaches one further: -9223372036854775808 is accepted, and the same digits
  // without the minus are not.
  if (v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  // Negates in unsigned arithmetic, because the lowest value has no positive counterpart in 64
  // signed bits and negating it there would overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace detail

}  // namespace zarn::transfer
