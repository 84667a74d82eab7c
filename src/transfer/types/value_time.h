#pragma once

// Time, instant and range values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

valueResult timeValue(std::string_view text, const fieldType& field);
// Whether timeValue accepts a text, found without building its key or bound
// text; nothing for the kinds that only the full conversion can tell.
std::optional<bool> timeFits(std::string_view text, const fieldType& field);
// For timestamps: timeValue's answer with its bound text but without its key.
// Nothing for the kinds that only the full conversion can tell.
std::optional<valueResult> timeBound(std::string_view text, const fieldType& field);
// For timestamps: whether timeValue takes both texts and gives them the same key,
// found without building either. Nothing where only the full conversion can tell.
std::optional<bool> sameTimeKey(std::string_view a, std::string_view b, const fieldType& field);

// An instant as nanoseconds since 1970-01-01T00:00:00Z (proleptic Gregorian).
struct pgInstant {
  int64_t seconds = 0;  // seconds since the epoch
  int32_t nanos = 0;    // 0..999999999
};
std::optional<pgInstant> parsePGInstant(std::string_view text, bool allowZoneless);
// YYYY-MM-DDTHH:MM:SS[.fraction]Z, fraction without trailing zeros.
std::string formatUTCInstant(const pgInstant& instant);

valueResult portableRangeValue(std::string_view text, const fieldType& field);
std::optional<std::string> normalizeRangeEndpoint(std::string_view endpoint, const fieldType& field);

}  // namespace zarn::transfer
