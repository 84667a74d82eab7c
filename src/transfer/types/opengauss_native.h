#pragma once

// openGauss engine-native types written back under their own names: their DDL
// spelling and the checks of their text values (also NAME, HASH16 and
// INT2VECTOR of KingbaseES).

#include <optional>
#include <string>
#include <string_view>

#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// The value of an engine-native text column, checked by its type name; the key
// is "raw:" and the value used, which is also bound as text.
valueResult pgNativeTextValue(std::string_view text, const fieldType& field);
// The DDL spelling of an engine-native type; nothing when it may not be written.
std::optional<std::string> openGaussNativeTypeSQL(const typeParts& parts);

// The length of one field of a record text as the server counts it: bytes when
// unquoted; when quoted, the characters between the quotes, a doubled quote or
// a backslash pair counting one.
size_t pgRecordNameLength(std::string_view field);

}  // namespace zarn::transfer
