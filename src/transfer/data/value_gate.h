#pragma once

// Whether one source value may be written into one target column, and in
// which converted form.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/wire_value.h"
#include "transfer/types/value_types.h"

namespace zarn::domain {
struct Column;
struct PlanConfig;
}

namespace zarn::transfer {

using fieldTypes = std::map<std::string, fieldType, std::less<>>;
using valueMap = std::map<std::string, domain::WireValue, std::less<>>;

// What the target stores by itself for each column an insert leaves out,
// where that value is known; computed defaults are left out.
valueMap projectedDefaults(const std::vector<domain::Column>& columns, const fieldTypes& types, Engine engine);

struct convertedValue {
  domain::WireValue value;
  bool ok = false;
};

// The target declaration that the plan's own (not built-in) rule set maps
// this very column to, or nothing. The rules sit above this layer, so the plan
// builder hands the lookup in.
using ruleMappingLookup =
    std::function<std::optional<std::string>(std::string_view sourceDeclaration, std::string_view table,
                                             std::string_view column, const domain::PlanConfig& config)>;

// ok false means the value may not be written; the caller words the refusal.
// Without a lookup no user rule lets an incompatible pair through.
convertedValue convertDataValue(const domain::WireValue& value, std::string_view table, std::string_view column,
                                const fieldType& source, const fieldType& target, const domain::PlanConfig& config,
                                const ruleMappingLookup& mapped = {});

}  // namespace zarn::transfer
