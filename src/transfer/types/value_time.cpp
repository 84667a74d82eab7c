// Dates and times, PostgreSQL instants and the portable ranges.

#include <charconv>

#include <re2/re2.h>

#include "base/text.h"
#include "transfer/types/value.h"
#include "transfer/types/value_time.h"
#include "transfer/types/value_internal.h"

namespace zarn::transfer {

namespace {

// The pattern settles the shape and holds minutes and seconds to 00..59, but it takes one to three
// hour digits and a minus sign. clockValue and clockFits must therefore check the hour and the
// sign themselves.
struct timePatterns {
  RE2 clock{R"(^(-?)(\d{1,3}):([0-5]\d):([0-5]\d)(?:\.(\d{1,9}))?$)"};
};

// A static local is built once, even when several threads arrive together, and it also works when
// another static initialiser calls in early.
const timePatterns& patterns() {
  static const timePatterns p;
  return p;
}
// Calling patterns() while the namespace variables are initialised compiles the expression then,
// so the first converted value does not pay for it. The comma operator drops the returned
// reference and leaves true.
[[maybe_unused]] const bool kPatternsBuilt = (patterns(), true);

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before. That puts a
  // leap day at the very end of its year, where it shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get a floor: year -1
  // gives era -1 and yoe 399, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. The factor 153/5 reproduces the 31 and 30 day month lengths: for
  // 1 April the month index is 1, and (153 + 2) / 5 gives 31, the days of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01, era 4 gives 584388 and doe is 135080, which add up to 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The exact inverse of daysFromCivil, also for days before the epoch. The two must keep the same
// March-based year and the same constants.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096 becomes
  // 145999 and yields year 399; a plain division would yield 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March, so 0..9 are March to December and 10 and 11 are January and
  // February, which the last line puts back into the following calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads two digits at `at` and leaves `out` untouched on failure. The length test comes first, so
// callers may pass a position at or past the end.
bool digits2(std::string_view s, size_t at, int& out) {
  if (at + 2 > s.size()) return false;
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

// Holds for 0..99 only; a larger value would produce a character that is not a digit.
void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// A time of day: HH:MM:SS with an optional fraction of 1 to 9 digits.
struct clockTime {
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  // This is a view into the parsed text, so that text must outlive the clockTime.
  std::string_view fraction;  // as written, trailing zeros removed
};

// The optional fraction after a clock's seconds: "." and 1 to 9 digits.
bool readFraction(std::string_view s, size_t& pos, clockTime& c) {
  // A missing point is a success that leaves the fraction empty and the nanoseconds at 0. On a
  // failure below, pos has already moved, so callers must give up rather than retry from it.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // Nine digits at most keep the number below 10^9, which fits the 32-bit field.
    if (n < 1 || n > 9) return false;
    std::string_view f = s.substr(start, n);
    static constexpr int32_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    int32_t nanos = 0;
    for (char d : f) nanos = nanos * 10 + (d - '0');
    // Scales the digits to nanoseconds: ".25" has two digits, so 25 is multiplied by kScale[7] and
    // becomes 250000000.
    c.nanos = nanos * kScale[9 - n];
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
    c.fraction = f;
  }
  return true;
}

// Requires exactly two digits for each part, unlike the looser clock pattern. Each index is read
// after a length test has covered it, and pos moves on only when the eight characters are
// accepted.
bool readClock(std::string_view s, size_t& pos, clockTime& c) {
  if (!digits2(s, pos, c.hour) || pos + 8 > s.size() || s[pos + 2] != ':' || !digits2(s, pos + 3, c.minute) ||
      s[pos + 5] != ':' || !digits2(s, pos + 6, c.second))
    return false;
  // 24:00:00 and a leap second of 60 are refused here, though digits2 reads them.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  pos += 8;
  return readFraction(s, pos, c);
}

// The zone at the end of a text: "Z", or a sign with HH:MM:SS, HH:MM, HHMM or HH,
// tried in that order; `colonOnly` admits only "Z" and the HH:MM form.
bool readZone(std::string_view s, bool colonOnly, int& offset) {
  // The whole of `s` has to be the zone. The exact sizes tested below make any trailing text a
  // failure, and so is an empty zone.
  if (s == "Z") {
    offset = 0;
    return true;
  }
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  int sign = s[0] == '-' ? -1 : 1;
  std::string_view z = s.substr(1);
  int h = 0, m = 0, sec = 0;
  bool ok = false;
  if (colonOnly) {
    ok = z.size() == 5 && z[2] == ':' && digits2(z, 0, h) && digits2(z, 3, m);
  } else if (z.size() == 8 && z[2] == ':' && z[5] == ':') {
    ok = digits2(z, 0, h) && digits2(z, 3, m) && digits2(z, 6, sec);
  } else if (z.size() == 5 && z[2] == ':') {
    ok = digits2(z, 0, h) && digits2(z, 3, m);
  } else if (z.size() == 4) {
    ok = digits2(z, 0, h) && digits2(z, 2, m);
  } else if (z.size() == 2) {
    ok = digits2(z, 0, h);
  }
  if (!ok || h > 23 || m > 59 || sec > 59) return false;
  // Seconds east of UTC, so callers subtract the offset to reach UTC. "+05:30" gives 19800 and
  // "-0330" gives -12600.
  offset = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// A date and time of day, "T" between them.
struct localTime {
  int year = 0, month = 0, day = 0;
  clockTime clock;
};

// `blankToo` also takes a blank for the "T": the text as written, before its
// first blank is turned into one.
bool readLocal(std::string_view s, size_t& pos, localTime& t, bool blankToo = false) {
  // The length test covers the ten characters of the date and the separator, which makes reading
  // s[pos + 10] valid.
  if (s.size() < pos + 11 || (s[pos + 10] != 'T' && !(blankToo && s[pos + 10] == ' '))) return false;
  if (!detail::readDate(s.substr(pos, 10), t.year, t.month, t.day)) return false;
  pos += 11;
  return readClock(s, pos, t.clock);
}

// Counts the written date and clock as if they were UTC. A caller that knows a zone must still
// subtract its offset.
int64_t localSeconds(const localTime& t) {
  return daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * kSecondsPerDay +
         t.clock.hour * 3600 + t.clock.minute * 60 + t.clock.second;
}

// Pads the year to at least four digits after any minus sign, so year -5 becomes "-0005"; a year
// above 9999 keeps all its digits.
void appendDate(std::string& out, int64_t y, unsigned m, unsigned d) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  char tmp[24];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, y);
  for (ptrdiff_t n = p - tmp; n < 4; ++n) out.push_back('0');
  out.append(tmp, p);
  out.push_back('-');
  put2(out, static_cast<int>(m));
  out.push_back('-');
  put2(out, static_cast<int>(d));
}

void appendFraction(std::string& out, int32_t nanos, int maxDigits) {
  if (nanos == 0) return;
  char f[9];
  for (int i = 8; i >= 0; --i) {
    f[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  // Digits past maxDigits are cut, not rounded: 123456789 with a limit of 6 gives ".123456". When
  // only zeros remain, as for 100 nanoseconds with that limit, not even the point is written.
  int n = maxDigits;
  while (n > 0 && f[n - 1] == '0') --n;
  if (n == 0) return;
  out.push_back('.');
  out.append(f, static_cast<size_t>(n));
}

// YYYY-MM-DD, sep, HH:MM:SS and a fraction of at most maxDigits, no trailing zeros.
std::string formatInstant(const pgInstant& at, char sep, int maxDigits) {
  // Rounds the day count down so that the time of day is never negative. For -1 second, days is -1
  // and rest is 86399, which prints 1969-12-31 23:59:59.
  int64_t days = at.seconds >= 0 ? at.seconds / kSecondsPerDay : -((-at.seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  int64_t rest = at.seconds - days * kSecondsPerDay;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out;
  out.reserve(32);
  appendDate(out, y, m, d);
  out.push_back(sep);
  put2(out, static_cast<int>(rest / 3600));
  out.push_back(':');
  put2(out, static_cast<int>(rest / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<int>(rest % 60));
  appendFraction(out, at.nanos, maxDigits);
  return out;
}

// The year after the shift to UTC, which can differ from the written one:
// 9999-12-31T23:30:00-01:00 lies in year 10000.
int64_t utcYear(const pgInstant& at) {
  int64_t days = at.seconds >= 0 ? at.seconds / kSecondsPerDay : -((-at.seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return y;
}

// A size of -1 sets no limit. Callers pass the fraction with its trailing zeros removed, so ".500"
// fits a field of size 1.
bool fractionFits(std::string_view fraction, const fieldType& field) {
  return field.size == -1 || (field.size >= 0 && fraction.size() <= static_cast<uint64_t>(field.size));
}

// Later blanks stay in place, so the parsers still refuse them.
std::string firstBlankTo(std::string_view s, char c) {
  std::string out(s);
  if (auto i = out.find(' '); i != std::string::npos) out[i] = c;
  return out;
}

// The single way to a full success in this file; refusals return a default valueResult. Both
// strings are owned by the result, so it may outlive the text it was read from.
valueResult accepted(std::string key, std::string bound) {
  valueResult r;
  r.key = std::move(key);
  r.bound = std::move(bound);
  r.ok = true;
  return r;
}

// Builds a canonical key for comparison while the bound text stays as written. clockFits repeats
// these rules without the strings, so a change to what is accepted belongs in both.
valueResult clockValue(std::string_view text, const fieldType& field) {
  re2::StringPiece sign, hours, minutes, seconds, fraction;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), patterns().clock, &sign, &hours, &minutes, &seconds,
                      &fraction))
    return {};
  std::string_view frac(fraction.data(), fraction.size());
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  if (!fractionFits(frac, field)) return {};
  int h = 0;
  for (char c : std::string_view(hours.data(), hours.size())) h = h * 10 + (c - '0');
  // These fields take a sign and hours up to 838. The others are held to a time of day, 0..23
  // without a sign.
  const bool extended =
      field.engine == Engine::OceanBase || (field.engine == Engine::KingbaseES && field.parts.name == "SYS.TIME");
  if (extended) {
    if (h > 838) return {};
    // 838:59:59 is the outer limit in both directions, so a fraction other than zero would pass
    // it.
    if (h == 838 && minutes == "59" && seconds == "59" && !frac.empty()) return {};
  } else if (h > 23 || !sign.empty()) {
    return {};
  }
  std::string key = "t:";
  // A negative zero is the server's zero: it is stored and read back without its sign.
  const bool zero = h == 0 && minutes == "00" && seconds == "00" && frac.empty();
  if (!zero) key.append(sign.data(), sign.size());
  // The hour is written afresh with at least two digits, so "7:05:00" and "007:05:00" share the
  // key "t:07:05:00".
  if (h < 10) key.push_back('0');
  key.append(std::to_string(h));
  key.push_back(':');
  key.append(minutes.data(), minutes.size());
  key.push_back(':');
  key.append(seconds.data(), seconds.size());
  if (!frac.empty()) {
    key.push_back('.');
    key.append(frac);
  }
  return accepted(std::move(key), std::string(text));
}

valueResult zonedClockValue(std::string_view text, const fieldType& field) {
  std::string s(text);
  // Drops a placeholder date of eleven characters in front of the clock, then the first blank, so
  // "12:00:00 +08" reads as "12:00:00+08".
  if (s.starts_with("0000-01-01T")) s.erase(0, 11);
  if (auto i = s.find(' '); i != std::string::npos) s.erase(i, 1);
  size_t pos = 0;
  clockTime c;
  int offset = 0;
  if (!readClock(s, pos, c) || !readZone(std::string_view(s).substr(pos), false, offset)) return {};
  if (!fractionFits(c.fraction, field)) return {};
  std::string key = "tz:";
  put2(key, c.hour);
  key.push_back(':');
  put2(key, c.minute);
  key.push_back(':');
  put2(key, c.second);
  if (!c.fraction.empty()) {
    key.push_back('.');
    key.append(c.fraction);
  }
  // A zero offset gets one spelling, so "Z" and "+00:00" share a key. Other offsets stay part of
  // the key in full, "+0530" as "+05:30:00": the same moment written in two zones gives two keys
  // here, unlike for timestamps.
  if (offset == 0) {
    key.push_back('Z');
  } else {
    int a = offset < 0 ? -offset : offset;
    key.push_back(offset < 0 ? '-' : '+');
    put2(key, a / 3600);
    key.push_back(':');
    put2(key, a / 60 % 60);
    key.push_back(':');
    put2(key, a % 60);
  }
  // c.fraction points into s, so the key has to be complete before s is moved away.
  return accepted(std::move(key), std::move(s));
}

// The date, time of day and zone of a timestamp as timestampValue takes it, for
// every field but the one that first goes through an instant. A blank anywhere
// but after the date fails whether or not it was turned into a "T", so the text
// is read as it stands.
bool readTimestamp(std::string_view text, const fieldType& field, localTime& t, int& offset) {
  const bool zoned = field.kind == fieldKind::timestampZone;
  size_t pos = 0;
  offset = 0;
  // readDate takes any four-digit year, so year 0000 has to be refused here.
  if (!readLocal(text, pos, t, true) || t.year <= 0) return false;
  if (zoned) {
    if (!readZone(text.substr(pos), true, offset)) return false;
  } else if (pos != text.size()) {
    return false;
  }
  if (!fractionFits(t.clock.fraction, field)) return false;
  if (zoned && field.engine == Engine::OceanBase) {
    // The bound text for OceanBase is written in UTC, so the range is checked after the shift. A
    // text in year 9999 with a negative offset can fall outside it.
    const int64_t y = utcYear(pgInstant{localSeconds(t) - offset, t.clock.nanos});
    return y >= 1 && y <= 9999;
  }
  return true;
}

// Such a field has its text rewritten as a UTC instant before any check. The shortcuts timeFits,
// timeBound and sameTimeKey give no answer for it and leave it to timeValue.
bool instantFirst(const fieldType& field) {
  return field.engine == Engine::KingbaseES && field.parts.name == "SYS.TIMESTAMP";
}

// The bound text of a timestamp that readTimestamp took.
std::string timestampBound(std::string_view text, const fieldType& field, const localTime& t, int offset) {
  // OceanBase gets the moment in UTC without a zone and with at most six digits:
  // "2024-01-01T08:00:00+08:00" is bound as "2024-01-01 00:00:00".
  if (field.kind == fieldKind::timestampZone && field.engine == Engine::OceanBase)
    return formatInstant(pgInstant{localSeconds(t) - offset, t.clock.nanos}, ' ', 6);
  // The only blank a taken text can hold is the one after the date.
  std::string bound(text);
  bound[10] = field.kind == fieldKind::timestampZone ? 'T' : ' ';
  return bound;
}

// timestampValue of a text read as it stands.
valueResult readTimestampValue(std::string_view text, const fieldType& field) {
  localTime t;
  int offset = 0;
  if (!readTimestamp(text, field, t, offset)) return {};
  std::string key;
  if (field.kind != fieldKind::timestampZone) {
    // The 23 are the prefix (3), the date (10), the "T", the clock (8) and the point.
    key.reserve(23 + t.clock.fraction.size());
    key.append("ts:").append(text.substr(0, 10)).push_back('T');
    key.append(text.substr(11, 8));
    if (!t.clock.fraction.empty()) {
      key.push_back('.');
      key.append(t.clock.fraction);
    }
  } else {
    // The key is the moment in UTC, so "2024-01-01T08:00:00+08:00" and "2024-01-01T00:00:00Z"
    // share one. sameTimeKey relies on this when it compares seconds and nanoseconds.
    key = "ts:" + formatUTCInstant(pgInstant{localSeconds(t) - offset, t.clock.nanos});
  }
  return accepted(std::move(key), timestampBound(text, field, t, offset));
}

valueResult timestampValue(std::string_view text, const fieldType& field) {
  if (!instantFirst(field)) return readTimestampValue(text, field);
  // A text without a zone is admitted here and counted as UTC. This route also takes zone forms
  // such as "+0530" that readTimestamp refuses, since the rewritten text ends in "Z".
  auto instant = parsePGInstant(firstBlankTo(text, 'T'), true);
  if (!instant) return {};
  // The temporary string lives until the call returns, which is long enough for the views taken
  // from it, and the result owns its strings.
  return readTimestampValue(formatUTCInstant(*instant), field);
}

// clockValue's answer without its key.
bool clockFits(std::string_view text, const fieldType& field) {
  re2::StringPiece sign, hours, minutes, seconds, fraction;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), patterns().clock, &sign, &hours, &minutes, &seconds,
                      &fraction))
    return false;
  std::string_view frac(fraction.data(), fraction.size());
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  if (!fractionFits(frac, field)) return false;
  int h = 0;
  for (char c : std::string_view(hours.data(), hours.size())) h = h * 10 + (c - '0');
  const bool extended =
      field.engine == Engine::OceanBase || (field.engine == Engine::KingbaseES && field.parts.name == "SYS.TIME");
  // The same limits as in clockValue, put as one condition: under 838 hours all is taken, and at
  // 838 only the last second is restricted to no fraction.
  if (extended) return h < 838 || (h == 838 && (minutes != "59" || seconds != "59" || frac.empty()));
  return h <= 23 && sign.empty();
}

}  // namespace

// A time with a zone falls to the default, so a caller must treat an empty optional as "ask
// timeValue", not as a refusal.
std::optional<bool> timeFits(std::string_view text, const fieldType& field) {
  switch (field.kind) {
    case fieldKind::time: return clockFits(text, field);
    case fieldKind::timestamp:
    case fieldKind::timestampZone: {
      if (instantFirst(field)) return std::nullopt;
      localTime t;
      int offset = 0;
      return readTimestamp(text, field, t, offset);
    }
    default: return std::nullopt;
  }
}

valueResult timeValue(std::string_view text, const fieldType& field) {
  switch (field.kind) {
    case fieldKind::time: return clockValue(text, field);
    case fieldKind::timeZone: return zonedClockValue(text, field);
    case fieldKind::timestamp:
    case fieldKind::timestampZone: return timestampValue(text, field);
    default: return {};
  }
}

// There are three outcomes: an empty optional means no answer, a result with ok false is a
// refusal, and a result with ok true has its bound text but an empty key, so it must not be used
// for comparing.
std::optional<valueResult> timeBound(std::string_view text, const fieldType& field) {
  if ((field.kind != fieldKind::timestamp && field.kind != fieldKind::timestampZone) || instantFirst(field))
    return std::nullopt;
  valueResult r;
  localTime t;
  int offset = 0;
  if (!readTimestamp(text, field, t, offset)) return r;
  r.bound = timestampBound(text, field, t, offset);
  r.ok = true;
  return r;
}

std::optional<bool> sameTimeKey(std::string_view a, std::string_view b, const fieldType& field) {
  if ((field.kind != fieldKind::timestamp && field.kind != fieldKind::timestampZone) || instantFirst(field))
    return std::nullopt;
  if (field.kind == fieldKind::timestamp) {
    // The key is the text up to the seconds, "T" after the date, and the fraction
    // without trailing zeros: texts that differ there never share one, and where
    // they agree the second text is taken when its separator and fraction are.
    if (a.size() < 19 || b.size() < 19 || a.substr(0, 10) != b.substr(0, 10) || a.substr(11, 8) != b.substr(11, 8))
      return false;
    localTime x;
    int xOffset = 0;
    if (!readTimestamp(a, field, x, xOffset) || (b[10] != 'T' && b[10] != ' ')) return false;
    size_t pos = 19;
    clockTime c;
    if (!readFraction(b, pos, c) || pos != b.size() || !fractionFits(c.fraction, field)) return false;
    return x.clock.fraction == c.fraction;
  }
  localTime x, y;
  int xOffset = 0, yOffset = 0;
  if (!readTimestamp(a, field, x, xOffset) || !readTimestamp(b, field, y, yOffset)) return false;
  // Offsets are whole seconds, so the nanoseconds can be compared as they stand.
  return localSeconds(x) - xOffset == localSeconds(y) - yOffset && x.clock.nanos == y.clock.nanos;
}

// Takes every zone form readZone knows and does not refuse year 0000, which readTimestamp does.
// The copy `s` backs the views in `t`, but only numbers leave the function.
std::optional<pgInstant> parsePGInstant(std::string_view text, bool allowZoneless) {
  std::string s = firstBlankTo(text, 'T');
  size_t pos = 0;
  localTime t;
  if (!readLocal(s, pos, t)) return std::nullopt;
  int offset = 0;
  std::string_view zone = std::string_view(s).substr(pos);
  if (readZone(zone, false, offset)) return pgInstant{localSeconds(t) - offset, t.clock.nanos};
  if (allowZoneless && zone.empty()) return pgInstant{localSeconds(t), t.clock.nanos};
  return std::nullopt;
}

std::string formatUTCInstant(const pgInstant& instant) { return formatInstant(instant, 'T', 9) + "Z"; }

// ---------------------------------------------------------------------------
// Portable ranges

namespace {

// The caller must have seen the opening quote, as reading starts at index 1. A backslash takes the
// next character literally and a doubled quote stands for one, so the body of "a""b" becomes a"b.
std::optional<std::string> unquoteEndpoint(std::string_view s) {
  std::string out;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      out.push_back(s[i]);
    } else if (c == '"') {
      if (i + 1 < s.size() && s[i + 1] == '"') {
        out.push_back('"');
        ++i;
      } else {
        break;
      }
    } else {
      out.push_back(c);
    }
  }
  if (i != s.size() - 1) return std::nullopt;  // no closing quote, or text after it
  return out;
}

}  // namespace

std::optional<std::string> normalizeRangeEndpoint(std::string_view endpoint, const fieldType& field) {
  // An absent endpoint means the range is open on that side; it succeeds with an empty string,
  // apart from the empty optional that marks a refusal.
  if (endpoint.empty()) return std::string();
  std::string end;
  if (endpoint[0] == '"') {
    auto unquoted = unquoteEndpoint(endpoint);
    if (!unquoted) return std::nullopt;
    end = std::move(*unquoted);
  } else {
    end = std::string(endpoint);
  }
  // Tested before the range's name, so infinities pass for any range type, without quotes and in
  // lower case.
  if (text::EqualFoldASCII(end, "infinity") || text::EqualFoldASCII(end, "-infinity")) return text::ToLowerASCII(end);
  if (field.parts.name == "NUMRANGE") {
    if (text::EqualFoldASCII(end, "nan")) return std::string("NaN");
    fieldType decimal;
    decimal.kind = fieldKind::decimal;
    decimal.engine = field.engine;
    decimal.parts.name = "NUMERIC";
    // Numbers go through the ordinary decimal conversion, so an endpoint is spelled as a decimal
    // column would bind it. The std::get below requires that a successful decimal is bound as a
    // string.
    auto r = numericValue(domain::WireValue::Text(std::move(end)), decimal);
    if (!r.ok) return std::nullopt;
    return std::get<std::string>(r.bound);
  }
  if (field.parts.name == "TSTZRANGE") {
    // A zoneless endpoint is taken for KingbaseES alone. The instant comes back quoted and in UTC,
    // so "2024-01-01 08:00:00+08" becomes "2024-01-01T00:00:00Z" inside its quotes.
    auto instant = parsePGInstant(end, field.engine == Engine::KingbaseES);
    if (!instant) return std::nullopt;
    std::string quoted(1, '"');
    quoted += formatUTCInstant(*instant);
    quoted += '"';
    return quoted;
  }
  // Other range types get this far with any finite endpoint and are refused.
  return std::nullopt;
}

valueResult portableRangeValue(std::string_view text, const fieldType& field) {
  if (text == "empty") return accepted("range:empty", std::string("empty"));
  if (text.size() <= 2 || (text.front() != '[' && text.front() != '(') || (text.back() != ']' && text.back() != ')'))
    return {};
  std::string_view inner = text.substr(1, text.size() - 2);
  // Splits at the first comma without regard to quotes. A quoted endpoint that holds a comma is
  // cut there and then refused, because its first half has no closing quote.
  size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return {};
  auto lower = normalizeRangeEndpoint(inner.substr(0, comma), field);
  auto upper = normalizeRangeEndpoint(inner.substr(comma + 1), field);
  if (!lower || !upper) return {};
  std::string canonical;
  canonical.reserve(lower->size() + upper->size() + 3);
  // The brackets are kept as written, so "[1,5]" and "[1,6)" have different keys although they can
  // cover the same whole numbers.
  canonical.push_back(text.front());
  canonical.append(*lower);
  canonical.push_back(',');
  canonical.append(*upper);
  canonical.push_back(text.back());
  std::string key = "range:" + canonical;
  return accepted(std::move(key), std::move(canonical));
}

}  // namespace zarn::transfer
