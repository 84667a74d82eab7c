#pragma once

// Small helpers shared by the type model and the value converters.

#include <cstdint>
#include <cstring>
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

// Only ASCII characters other than NUL, looked at eight bytes at a time: most
// cells of a table are, and a check of every cell must be quick about them.
inline bool plainASCII(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    // A byte from 0x80 up sets its own high bit; a zero byte sets one on borrowing.
    if ((w | ((w - kOnes) & ~w)) & kHighs) return false;
  }
  for (; i < n; ++i)
    if (p[i] == '\0' || static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// Valid UTF-8 without a NUL character: what every text-only kind requires.
bool cleanText(std::string_view s);

// The whole text is a signed decimal integer (optional sign, digits only);
// nothing when it is not one or does not fit 64 bits.
std::optional<int64_t> parseSignedDecimal(std::string_view s);

// YYYY-MM-DD naming a real calendar date (any four-digit year).
bool readDate(std::string_view s, int& year, int& month, int& day);

}  // namespace zarn::transfer::detail
