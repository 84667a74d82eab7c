#pragma once

// openGauss vector values, selected as the hexadecimal of their send form and printed
// here with every single-precision coefficient exact.

#include "base/result.h"
#include "database/adapter.h"
#include "domain/wire_value.h"

namespace zarn::database {

inline constexpr int kOpenGaussVectorMaxDimension = 16000;

Result<domain::WireValue> openGaussVectorWire(const Cell& cell);

}  // namespace zarn::database
