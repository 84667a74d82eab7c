#pragma once

// The conversion of one wire value into its value key and its bound value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "domain/wire_value.h"
#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::domain {
struct Column;
}

namespace zarn::transfer {

valueResult valueFor(const domain::WireValue& value, const fieldType& field);
// valueFor(value, field).ok without making the key and the bound value where that is cheaper.
bool valueFits(const domain::WireValue& value, const fieldType& field);
// valueFor(value, field).bound when it is ok, without making the key where that is cheaper.
std::optional<boundValue> boundValueFor(const domain::WireValue& value, const fieldType& field);
// Whether valueFor takes both values and gives them the same key, found
// without building the keys where that is cheaper.
bool sameValueKey(const domain::WireValue& a, const domain::WireValue& b, const fieldType& field);
// For an integer that the reader gave as a number: whether it fits an integer
// field, with valueFor's key appended to `out` when it does; nothing for any
// other value or field.
std::optional<bool> appendReadIntegerKey(std::string& out, const domain::WireValue& value, const fieldType& field);
// The key comes without its "n:" prefix.
valueResult numericValue(const domain::WireValue& value, const fieldType& field);
mpz_class integerMagnitudeLimit(const fieldType& field);

struct decimalPartsResult {
  std::string digits;  // significant digits, no leading or trailing zeros; empty for zero
  int64_t exponent = 0;
  bool negative = false;
  bool ok = false;
};
decimalPartsResult decimalParts(const domain::WireValue& value);
decimalPartsResult decimalPartsOfText(std::string_view text);

std::optional<std::string> scalarText(const domain::WireValue& value);

valueResult bitValue(std::string_view text, const fieldType& field);
valueResult oceanSpatialValue(std::string_view text, std::string_view typeName);
valueResult pgEnumValue(std::string_view text, const fieldType& field);

// Field types of a table's columns under one engine and mode; a later column
// of the same name replaces an earlier one.
std::map<std::string, fieldType, std::less<>> dataColumns(const std::vector<domain::Column>& columns, Engine engine,
                                                          std::string_view mode);

// The value key of a refused value never reaches callers; this names the key of a null.
inline constexpr std::string_view kNullKey = "null";
inline constexpr std::string_view kProtectedEmptyKey = "空密态值";

}  // namespace zarn::transfer
