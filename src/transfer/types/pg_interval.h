#pragma once

// PG-family intervals: the INTERVAL declarations that may be written in DDL and
// the canonical form of interval values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// The type SQL of an INTERVAL declaration; nothing when it may not be written.
// The caller has already recognised the name as an interval name.
std::optional<std::string> pgIntervalTypeSQL(const typeParts& parts);

// An interval in the engines' default output style ("1 year 2 mons 3 days
// 04:05:06.789", "-1 days +02:00:00"): key "interval:" followed by the canonical
// text "+14 mons +3 days +04:05:06.789000", bound the canonical text.
valueResult pgIntervalValue(std::string_view text, const fieldType& field);

// The clock part [+-]H:MM:SS[.ffffff] as signed microseconds.
std::optional<int64_t> intervalClockMicros(std::string_view clock);

}  // namespace zarn::transfer
