// Whether the values of a source column may feed a target column.

#include <unordered_set>

#include "domain/records.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/ocean_collection.h"
#include "transfer/types/value_compatibility.h"
#include "transfer/types/value_internal.h"

namespace zarn::transfer {

namespace {

using domain::pgFamily;

// The sets hold views of string literals, which live as long as the program, so a name added here
// must be a literal too. Lookups match the exact spelling, including case, schema prefix and
// quotes. Membership means that the same name may cross between two engines, once the caller has
// found the parts of both fields equal.
struct compatibilityTables {
  std::unordered_set<std::string_view> portableArrayElements{
      "BIGINT",    "BIT VARYING", "BOOLEAN",   "BOX",       "BPCHAR",          "BYTEA",   "CHAR",     "CIDR",
      "CIRCLE",    "DATE",        "DATERANGE", "DOUBLE PRECISION",              "GTSVECTOR", "INET",   "INT16",
      "INT4RANGE", "INT8RANGE",   "INTEGER",   "JSONB",     "LSEG",            "MACADDR", "NUMERIC",  "NUMRANGE",
      "PATH",      "PG_CATALOG.\"BIT\"",       "POINT",     "POLYGON",         "REAL",    "SMALLINT", "TEXT",
      "TIME",      "TIMESTAMP",   "TSRANGE",   "TSTZRANGE", "TSVECTOR",        "UUID",    "VARCHAR",
  };
  std::unordered_set<std::string_view> portableText{
      "BOX",  "CIDR", "CIRCLE", "DATERANGE", "INET",    "INT4RANGE", "INT8RANGE", "LSEG",
      "MACADDR", "NUMRANGE", "PATH", "POINT", "POLYGON", "TSRANGE", "TSTZRANGE", "TSVECTOR",
  };
};

// The static inside the function is built on the first call, so a call from another file's static
// initialiser still finds it ready.
const compatibilityTables& tables() {
  static const compatibilityTables t;
  return t;
}
// Forces the sets to be built while this file's static objects are initialised rather than on the
// first comparison.
[[maybe_unused]] const bool kTablesBuilt = (tables(), true);

bool blobName(std::string_view n) { return n == "BLOB" || n == "TINYBLOB" || n == "MEDIUMBLOB" || n == "LONGBLOB"; }

bool sameParts(const fieldType& a, const fieldType& b) { return a.parts == b.parts; }

// Decides for a pair in which at least one side is kingbaseNative. The earlier rules admit
// particular conversions; whatever they leave needs both sides native with equal parts, so a pair
// with one native side fails unless a conversion took it.
bool nativeRules(const fieldType& source, const fieldType& target) {
  const bool bothBinary = source.kind == fieldKind::binary && target.kind == fieldKind::binary;
  if (bothBinary && kingbaseBlobToOpenGauss(source, target)) return true;
  if (target.engine == Engine::OceanBase && source.engine == Engine::KingbaseES && source.kingbaseNative &&
      source.parts.dimensions == 0) {
    // The source type is translated to an OceanBase type name and parsed by that engine's rules,
    // so the comparison is between two OceanBase descriptions. An empty name is no match and falls
    // through to the rules below.
    auto ocean = kingbaseOceanScalarType(source);
    if (!ocean.empty() && effectiveParts(ocean, Engine::OceanBase) == target.parts) return true;
  }
  if (source.kind == fieldKind::array && target.kind == fieldKind::array && compatiblePGArrayElements(source, target))
    return true;
  // A native side has to be named BLOB to pass here, while a side that is not native may have any
  // binary name. Two native fields of another binary type can still match through equal parts
  // below.
  if (bothBinary && (!source.kingbaseNative || source.parts.name == "BLOB") &&
      (!target.kingbaseNative || target.parts.name == "BLOB"))
    return true;
  if (source.kingbaseNative && target.kingbaseNative) return sameParts(source, target);
  return false;
}

// Expects both fields to have the same supported kind, which compatibleFields has checked. Kinds
// without a case are accepted whatever their parts, so a larger integer column may feed a smaller
// one here, unlike the elements of integer arrays.
bool sameKindRule(const fieldType& source, const fieldType& target) {
  switch (source.kind) {
    case fieldKind::json:
      // Between two KingbaseES fields, a plain JSON name on either side demands the same name on
      // the other: SYS.JSON does not feed PG_CATALOG.JSON, nor JSON a type outside the plain
      // names.
      if (source.engine == Engine::KingbaseES && target.engine == Engine::KingbaseES &&
          (plainJSONTypeName(source.parts.name) || plainJSONTypeName(target.parts.name)))
        return source.parts.name == target.parts.name;
      return true;
    case fieldKind::array: {
      const bool equal = sameParts(source, target);
      // The two engines spell this type differently, JSON and PG_CATALOG.JSON, so equal parts
      // cannot be required; the dimensions are compared instead.
      if (exactPGTextJSON(source.engine, source.parts.name) && exactPGTextJSON(target.engine, target.parts.name) &&
          source.parts.dimensions == target.parts.dimensions)
        return true;
      if (equal && source.engine == target.engine) return true;
      // Equal spelling is not enough across engines: the element name must also be known as
      // portable between these two.
      if (equal && source.engine != Engine::OceanBase && target.engine != Engine::OceanBase &&
          portablePGArray(source.parts.name, source.engine, target.engine))
        return true;
      if (!equal && compatiblePGArrayElements(source, target)) return true;
      if (!equal && compatiblePGIntegerArrays(source, target)) return true;
      return false;
    }
    // GEOMETRY takes any spatial source, but not the reverse: POINT feeds GEOMETRY, while GEOMETRY
    // feeds POINT only if their parts are equal.
    case fieldKind::spatial: return sameParts(source, target) || target.parts.name == "GEOMETRY";
    case fieldKind::nativeText:
      if (!sameParts(source, target)) return false;
      return source.engine == target.engine ||
             (source.engine != Engine::OceanBase && target.engine != Engine::OceanBase &&
              portablePGText(source.parts.name, source.engine, target.engine));
    case fieldKind::oceanBitmap: return sameParts(source, target) && source.engine == target.engine;
    case fieldKind::oceanChoice:
      return source.parts.name == target.parts.name &&
             equivalentOceanChoices(source.oceanChoices.get(), target.oceanChoices.get());
    case fieldKind::pgCharArray: return source.parts.dimensions == target.parts.dimensions;
    case fieldKind::oceanCollection:
      // This crossing works in one direction only; from openGauss to OceanBase the engine
      // comparison below refuses. Sizes must be equal, so a vector of 3 feeds one of 3 but not one
      // of 4.
      if (source.engine == Engine::OceanBase && target.engine == Engine::openGauss) {
        if (!source.oceanCollection || !target.oceanCollection) return false;
        if (source.oceanCollection->name != "VECTOR" || target.oceanCollection->name != "VECTOR") return false;
        // A vector declared without a dimension never matches.
        return target.oceanCollection->size > 0 &&
               source.oceanCollection->size == target.oceanCollection->size;
      }
      return sameParts(source, target) && source.engine == target.engine;
    case fieldKind::pgSparseVector:
    case fieldKind::pgCatalogReference: return source.engine == target.engine && sameParts(source, target);
    case fieldKind::pgProtectedEmpty: return sameParts(source, target);
    default: return true;
  }
}

}  // namespace

// The order of the checks matters, since the first one that applies settles the answer. A pgType
// on either side is decided by its own rule, and shared native text comes before the native rules
// so that NAME can match even when only one side is kingbaseNative.
bool compatibleFields(const fieldType& source, const fieldType& target) {
  if (source.pgType || target.pgType) return compatiblePGDependency(source, target);
  // The kinds are checked here because this return comes before the general refusal of unsupported
  // fields.
  if (compatiblePGNativeText(source, target))
    return source.kind != fieldKind::unsupported && target.kind != fieldKind::unsupported;
  if (source.kingbaseNative || target.kingbaseNative) return nativeRules(source, target);
  if (source.kind == fieldKind::unsupported || target.kind == fieldKind::unsupported) return false;
  // Integer and decimal are the only differing kinds that may feed each other, in both directions.
  if (source.kind != target.kind)
    return (source.kind == fieldKind::integer && target.kind == fieldKind::decimal) ||
           (source.kind == fieldKind::decimal && target.kind == fieldKind::integer);
  return sameKindRule(source, target);
}

// A dependency on one side alone is refused. Enums are compared by their labels, domains by the
// kind, parts and signedness of the fields.
bool compatiblePGDependency(const fieldType& source, const fieldType& target) {
  if (!source.pgType || !target.pgType) return false;
  if (samePGEnum(source.pgType.get(), target.pgType.get())) return true;
  return source.pgType->Kind == "domain" && target.pgType->Kind == "domain" &&
         source.kind != fieldKind::unsupported && source.kind == target.kind && sameParts(source, target) &&
         source.isUnsigned == target.isUnsigned;
}

// Lists the element conversions allowed between arrays of equal dimensions whose element names may
// differ. Most pairs are directional, so source and target cannot be swapped. nativeRules also
// relies on it for arrays with a native side.
bool compatiblePGArrayElements(const fieldType& source, const fieldType& target) {
  if (source.engine == Engine::OceanBase || target.engine == Engine::OceanBase) return false;
  if (source.parts.dimensions != target.parts.dimensions) return false;
  const std::string& s = source.parts.name;
  const std::string& t = target.parts.name;
  const bool targetPG = pgFamily(target.engine), sourcePG = pgFamily(source.engine);
  if (openGaussHexArrayElement(source.engine, s) && targetPG && t == "BYTEA") return true;
  if (sourcePG && s == "BYTEA" && openGaussHexArrayElement(target.engine, t)) return true;
  if (kingbaseBinaryField(source) && targetPG && t == "BYTEA") return true;
  if (sourcePG && s == "BYTEA" && kingbaseBinaryField(target)) return true;
  if (kingbaseBlobToOpenGauss(source, target)) return true;
  if (source.engine == Engine::KingbaseES && s == "SYS.JSON" && exactPGTextJSON(target.engine, t)) return true;
  if (source.engine == Engine::openGauss && s == "CLOB" && targetPG && t == "TEXT") return true;
  if (source.engine == Engine::KingbaseES && s == "CLOB" && target.engine == Engine::openGauss && t == "TEXT")
    return true;
  // The suffix separates the two timestamp targets: SYS.TIMESTAMP needs WITH TIME ZONE, whereas
  // SMALLDATETIME below needs no suffix.
  if (source.engine == Engine::KingbaseES && s == "SYS.TIMESTAMP" && target.engine == Engine::openGauss &&
      t == "TIMESTAMP" && target.parts.suffix == "WITH TIME ZONE")
    return true;
  if (source.engine == Engine::openGauss && s == "SMALLDATETIME" && targetPG && t == "TIMESTAMP" &&
      target.parts.suffix.empty())
    return true;
  return false;
}

// Takes a single element name because the caller has already found the parts equal.
bool portablePGArray(std::string_view element, Engine sourceEngine, Engine targetEngine) {
  if (pgIntervalName(element)) return true;
  if (pgNullElementCatalogArray(sourceEngine, element) && pgNullElementCatalogArray(targetEngine, element)) return true;
  if (tables().portableArrayElements.contains(element)) return true;
  if ((element == "LINE" || element == "TSQUERY") && openGaussToKingbaseLine(sourceEngine, targetEngine)) return true;
  return false;
}

bool compatiblePGIntegerArrays(const fieldType& source, const fieldType& target) {
  if (source.engine == Engine::OceanBase || target.engine == Engine::OceanBase) return false;
  if (source.parts.dimensions != target.parts.dimensions) return false;
  // Copies are changed, so the caller's fields keep their dimensions. With zero dimensions,
  // classifyParts describes the element instead of the array.
  typeParts se = source.parts, te = target.parts;
  se.dimensions = 0;
  te.dimensions = 0;
  fieldType s = classifyParts(se, source.engine), t = classifyParts(te, target.engine);
  if (s.kind != fieldKind::integer || t.kind != fieldKind::integer) return false;
  // With equal signedness the target must be at least as large. An unsigned source needs a
  // strictly larger signed target: 32 unsigned bits reach 4294967295, beyond the 2147483647 of 32
  // signed bits. Signed into unsigned is refused, as negative values would have no place.
  if (s.isUnsigned == t.isUnsigned) return s.size <= t.size;
  return s.isUnsigned && !t.isUnsigned && s.size < t.size;
}

bool sharedPGNativeText(std::string_view name) { return name == "NAME" || name == "HASH16" || name == "INT2VECTOR"; }

// Testing only the source's parameters, suffix and name is enough, because sameParts has already
// tied the target to them.
bool compatiblePGNativeText(const fieldType& source, const fieldType& target) {
  return source.engine != Engine::OceanBase && target.engine != Engine::OceanBase && sameParts(source, target) &&
         source.parts.parameters.empty() && source.parts.suffix.empty() && sharedPGNativeText(source.parts.name);
}

bool kingbaseBlobToOpenGauss(const fieldType& source, const fieldType& target) {
  return source.engine == Engine::KingbaseES && blobName(source.parts.name) && target.engine == Engine::openGauss &&
         target.parts.name == "BYTEA";
}

bool kingbaseBinaryField(const fieldType& field) {
  return field.engine == Engine::KingbaseES && !kingbaseBinaryName(field.parts.name).empty();
}

bool plainJSONTypeName(std::string_view name) {
  return name == "JSON" || name == "PG_CATALOG.JSON" || name == "SYS.JSON";
}

bool exactPGTextJSON(Engine engine, std::string_view name) {
  return (engine == Engine::openGauss && name == "JSON") || (engine == Engine::KingbaseES && name == "PG_CATALOG.JSON");
}

bool portablePGText(std::string_view name, Engine sourceEngine, Engine targetEngine) {
  if (pgIntervalName(name) || tables().portableText.contains(name)) return true;
  return name == "TSQUERY" && openGaussToKingbaseLine(sourceEngine, targetEngine);
}

bool openGaussToKingbaseLine(Engine sourceEngine, Engine targetEngine) {
  return sourceEngine == Engine::openGauss && targetEngine == Engine::KingbaseES;
}

bool openGaussHexArrayElement(Engine engine, std::string_view name) {
  return engine == Engine::openGauss && (name == "RAW" || name == "BLOB");
}

// Asked once for each side by portablePGArray, so both engines must recognise the element. The
// quotes around TDIGESTDATA are part of the name compared.
bool pgNullElementCatalogArray(Engine engine, std::string_view name) {
  if (engine == Engine::openGauss && name == "\"TDIGESTDATA\"") return true;
  if (engine == Engine::KingbaseES && kingbaseCollectionArray(name)) return true;
  return pgFamily(engine) && (name == "BYTEAWITHOUTORDERCOL" || name == "BYTEAWITHOUTORDERWITHEQUALCOL");
}

bool kingbaseCollectionArray(std::string_view name) {
  return name == "PG_CATALOG.VARRAY" || name == "PG_CATALOG.NESTEDTABLE" || name == "PG_CATALOG.ASSOCIATIVE_ARRAY";
}

// A missing description matches nothing, not even another missing one.
bool equivalentOceanChoices(const domain::OceanChoiceType* a, const domain::OceanChoiceType* b) {
  if (!a || !b) return false;
  return a->Charset == b->Charset && a->Collation == b->Collation && domain::Items(a->Members) == domain::Items(b->Members);
}

// Type names are not compared, so two enums with different names match when their labels are
// equal. An array of an enum is refused on either side.
bool samePGEnum(const domain::PGTypeDependency* a, const domain::PGTypeDependency* b) {
  if (!a || !b) return false;
  return a->Kind == "enum" && b->Kind == "enum" && !a->Array && !b->Array && a->Labels == b->Labels;
}

}  // namespace zarn::transfer
