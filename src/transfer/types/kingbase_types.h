#pragma once

// KingbaseES native types: the native type table and the KingbaseES value forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"
#include "domain/wire_value.h"

namespace zarn::transfer {

// One row of the native type table.
struct kingbaseNativeSpec {
  std::string_view sql;
  bool binary = false;
  int64_t binarySize = 0;  // 0: unbounded
  bool parameter = false;
  int integerBits = 0;
  bool isUnsigned = false;
  std::string_view oceanSQL;
};

struct kingbaseNativeLookup {
  const kingbaseNativeSpec* row = nullptr;
  bool known = false;
  bool supported = false;
};

// The row of a parsed declaration, whether its name is in the table, and whether
// the declaration as a whole is accepted by it.
kingbaseNativeLookup kingbaseNativeType(const typeParts& parts);

bool kingbaseMySQLMode(const domain::PlanConfig& config);
bool kingbaseMySQLMode(Engine engine, std::string_view mode);

// For a KingbaseES native field without dimensions, the OceanBase declaration
// that holds the same values; otherwise empty.
std::string_view kingbaseOceanScalarType(const fieldType& field);

// The KingbaseES spelling of a declaration in DDL. handled with an empty text:
// a KingbaseES catalogue type that may not be written; not handled: the
// declaration is left to the general rules.
struct kingbaseTypeSpelling {
  std::string text;
  bool handled = false;
};
kingbaseTypeSpelling kingbaseCatalogTypeSQL(const typeParts& parts);

// A KingbaseES field of type SYS.BIT with at least one array dimension.
bool kingbaseCompatibilityBitArray(const fieldType& field);

// BINARY and VARBINARY text: "0x" and hexadecimal digits, or the base64 of that text.
std::optional<std::string> parseKingbaseBinary(std::string_view text);
// "0x" and two upper-case hexadecimal digits per byte.
std::string kingbaseBinaryText(std::string_view bytes);

valueResult kingbaseBinaryValue(std::string_view text, const fieldType& field);
// A binary wire value from the source column's form into the target column's form;
// nothing when it is no text or does not decode.
std::optional<domain::WireValue> convertKingbaseBinaryWire(const domain::WireValue& value, const fieldType& source,
                                                           const fieldType& target);

// "kb-bit-array:" and the hexadecimal of a SYS.BIT array's binary form.
valueResult kingbaseBitArrayValue(std::string_view text);
// Checks the binary form of a SYS.BIT array and clears its has-null flag when no
// element is NULL.
bool canonicalizeKingbaseBitArray(std::string& bytes);

valueResult kingbaseCompatibilityBitValue(std::string_view text, const fieldType& field);
valueResult kingbaseNamespaceValue(std::string_view text, const fieldType& field);

}  // namespace zarn::transfer
