#pragma once

// Small helpers shared by the type model and the value converters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/types/value_types.h"

namespace zarn::transfer::detail {

inline std::string_view trimASCII(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v'))
    ++b;
  while (e > b &&
         (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\f' ||
          s[e - 1] == '\v'))
    --e;
  return s.substr(b, e - b);
}

// Valid UTF-8 without a NUL character: what every text-only kind requires.
bool cleanText(std::string_view s);

// The whole text is a signed decimal integer (optional sign, digits only);
// nothing when it is not one or does not fit 64 bits.
std::optional<int64_t> parseSignedDecimal(std::string_view s);

// YYYY-MM-DD naming a real calendar date (any four-digit year).
bool readDate(std::string_view s, int& year, int& month, int& day);

}  // namespace zarn::transfer::detail
