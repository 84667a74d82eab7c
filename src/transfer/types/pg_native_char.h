#pragma once

// The single-byte "char" type of the PG family and its arrays.

#include <string_view>

#include "domain/wire_value.h"
#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// A text is the character itself (empty for code 0, else one byte below 0x80);
// any other value is the signed code (-128 to 127). Key "char:" and the code,
// bound a pgCharArgument of it.
valueResult pgCatalogCharValue(const domain::WireValue& value, const fieldType& field);

// An array text of "char" values, or "pg-char-array:" followed by an integer
// array text of the codes (as the row reader gives it). Key "array:", bound a
// pgCharArrayArgument of the array text of the codes.
valueResult pgCatalogCharArrayValue(std::string_view text, const fieldType& field);

}  // namespace zarn::transfer
