#pragma once

// Whether one source value may be written into one target column, and in
// which converted form.

#include <string_view>

#include "domain/wire_value.h"
#include "transfer/types/value_types.h"

namespace zarn::domain {
struct PlanConfig;
}

namespace zarn::transfer {

struct convertedValue {
  domain::WireValue value;
  bool ok = false;
};

// ok false means the value may not be written; the caller words the refusal.
convertedValue convertDataValue(const domain::WireValue& value, std::string_view table, std::string_view column,
                                const fieldType& source, const fieldType& target, const domain::PlanConfig& config);

}  // namespace zarn::transfer
