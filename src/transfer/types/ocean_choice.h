#pragma once

// OceanBase ENUM and SET columns.

#include <optional>
#include <string>
#include <string_view>

#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// "ENUM", "SET" or empty for a declared type.
std::string_view oceanChoiceKind(std::string_view declaration);
// Whether a member record may be trusted for that kind.
bool validOceanChoice(std::string_view kind, const domain::OceanChoiceType* choices);
valueResult oceanChoiceValue(std::string_view text, const fieldType& field);
// The ENUM or SET type SQL from a trusted member record; nothing otherwise.
std::optional<std::string> oceanChoiceSQL(std::string_view kind, const domain::OceanChoiceType* choices);

}  // namespace zarn::transfer
