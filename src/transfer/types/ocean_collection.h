#pragma once

// OceanBase collection types (MAP, ARRAY, VECTOR, SPARSEVECTOR), the openGauss
// dense vector, and OceanBase bitmaps.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// One node of a parsed collection declaration.
struct oceanCollectionType {
  // MAP, ARRAY, VECTOR, SPARSEVECTOR, VARCHAR, or a scalar INT, TINYINT,
  // SMALLINT, BIGINT, FLOAT or DOUBLE.
  std::string name;
  int64_t size = -1;  // the VECTOR dimension or the VARCHAR length; -1 when not given
  bool isUnsigned = false;
  std::shared_ptr<const oceanCollectionType> key;      // MAP only
  std::shared_ptr<const oceanCollectionType> element;  // MAP value, ARRAY element

  // The canonical declaration text.
  std::string declaration() const;
  // FLOAT, VECTOR or SPARSEVECTOR anywhere in the type.
  bool needsExactFloat() const;
  // The canonical text of one scalar token of this node; nothing when refused.
  std::optional<std::string> number(std::string_view token) const;
};

// The same for a tree that may be absent (false then).
bool needsExactFloat(const oceanCollectionType* type);

// The collection a declaration names, or none.
std::shared_ptr<const oceanCollectionType> parseOceanCollection(std::string_view declaration);
// One part of a collection declaration at a nesting depth (0 for the whole), or none.
std::shared_ptr<const oceanCollectionType> parseOceanCollectionPart(std::string_view part, int depth);
// The collection of an openGauss PG_CATALOG.VECTOR declaration, or none. Without a
// dimension the VECTOR has size -1 and each value gives its own.
std::shared_ptr<const oceanCollectionType> openGaussDenseVector(const typeParts& parts);

valueResult oceanCollectionValue(std::string_view text, const oceanCollectionType& type, bool textEscapes);
valueResult oceanBitmapValue(std::string_view text);

}  // namespace zarn::transfer
