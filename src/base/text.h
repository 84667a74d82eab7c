#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarn::text {

// UTF-8
bool ValidUTF8(std::string_view s);
// Each byte that does not start a valid sequence becomes U+FFFD (surrogates,
// overlong forms and values past U+10FFFF are invalid).
std::string RepairUTF8(std::string_view s);
// Decodes one code point at s[i]; returns it and advances i. Invalid bytes give
// U+FFFD and advance by one.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);
// Writes the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF) to out,
// which has room for four bytes; returns the bytes written.
inline size_t EncodeRune(char* out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// White space as Unicode defines it (the Zs category and the C0/C1 spaces).
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);

// Standard base64 with "=" padding; decoding refuses anything else.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal; decoding accepts either case, in pairs.
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view text);

// The %q form of messages: a double-quoted text with backslash escapes for quotes,
// backslashes, control and non-printing characters and invalid bytes.
std::string Quote(std::string_view s);

// Every occurrence of `secret` replaced by "******". Secrets shorter than 4 bytes are
// left alone: replacing them would garble ordinary text without hiding anything.
std::string Redact(std::string text, std::string_view secret);

// Floats in the text form of messages and value keys: the fewest digits that read
// back at the given width; plain for decimal exponents -4..5, otherwise mantissa,
// "e", sign and at least two exponent digits ("1e+06", "1e-05"). Non-finite values
// print as "NaN", "+Inf", "-Inf".
std::string FormatFloatText(double d);
std::string FormatFloat32Text(float f);

// Shortest digits and decimal exponent of a finite value: value = 0.d1d2... x 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};
ShortestDigits Shortest(double d, bool as_float32);

// ASCII helpers
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Decimal integer parsing of the whole text (optional sign); nothing on any fault.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);

}  // namespace zarn::text
