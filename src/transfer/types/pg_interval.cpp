// PG-family intervals.

#include "transfer/types/pg_interval.h"

#include <array>
#include <charconv>
#include <limits>

#include <re2/re2.h>

#include "base/text.h"

#include "transfer/types/value_internal.h"

namespace zarn::transfer {

namespace {

// Minutes and seconds are limited to 00 to 59 by the pattern itself. Hours may have up to 10
// digits, the length of kMaxClockHours, and are range-checked after the match.
const RE2& clockPattern() {
  static const RE2 p(R"(^([+-]?)([0-9]{1,10}):([0-5][0-9]):([0-5][0-9])(?:\.([0-9]{1,6}))?$)");
  return p;
}
// Forces the pattern to be compiled during static initialisation instead of on the first interval.
[[maybe_unused]] const bool kClockPatternBuilt = (clockPattern(), true);

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr uint64_t kMicrosPerHour = 60 * kMicrosPerMinute;
// The most hours a clock may show: the largest that a signed 64-bit count of
// microseconds can hold.
constexpr uint64_t kMaxClockHours = 2562047788;

// Expects digits only and checks neither that nor overflow; the clock pattern guarantees both with
// at most 10 digits. An empty view gives 0.
uint64_t digitsValue(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Pads with zeros on the left and never cuts: at width 2, 5 becomes 05 and 123 stays 123.
void appendPadded(std::string& out, uint64_t v, size_t width) {
  char tmp[24];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
  size_t n = static_cast<size_t>(p - tmp);
  if (n < width) out.append(width - n, '0');
  out.append(tmp, p);
}

// Zero takes a plus sign, so it has a single spelling, +0. The minus sign comes from to_chars.
void appendSigned(std::string& out, int64_t v) {
  char tmp[24];
  if (v >= 0) out.push_back('+');
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, p);
}

// Three number and unit pairs, for years, months and days, plus one clock.
constexpr size_t kMaxFields = 7;

// Splits at runs of white space into 1 to 7 fields; nothing for more or none.
std::optional<size_t> splitFields(std::string_view text, std::array<std::string_view, kMaxFields>& fields) {
  size_t n = 0, i = 0, start = std::string_view::npos;
  auto add = [&](size_t end) {
    if (n == kMaxFields) return false;
    fields[n++] = text.substr(start, end - start);
    start = std::string_view::npos;
    return true;
  };
  while (i < text.size()) {
    // DecodeRune moves i past the character, so its first byte is kept here; a field ends there
    // when the character is white space.
    size_t at = i;
    bool space = text::IsSpace(text::DecodeRune(text, i));
    if (space && start != std::string_view::npos) {
      if (!add(at)) return std::nullopt;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A field that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos && !add(text.size())) return std::nullopt;
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> pgIntervalTypeSQL(const typeParts& parts) {
  if (!parts.suffix.empty() || !parts.lengthUnit.empty() || parts.dimensions > 6) return std::nullopt;
  if (!parts.parameters.empty()) {
    const std::string& p = parts.parameters;
    // The precision must be one digit from 0 to 6, and is accepted only where seconds can occur:
    // on plain INTERVAL or on a name ending in SECOND.
    if (p.size() != 1 || p[0] < '0' || p[0] > '6') return std::nullopt;
    if (parts.name != "INTERVAL" && !parts.name.ends_with("SECOND")) return std::nullopt;
  }
  return formatTypeParts(parts);
}

std::optional<int64_t> intervalClockMicros(std::string_view clock) {
  re2::StringPiece sign, hours, minutes, seconds, fraction;
  if (!RE2::FullMatch(re2::StringPiece(clock.data(), clock.size()), clockPattern(), &sign, &hours, &minutes,
                      &seconds, &fraction))
    return std::nullopt;
  const uint64_t h = digitsValue(std::string_view(hours.data(), hours.size()));
  // Checked before multiplying so that the unsigned sum below cannot wrap around.
  if (h > kMaxClockHours) return std::nullopt;
  uint64_t micros = 0;
  // Scales the fraction to six digits by filling zeros on the right: .5 gives 500000, .789 gives
  // 789000, and no fraction gives 0.
  for (size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  const uint64_t magnitude = h * kMicrosPerHour +
                             digitsValue(std::string_view(minutes.data(), minutes.size())) * kMicrosPerMinute +
                             digitsValue(std::string_view(seconds.data(), seconds.size())) * kMicrosPerSecond + micros;
  const bool negative = !sign.empty() && sign[0] == '-';
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one microsecond further: 2562047788:00:54.775807 fits with either
  // sign, while a final 8 instead of 7 fits only with a minus.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - magnitude);  // two's complement: 2^63 gives the minimum
  return static_cast<int64_t>(magnitude);
}

valueResult pgIntervalValue(std::string_view text, const fieldType&) {
  std::array<std::string_view, kMaxFields> fields;
  auto count = splitFields(text, fields);
  if (!count) return {};

  int64_t months = 0, days = 0;
  bool seenYears = false, seenMonths = false, seenDays = false;
  size_t i = 0;
  // Consumes number and unit pairs in any order. An odd field count leaves one last field for the
  // clock, so "1 year 2 mons 3 days 04:05:06.789" has three pairs and then the clock, while "1
  // day" leaves the clock at zero.
  for (; i + 1 < *count; i += 2) {
    auto number = detail::parseSignedDecimal(fields[i]);
    if (!number || *number < std::numeric_limits<int32_t>::min() || *number > std::numeric_limits<int32_t>::max())
      return {};
    std::string_view unit = fields[i + 1];
    if (unit == "year" || unit == "years") {
      // Singular and plural share one flag, so "1 year 2 years" is refused instead of being
      // summed.
      if (seenYears) return {};
      seenYears = true;
      months += 12 * *number;
    } else if (unit == "mon" || unit == "mons" || unit == "month" || unit == "months") {
      if (seenMonths) return {};
      seenMonths = true;
      months += *number;
    } else if (unit == "day" || unit == "days") {
      if (seenDays) return {};
      seenDays = true;
      days = *number;
    } else {
      return {};
    }
  }
  int64_t clock = 0;
  if (i < *count) {
    auto c = intervalClockMicros(fields[i]);
    if (!c) return {};
    clock = *c;
  }
  // Each number fitted 32 bits, but the total may not: 178956971 years are 2147483652 months, just
  // above the limit.
  if (months < std::numeric_limits<int32_t>::min() || months > std::numeric_limits<int32_t>::max()) return {};

  // Years fold into months, but nothing is carried between months, days and clock, so "1 day" and
  // "24:00:00" keep different keys.
  std::string canonical;
  canonical.reserve(48);
  appendSigned(canonical, months);
  canonical.append(" mons ");
  appendSigned(canonical, days);
  canonical.append(" days ");
  canonical.push_back(clock < 0 ? '-' : '+');
  // Negated as unsigned because the minimum 64-bit value has no positive signed counterpart. The
  // sign is already written, so the parts below are cut from the magnitude.
  const uint64_t magnitude = clock < 0 ? 0 - static_cast<uint64_t>(clock) : static_cast<uint64_t>(clock);
  appendPadded(canonical, magnitude / kMicrosPerHour, 2);
  canonical.push_back(':');
  appendPadded(canonical, magnitude % kMicrosPerHour / kMicrosPerMinute, 2);
  canonical.push_back(':');
  appendPadded(canonical, magnitude % kMicrosPerMinute / kMicrosPerSecond, 2);
  canonical.push_back('.');
  appendPadded(canonical, magnitude % kMicrosPerSecond, 6);

  valueResult r;
  // The key copies the text before the next line moves it away.
  r.key = "interval:" + canonical;
  r.bound = std::move(canonical);
  r.ok = true;
  return r;
}

}  // namespace zarn::transfer
