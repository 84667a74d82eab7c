#pragma once

// PG-family array values: array texts in the PostgreSQL output form, read once
// left to right, every element converted under the element type, giving the
// "array:" value key and the rewritten array text that is bound for the column.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// (value key, array text, ok); when ok is false the texts mean nothing.
struct pgArrayText {
  std::string key;
  std::string text;
  bool ok = false;
};

// (element key, element value text, ok).
struct pgArrayElementText {
  std::string key;
  std::string text;
  bool ok = false;
};

// One declared dimension of the "[lower:upper]...=" decoration.
struct arrayBound {
  int64_t lower = 0;
  int64_t length = 0;
};

// A cursor over one array text. The element types decide the delimiter and
// the conversion of each element; the outputs are built while reading.
struct arrayReader {
  std::string_view text;
  size_t pos = 0;
  const fieldType* sourceElement = nullptr;
  const fieldType* targetElement = nullptr;
  std::string keyBody;
  std::string rewritten;

  // The optional decoration; nothing when it is malformed. No decoration gives
  // an empty list. The decoration is copied to `rewritten` as written.
  std::optional<std::vector<arrayBound>> readBounds();
  // One level at `depth` (1 for the outermost): its dimension list, element
  // count first; nothing when the level is refused.
  std::optional<std::vector<int64_t>> readArray(int depth);
  // One element up to the delimiter or "}" (not consumed). Nothing when the
  // element is refused; `isNull` tells an unquoted, unescaped NULL.
  std::optional<std::string> readElement(char delimiter, bool& isNull);
};

// ";" for BOX elements, "," otherwise.
char arrayDelimiter(const fieldType& element);

// The element field type of an array field: its type parts without dimensions,
// classified under the same engine.
fieldType arrayElementField(const fieldType& array);

// valueFor of an array column: the key, and the rewritten text as the bound value
// (KingbaseES SYS.BIT arrays give their own key and binary argument).
valueResult pgArrayValue(std::string_view text, const fieldType& field);
// A source array value converted for a target array column.
pgArrayText pgArrayValueFor(std::string_view text, const fieldType& source, const fieldType& target);
// The reader over one array text with the two element field types.
pgArrayText pgArrayWireValue(std::string_view text, const fieldType& sourceElement, const fieldType& targetElement);

pgArrayElementText pgArrayElement(std::string_view element, const fieldType& sourceElement,
                                  const fieldType& targetElement);
pgArrayElementText pgArrayBinaryElement(std::string_view element, const fieldType& sourceElement,
                                        const fieldType& targetElement);
// A bytea element in the hexadecimal ("\x...") or escape form.
std::optional<std::string> pgArrayBytea(std::string_view element);

}  // namespace zarn::transfer
