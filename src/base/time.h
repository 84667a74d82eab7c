#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::timeutil {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A parsed RFC 3339 time: the instant, held for every year 0000 to 9999, and the
// offset it was written with.
struct Time {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0..999999999
  int offset_seconds = 0;

  // The instant on the nanosecond clock; nothing outside its range (about 1677 to 2262).
  std::optional<SysTime> Instant() const;
};

// RFC 3339: "2006-01-02T15:04:05Z" or with "+08:00"; "t"/"z" and a space in place
// of "T" are refused; a fraction of 1 to 9 digits is allowed.
std::optional<Time> ParseRFC3339(std::string_view s);

// UTC text with at most nine fraction digits, trailing zeros dropped:
// "2026-12-21T20:24:06.5Z".
std::string FormatUTC(SysTime t);

// The service's current time stamp.
SysTime Now();
std::string NowText();

}  // namespace zarn::timeutil
