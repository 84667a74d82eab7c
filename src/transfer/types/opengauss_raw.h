#pragma once

// openGauss RAW values. Their wire form is the base64 of the server's text of
// the value, which is the bytes in hexadecimal; every other byte string travels
// as the base64 of the bytes themselves.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/wire_value.h"
#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// An openGauss field whose type name is RAW.
bool openGaussRawField(const fieldType& field);
// The bytes of a RAW wire text.
Result<std::string> decodeOpenGaussRawWire(std::string_view text);
// Key "x:" and the base64 of the bytes, as every binary value; bound as the
// bytes in upper-case hexadecimal text.
valueResult openGaussRawValue(std::string_view text, const fieldType& field);
// A binary wire value between a RAW column and a plain byte-string column:
// from the RAW form to plain base64 when the source is RAW, else the other way.
std::optional<domain::WireValue> convertOpenGaussRawWire(const domain::WireValue& value, const fieldType& source);

}  // namespace zarn::transfer
