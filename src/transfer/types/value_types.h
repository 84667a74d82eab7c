#pragma once

// Column types as declaration texts: parsing, per-engine normalisation and
// classification into field kinds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/engine.h"

namespace zarn::domain {
struct PlanConfig;
struct PGTypeDependency;
struct OceanChoiceType;
}  // namespace zarn::domain

namespace zarn::transfer {

using domain::Engine;

// One declaration, parsed: upper-case name, parameters without blanks, the
// words after the type, the length unit of character types and the number of
// trailing "[]" pairs.
struct typeParts {
  std::string name;
  std::string parameters;
  std::string suffix;
  std::string lengthUnit;
  int dimensions = 0;

  bool operator==(const typeParts&) const = default;
};

// The field kinds; `none` is the empty kind.
enum class fieldKind : uint8_t {
  none,
  integer,
  decimal,
  floating,  // "float"
  boolean,
  text,
  binary,
  bit,
  date,
  time,
  timeZone,
  timestamp,
  timestampZone,
  year,
  uuid,
  json,
  spatial,
  nativeText,
  pgChar,
  pgCharArray,
  array,
  oceanCollection,
  oceanBitmap,
  oceanChoice,
  pgEnum,
  pgCatalogReference,
  pgSparseVector,
  pgProtectedEmpty,
  kingbaseNative,
  unsupported,
};

// The kind word ("integer", "time-zone", ...; empty for the empty kind).
std::string_view kindName(fieldKind kind);
// The kind named by a word; nothing for an unknown word.
std::optional<fieldKind> kindFromName(std::string_view name);

struct oceanCollectionType;  // OceanBase collection types, defined with their values

// A classified column type. The records it points at are shared and never changed.
struct fieldType {
  std::shared_ptr<const domain::PGTypeDependency> pgType;
  typeParts parts;
  Engine engine = Engine::OceanBase;
  fieldKind kind = fieldKind::none;
  int64_t size = -1;
  int64_t scale = 0;
  bool isUnsigned = false;
  bool fixed = false;
  std::shared_ptr<const domain::OceanChoiceType> oceanChoices;
  std::shared_ptr<const oceanCollectionType> oceanCollection;
  bool oceanTextEscapes = false;
  bool oceanExactFloat = false;
  bool kingbaseNative = false;
};

typeParts parseType(std::string_view declaration);
std::string canonicalTypeName(std::string_view name);
typeParts effectiveParts(std::string_view declaration, Engine engine);
// A configuration whose TargetEngine names no engine gets the declaration as parsed.
typeParts targetTypeParts(std::string_view declaration, const domain::PlanConfig& config);
// The same with the target engine and mode given directly.
typeParts targetTypeParts(std::string_view declaration, Engine engine, std::string_view mode);

fieldType classifyParts(const typeParts& parts, Engine engine);
fieldType classify(std::string_view declaration, Engine engine);
// "unsupported" when the configuration's TargetEngine names no engine.
fieldType classifyTarget(std::string_view declaration, const domain::PlanConfig& config);
fieldType classifyTarget(std::string_view declaration, Engine engine, std::string_view mode);
// classifyTarget through a process-wide cache keyed by (declaration, engine,
// mode); safe from any number of threads. The result is shared and read-only.
std::shared_ptr<const fieldType> cachedTargetField(std::string_view declaration, Engine engine, std::string_view mode);

std::string formatTypeParts(const typeParts& parts);
std::string typeParametersSQL(const typeParts& parts);
std::string quoteIdentifier(std::string_view name, Engine engine);
bool openGaussACompatibility(const domain::PlanConfig& config);
bool openGaussACompatibility(Engine engine, std::string_view mode);

// Name predicates (normalised upper-case names).
int integerBits(std::string_view name);
bool pgCatalogChar(Engine engine, std::string_view name);
bool pgQualifiedBitName(std::string_view name);
std::string pgCatalogPortableName(std::string_view name);
std::string_view kingbaseBinaryName(std::string_view name);
bool pgIntervalName(std::string_view name);
bool openGaussAnyType(std::string_view name);
bool openGaussLiteralPlaceholder(std::string_view name);
bool openGaussNativeText(std::string_view name);
bool openGaussDenseVectorArray(const typeParts& parts);

// The encrypted-column scalar types (trimmed, lower-cased declaration).
bool pgProtectedScalarType(std::string_view declaration);

}  // namespace zarn::transfer
