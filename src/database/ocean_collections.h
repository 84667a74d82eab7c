#pragma once

// OceanBase collections (ARRAY, MAP, VECTOR) with VARCHAR or FLOAT members: the server
// turns strings into hexadecimal and floats into DOUBLE in the select list, so that every
// member arrives exactly, and the returned text is decoded here into a collection text.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/wire_value.h"

namespace zarn::database {

// The shape of one collection column. Depths count the ARRAY levels around a VARCHAR
// (text) or FLOAT (float) member; -1 when the part is not of that kind.
struct oceanWireShape {
  bool mapping = false;
  int key = -1;
  int value = -1;
  int floatKey = -1;
  int floatValue = -1;

  bool hasText() const { return key >= 0 || value >= 0; }
  bool hasFloat() const { return floatKey >= 0 || floatValue >= 0; }
  bool operator==(const oceanWireShape&) const = default;

  // The select expression for the quoted column name (without " AS ").
  std::string projection(std::string_view quoted) const;
  // The server's text of the projected column as a collection text.
  Result<domain::WireValue> decode(const domain::WireValue& wire) const;
};

oceanWireShape oceanCollectionShape(std::string_view declared_type);
// ARRAY levels (at most six) around a VARCHAR(n) member, or around FLOAT when `float_member`.
int oceanCollectionElementDepth(std::string_view type, bool float_member);

std::string oceanExactElements(std::string_view expression, int text_depth, int float_depth);
std::string oceanArrayMap(std::string_view expression, std::string_view format, int depth);

// Element lists: depth 0 expects hexadecimal strings, d > 0 arrays of depth d - 1, a
// negative depth numbers or arrays of numbers at any level.
Result<std::vector<std::string>> oceanHexArray(std::string_view text, int depth);
Result<std::vector<std::string>> oceanHexArrayParts(const json::Value::Array& elements, int depth);
Result<std::string> oceanHexArrayPart(const json::Value& element, int depth);

}  // namespace zarn::database
