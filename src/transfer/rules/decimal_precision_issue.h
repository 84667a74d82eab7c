#pragma once

#include <string>
#include <string_view>

#include "transfer/types/value_types.h"

namespace zarn::transfer {

// Why a decimal target exceeds the engine's limits; empty when it does not.
std::string decimalTargetLimitIssue(const typeParts& target, Engine engine);

}  // namespace zarn::transfer
