// Value canonicalisation: the value key and the bound value of one wire value
// under one field type.

#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"
#include "transfer/types/value_time.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "domain/records.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/ocean_choice.h"
#include "transfer/types/ocean_collection.h"
#include "transfer/types/opengauss_native.h"
#include "transfer/types/opengauss_raw.h"
#include "transfer/types/opengauss_sparse.h"
#include "transfer/types/pg_array.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/pg_interval.h"
#include "transfer/types/pg_native_char.h"
#include "transfer/types/pg_type_dependencies.h"
#include "transfer/types/value_internal.h"

namespace zarn::transfer {

using domain::WireValue;

namespace {

// Hostile-input bounds of numeric texts.
constexpr size_t kMaxNumericText = 10240;
// Bounds the exponent as written, not the one left after trimming: "1e100000" is read and
// "1e100001" is not.
constexpr int64_t kMaxExponent = 100000;
// Bounds the digit count plus the integer and fraction places, which is also what the plain text
// reserves. A text of 10240 digits with e100000 can be read, yet it gives 10240 + 110240 and is
// refused here.
constexpr int64_t kMaxPlainDecimal = 120000;

struct valuePatterns {
  RE2 uuid{R"((?i)^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$)"};
};

const valuePatterns& patterns() {
  static const valuePatterns p;
  return p;
}
// Calling patterns() from a static initialiser compiles the expressions at program start instead
// of during the first value.
[[maybe_unused]] const bool kPatternsBuilt = (patterns(), true);


valueResult refused() { return {}; }

// Key and bound value are moved in together; with ok set, an empty key means only that the caller
// asked for none.
valueResult accepted(std::string key, boundValue bound) {
  valueResult r;
  r.key = std::move(key);
  r.bound = std::move(bound);
  r.ok = true;
  return r;
}

std::string prefixed(std::string_view prefix, std::string_view body) {
  std::string out;
  out.reserve(prefix.size() + body.size());
  out.append(prefix);
  out.append(body);
  return out;
}

// The scalar text of a value, in `buf` when it has to be made.
std::optional<std::string_view> scalarView(const WireValue& v, std::string& buf) {
  // The result points either into the value or into `buf`, so both must outlive it. Booleans,
  // nulls and other kinds without a scalar text give nothing.
  switch (v.kind()) {
    case WireValue::Kind::Text: return std::string_view(v.as_text());
    case WireValue::Kind::Number: return std::string_view(v.number_text());
    case WireValue::Kind::Int: {
      // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run
      // out of room and `ec` needs no check.
      char tmp[24];
      auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, v.as_int());
      buf.assign(tmp, p);
      return std::string_view(buf);
    }
    case WireValue::Kind::Float64: buf = text::FormatFloatText(v.as_float64()); return std::string_view(buf);
    case WireValue::Kind::Float32: buf = text::FormatFloat32Text(v.as_float32()); return std::string_view(buf);
    default: return std::nullopt;
  }
}

void appendInt(std::string& out, int64_t v) {
  char tmp[24];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, p);
}

}  // namespace

std::optional<std::string> scalarText(const WireValue& value) {
  std::string buf;
  auto v = scalarView(value, buf);
  if (!v) return std::nullopt;
  // Copied out because the view may point into the local buffer.
  return std::string(*v);
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a whole text [+-](digits[.[digits]] or .digits)[(e or E)[+-]digits].
struct decimalShape {
  std::string_view whole, frac, exponent;
  bool negative = false;
};

// Splits without converting: "-12.50e3" gives negative, whole "12", frac "50" and exponent "3".
// "5." and ".5" pass, "." and "1e" do not. On false, `out` may already be partly filled and must
// not be used.
bool scanDecimal(std::string_view s, decimalShape& out) {
  size_t i = 0;
  const size_t n = s.size();
  // Advances the shared position `i` over a run of digits and returns that run, which may be
  // empty.
  auto digitsFrom = [&](size_t start) {
    while (i < n && asciiDigit(s[i])) ++i;
    return s.substr(start, i - start);
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) out.negative = s[i++] == '-';
  out.whole = digitsFrom(i);
  if (i < n && s[i] == '.') {
    ++i;
    out.frac = digitsFrom(i);
    if (out.whole.empty() && out.frac.empty()) return false;
  } else if (out.whole.empty()) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    const size_t start = ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t digitStart = i;
    digitsFrom(i);
    if (i == digitStart) return false;
    out.exponent = s.substr(start, i - start);
  }
  // Trailing characters refuse the text, so blanks after a number are not tolerated.
  return i == n;
}

// The shape of a decimal text within the lengths and exponents taken, with its
// exponent as written (0 when none).
bool readDecimal(std::string_view text, decimalShape& shape, int64_t& written) {
  // The length is tested before the scan, which keeps the work on an overlong text constant.
  if (text.size() > kMaxNumericText || !scanDecimal(text, shape)) return false;
  written = 0;
  if (!shape.exponent.empty()) {
    auto e = detail::parseSignedDecimal(shape.exponent);
    if (!e || *e < -kMaxExponent || *e > kMaxExponent) return false;
    written = *e;
  }
  return true;
}

}  // namespace

decimalPartsResult decimalPartsOfText(std::string_view text) {
  decimalPartsResult out;
  decimalShape shape;
  int64_t written = 0;
  if (!readDecimal(text, shape, written)) return out;
  // The digit string and the count of fraction digits as written.
  const std::string_view whole = shape.whole, frac = shape.frac;
  // Counted before any zeros go, since the exponent below needs the places as they were written.
  size_t fractionWritten = frac.size();
  size_t lead = 0;
  while (lead < whole.size() && whole[lead] == '0') ++lead;
  std::string digits;
  // Once the whole part has a nonzero digit, zeros at the head of the fraction are significant:
  // "1.05" gives 105. Without one they only shift the exponent: "0.05" gives 5.
  if (lead < whole.size()) {
    digits.reserve(whole.size() - lead + frac.size());
    digits.append(whole.substr(lead));
    digits.append(frac);
  } else {
    size_t flead = 0;
    while (flead < frac.size() && frac[flead] == '0') ++flead;
    digits.append(frac.substr(flead));
  }
  // Worked for "12.50": the digits are 1250, so this is 4, the fraction has 2 places, and trimming
  // leaves 125. The exponent is 0 + 4 - 2 - 3 = -1, that is 125e-1. For "1200" it is 0 + 4 - 0 - 2
  // = 2, that is 12e2.
  size_t withoutLeading = digits.size();
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.ok = true;
  if (digits.empty()) return out;  // zero, never negative
  out.exponent = written + static_cast<int64_t>(withoutLeading) - static_cast<int64_t>(fractionWritten) -
                 static_cast<int64_t>(digits.size());
  out.negative = shape.negative;
  out.digits = std::move(digits);
  return out;
}

// Floats take part through their formatted text, so their digits are those of that text rather
// than of the exact binary value.
decimalPartsResult decimalParts(const WireValue& value) {
  std::string buf;
  auto text = scalarView(value, buf);
  if (!text) return {};
  return decimalPartsOfText(*text);
}

// The limit is exclusive for positive numbers and inclusive for negative ones. A signed 16-bit
// field gives 32768, so -32768 fits and 32768 does not; unsigned it gives 65536. Sizes below 1
// count as one bit.
mpz_class integerMagnitudeLimit(const fieldType& field) {
  mpz_class limit;
  unsigned long bits = static_cast<unsigned long>(std::max<int64_t>(field.size, 1));
  mpz_ui_pow_ui(limit.get_mpz_t(), 2, field.isUnsigned ? bits : bits - 1);
  return limit;
}

namespace {

// A nonzero decimal of n significant digits within the field's precision and scale.
bool decimalDigitsFit(int64_t n, int64_t integerDigits, int64_t fractionDigits, const fieldType& field) {
  // Size -1 means no declared precision. With size 5 and scale 2 at most 3 integer digits and 2
  // fraction digits fit, so 123.45 passes and 1234 does not. Surplus fraction digits are refused,
  // never rounded.
  if (field.size != -1) {
    if (field.size == 0) return false;
    if (field.scale > field.size || field.scale < 0 || integerDigits > field.size - field.scale ||
        fractionDigits > field.scale)
      return false;
  }
  // Applies to fields without a precision too, and so caps the text that a short number with a
  // large exponent can expand to.
  return n + integerDigits + fractionDigits <= kMaxPlainDecimal;
}

// A decimal of n significant digits times ten to the exponent (zero when n is 0).
bool decimalCountFits(bool negative, int64_t n, int64_t exponent, const fieldType& field) {
  // The readers never mark zero as negative, so "-0" gets past this test for an unsigned field.
  if (negative && field.isUnsigned) return false;
  if (n == 0) return true;
  // 125e-1 has 3 - 1 = 2 integer digits and 1 fraction digit; 5e-2 has none and 2.
  return decimalDigitsFit(n, std::max<int64_t>(n + exponent, 0), std::max<int64_t>(-exponent, 0), field);
}

bool decimalFits(const decimalPartsResult& d, const fieldType& field) {
  return d.ok && decimalCountFits(d.negative, static_cast<int64_t>(d.digits.size()), d.exponent, field);
}

// The significant digits of a decimal text where they stand: what is left of
// the whole part after its leading zeros and then the fraction, or the
// fraction alone; none for zero.
struct decimalDigits {
  // Both are views into the text that was read, which must stay alive as long as this is used.
  std::string_view head, tail;
  int64_t exponent = 0;
  bool negative = false;

  int64_t count() const { return static_cast<int64_t>(head.size() + tail.size()); }
  bool sameDigits(const decimalDigits& o) const {
    if (count() != o.count()) return false;
    // The split between head and tail depends on how the number was written: "12.5" holds 12 and
    // 5, "1.25e1" holds 1 and 25. Digits are therefore compared by their position in the joined
    // sequence.
    for (size_t i = 0, n = head.size() + tail.size(); i < n; ++i) {
      const char a = i < head.size() ? head[i] : tail[i - head.size()];
      const char b = i < o.head.size() ? o.head[i] : o.tail[i - o.head.size()];
      if (a != b) return false;
    }
    return true;
  }
};

// Gives the same digits, exponent and sign as decimalPartsOfText without allocating a string. The
// two must stay in step, because keys built from either are compared with each other.
bool readDecimalDigits(std::string_view text, decimalDigits& out) {
  decimalShape shape;
  int64_t written = 0;
  if (!readDecimal(text, shape, written)) return false;
  std::string_view head = shape.whole, tail = shape.frac;
  while (!head.empty() && head.front() == '0') head.remove_prefix(1);
  if (head.empty())
    while (!tail.empty() && tail.front() == '0') tail.remove_prefix(1);
  // Taken after the leading zeros go and before the trailing ones do; the difference from the
  // final count is the number of zeros moved into the exponent.
  const int64_t withoutLeading = static_cast<int64_t>(head.size() + tail.size());
  while (!tail.empty() && tail.back() == '0') tail.remove_suffix(1);
  // Zeros at the end of the whole part may go only when no fraction digit is left: "100.0" becomes
  // 1e2, while "100.5" has to keep its inner zeros.
  if (tail.empty())
    while (!head.empty() && head.back() == '0') head.remove_suffix(1);
  out.head = head;
  out.tail = tail;
  const int64_t n = out.count();
  // For "100.0" this is 0 + 4 - 1 - 1 = 2. The fraction's length is the written one, not that of
  // the trimmed tail. Zero gets exponent 0, so that "0.00" and "0" compare equal.
  out.exponent = n == 0 ? 0 : written + withoutLeading - static_cast<int64_t>(shape.frac.size()) - n;
  out.negative = n != 0 && shape.negative;  // zero, never negative
  return true;
}

// decimalFits(decimalPartsOfText(text)) with the digits counted where they stand.
bool decimalTextFits(std::string_view text, const fieldType& field) {
  decimalDigits d;
  return readDecimalDigits(text, d) && decimalCountFits(d.negative, d.count(), d.exponent, field);
}

// `keyed` false leaves the key empty, for callers that bind the value only.
valueResult numericFromParts(const decimalPartsResult& d, const fieldType& field, std::string_view prefix,
                             bool keyed = true) {
  // An integer field binds an int64 where one can hold the value and a digit text beyond that; a
  // decimal field binds plain text without an exponent. The key carries only sign, digits and
  // exponent, so it does not depend on how the number was written.
  if (!d.ok) return refused();
  if (d.negative && field.isUnsigned) return refused();
  const bool integer = field.kind == fieldKind::integer;
  if (d.digits.empty())
    return accepted(keyed ? prefixed(prefix, "0") : std::string(),
                    integer ? boundValue(int64_t{0}) : boundValue(std::string("0")));

  const int64_t n = static_cast<int64_t>(d.digits.size());
  const int64_t integerDigits = std::max<int64_t>(n + d.exponent, 0);
  const int64_t fractionDigits = std::max<int64_t>(-d.exponent, 0);

  std::string key;
  // With prefix "n:", the value -12.50 becomes "n:-125e-1". Zero was handled above and has the
  // bare key "n:0".
  if (keyed) {
    key.reserve(prefix.size() + d.digits.size() + 8);
    key.append(prefix);
    if (d.negative) key.push_back('-');
    key.append(d.digits);
    key.push_back('e');
    appendInt(key, d.exponent);
  }

  if (integer) {
    // Trailing zeros are already gone, so "2.0" arrives with exponent 0 and passes, while "2.5" is
    // refused instead of rounded.
    if (fractionDigits > 0) return refused();
    // The largest unsigned 64-bit number has 20 digits and the largest 128-bit one 39. Testing the
    // count first keeps 1e100000 from being padded out to a full text just to fail the range
    // check.
    if (integerDigits > (field.size == 128 ? 39 : 20)) return refused();
    const int64_t bits = field.size;
    // Up to 18 digits the whole number fits 64 bits; beyond that, big integers.
    if (integerDigits <= 18 && bits >= 1 && bits <= 64) {
      // Fractions are refused by now, so the exponent is not negative, and 18 digits stay below 2
      // to the 63. Neither the loops nor the conversion to a signed value can overflow.
      uint64_t magnitude = 0;
      for (char c : d.digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      for (int64_t i = 0; i < d.exponent; ++i) magnitude *= 10;
      const int shift = static_cast<int>(field.isUnsigned ? bits : bits - 1);
      // The shift reaches 64 for an unsigned 64-bit field, where shifting would be undefined, and
      // any magnitude of 18 digits fits there anyway. For 8 signed bits the shift is 7: -128 fits
      // and 128 does not.
      const bool fits = shift >= 64 || (d.negative ? magnitude <= (uint64_t{1} << shift)
                                                   : magnitude < (uint64_t{1} << shift));
      if (!fits) return refused();
      int64_t v = d.negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
      return accepted(std::move(key), v);
    }
    std::string wholeText;
    wholeText.reserve(static_cast<size_t>(integerDigits) + 1);
    if (d.negative) wholeText.push_back('-');
    wholeText.append(d.digits);
    wholeText.append(static_cast<size_t>(d.exponent), '0');
    mpz_class whole(wholeText, 10);
    mpz_class magnitude = abs(whole);
    mpz_class limit = integerMagnitudeLimit(field);
    if (d.negative ? magnitude > limit : magnitude >= limit) return refused();
    // Numbers that fit a 64-bit long are bound as integers. The rest, such as those in the upper
    // half of an unsigned 64-bit field, are bound as their digits.
    if (mpz_fits_slong_p(whole.get_mpz_t()) && sizeof(long) == 8)
      return accepted(std::move(key), static_cast<int64_t>(mpz_get_si(whole.get_mpz_t())));
    return accepted(std::move(key), std::move(wholeText));
  }

  // Must come before the reservation, whose size it limits.
  if (!decimalDigitsFit(n, integerDigits, fractionDigits, field)) return refused();
  std::string plain;
  plain.reserve(static_cast<size_t>(n + integerDigits + fractionDigits) + 3);
  if (d.negative) plain.push_back('-');
  // Three layouts follow: 125e1 is padded to "1250", 125e-1 gets a point inside its digits as
  // "12.5", and 5e-2 needs zeros after the point as "0.05".
  if (d.exponent >= 0) {
    plain.append(d.digits);
    plain.append(static_cast<size_t>(d.exponent), '0');
  } else if (fractionDigits < n) {
    // For 125e-1, n is 3 and there is 1 fraction digit, so the first 2 digits go before the point
    // and the last one after it.
    plain.append(d.digits, 0, static_cast<size_t>(n - fractionDigits));
    plain.push_back('.');
    plain.append(d.digits, static_cast<size_t>(n - fractionDigits));
  } else {
    plain.append("0.");
    plain.append(static_cast<size_t>(fractionDigits - n), '0');
    plain.append(d.digits);
  }
  return accepted(std::move(key), std::move(plain));
}

// The decimal digits of a scalar that valueFor reads as a number, an integer's
// text written to `buf`; false for any other value.
bool scalarDecimalDigits(const WireValue& value, decimalDigits& out, char (&buf)[24]) {
  // For an integer the views in `out` point into `buf`, so the caller's buffer must live as long
  // as the digits are used. Floats give false here and take the path through decimalParts instead.
  switch (value.kind()) {
    case WireValue::Kind::Text: return readDecimalDigits(value.as_text(), out);
    case WireValue::Kind::Number: return readDecimalDigits(value.number_text(), out);
    case WireValue::Kind::Int: {
      const char* end = std::to_chars(buf, buf + sizeof buf, value.as_int()).ptr;
      return readDecimalDigits(std::string_view(buf, static_cast<size_t>(end - buf)), out);
    }
    default: return false;
  }
}

// Appends the significant digits [from, to) of `d`.
void appendDigits(std::string& out, const decimalDigits& d, size_t from, size_t to) {
  // With head "12" and tail "34", the range from 1 to 3 appends "2" from the head and "3" from the
  // tail.
  const size_t h = d.head.size();
  if (from < h) out.append(d.head.substr(from, std::min(to, h) - from));
  if (to > h) out.append(d.tail.substr(from > h ? from - h : 0, to - std::max(from, h)));
}

// The bound text of a nonzero decimal field value, written to `plain`; false
// when it does not fit.
bool plainDecimal(const decimalDigits& d, const fieldType& field, std::string& plain) {
  // Appends to `plain`, so the caller passes an empty string. The sign is not checked against an
  // unsigned field here; callers have to settle that first.
  const int64_t n = d.count();
  const int64_t integerDigits = std::max<int64_t>(n + d.exponent, 0);
  const int64_t fractionDigits = std::max<int64_t>(-d.exponent, 0);
  // On false nothing has been written yet.
  if (!decimalDigitsFit(n, integerDigits, fractionDigits, field)) return false;
  plain.reserve(static_cast<size_t>(n + integerDigits + fractionDigits) + 3);
  if (d.negative) plain.push_back('-');
  const auto count = static_cast<size_t>(n);
  if (d.exponent >= 0) {
    appendDigits(plain, d, 0, count);
    plain.append(static_cast<size_t>(d.exponent), '0');
  } else if (fractionDigits < n) {
    const auto point = static_cast<size_t>(n - fractionDigits);
    appendDigits(plain, d, 0, point);
    plain.push_back('.');
    appendDigits(plain, d, point, count);
  } else {
    plain.append("0.");
    plain.append(static_cast<size_t>(fractionDigits - n), '0');
    appendDigits(plain, d, 0, count);
  }
  return true;
}

// numericFromParts of the digits where they stand, so that the common numbers
// need no digit string of their own.
valueResult numericFromDigits(const decimalDigits& d, const fieldType& field, std::string_view prefix, bool keyed) {
  // Refusals, keys and bound values must match numericFromParts exactly, since the form of the
  // incoming value alone decides which of the two runs.
  if (d.negative && field.isUnsigned) return refused();
  const bool integer = field.kind == fieldKind::integer;
  const int64_t n = d.count();
  if (n == 0)
    return accepted(keyed ? prefixed(prefix, "0") : std::string(),
                    integer ? boundValue(int64_t{0}) : boundValue(std::string("0")));
  const int64_t integerDigits = std::max<int64_t>(n + d.exponent, 0);
  const int64_t fractionDigits = std::max<int64_t>(-d.exponent, 0);
  const int64_t bits = field.size;
  // Covers integers of 19 or more digits and fields wider than 64 bits. A number with a fraction
  // is kept out of this branch and refused further down.
  if (integer && fractionDigits == 0 && !(integerDigits <= 18 && bits >= 1 && bits <= 64)) {
    // Beyond 64 bits the big-integer way decides.
    decimalPartsResult parts;
    parts.ok = true;
    parts.negative = d.negative;
    parts.exponent = d.exponent;
    parts.digits.reserve(static_cast<size_t>(n));
    appendDigits(parts.digits, d, 0, static_cast<size_t>(n));
    return numericFromParts(parts, field, prefix, keyed);
  }
  std::string key;
  if (keyed) {
    key.reserve(prefix.size() + static_cast<size_t>(n) + 8);
    key.append(prefix);
    if (d.negative) key.push_back('-');
    appendDigits(key, d, 0, static_cast<size_t>(n));
    key.push_back('e');
    appendInt(key, d.exponent);
  }
  if (integer) {
    if (fractionDigits > 0) return refused();
    // The digits of head and tail run on as one number and the exponent then appends zeros: "1200"
    // is 12 times 10 twice. At most 18 digits get here, so 64 bits are enough.
    uint64_t magnitude = 0;
    for (char c : d.head) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    for (char c : d.tail) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    for (int64_t i = 0; i < d.exponent; ++i) magnitude *= 10;
    const int shift = static_cast<int>(field.isUnsigned ? bits : bits - 1);
    const bool fits =
        shift >= 64 || (d.negative ? magnitude <= (uint64_t{1} << shift) : magnitude < (uint64_t{1} << shift));
    if (!fits) return refused();
    int64_t v = d.negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return accepted(std::move(key), v);
  }
  std::string plain;
  if (!plainDecimal(d, field, plain)) return refused();
  return accepted(std::move(key), std::move(plain));
}

// Whether an integer the reader gave as a number fits the field; nothing when
// the field is not an integer of at most 64 bits.
std::optional<bool> readIntegerFits(const WireValue& value, const fieldType& field) {
  // Three outcomes matter to callers: true, false as a final refusal, and nothing, which sends
  // them to the general decimal path.
  if (value.kind() != WireValue::Kind::Int || field.kind != fieldKind::integer || field.size < 1 || field.size > 64)
    return std::nullopt;
  const int64_t v = value.as_int();
  if (v < 0 && field.isUnsigned) return false;
  const int shift = static_cast<int>(field.isUnsigned ? field.size : field.size - 1);
  // At a shift of 63 or 64 an int64 that passed the sign test always fits, and the limit itself
  // could not be held in an int64. A signed 16-bit field gets the limit 32768 and accepts -32768
  // to 32767.
  if (shift < 63) {
    const int64_t limit = int64_t{1} << shift;
    if (v >= limit || v < -limit) return false;
  }
  return true;
}

// The key of an integer that fits: significant digits and the count of trailing zeros.
void appendIntegerKey(std::string& key, int64_t v) {
  // Zero needs its own case, as the loop that strips zeros would never end on it.
  if (v == 0) {
    key.push_back('0');
    return;
  }
  // Negated as an unsigned number because the smallest int64 has no positive counterpart; this way
  // it gives 2 to the 63.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int exponent = 0;
  // 1200 becomes "12e2" and 5 becomes "5e0". This has to equal the key made from the same number
  // as text, or rows from different readers would not match.
  while (magnitude % 10 == 0) {
    magnitude /= 10;
    ++exponent;
  }
  if (v < 0) key.push_back('-');
  char tmp[24];
  key.append(tmp, std::to_chars(tmp, tmp + sizeof tmp, magnitude).ptr);
  key.push_back('e');
  appendInt(key, exponent);
}

// The key starts with `prefix`, built in place rather than put in front
// afterwards; `keyed` false leaves it empty.
valueResult numericValueKeyed(const WireValue& value, const fieldType& field, std::string_view prefix,
                              bool keyed = true) {
  // Integers that the reader gives as numbers need no text round trip.
  if (const auto fits = readIntegerFits(value, field)) {
    if (!*fits) return refused();
    // Most keys fit the string's own buffer, which reserving more would give up.
    std::string key;
    if (keyed) {
      key.append(prefix);
      appendIntegerKey(key, value.as_int());
    }
    return accepted(std::move(key), value.as_int());
  }
  // Texts, number texts and integers are read where they stand. What is left is floats, which go
  // through their formatted text, and kinds without a scalar text, which are refused.
  switch (value.kind()) {
    case WireValue::Kind::Text:
    case WireValue::Kind::Number:
    case WireValue::Kind::Int: {
      decimalDigits d;
      char buf[24];
      if (!scalarDecimalDigits(value, d, buf)) return refused();
      return numericFromDigits(d, field, prefix, keyed);
    }
    default: return numericFromParts(decimalParts(value), field, prefix, keyed);
  }
}

}  // namespace

std::optional<bool> appendReadIntegerKey(std::string& out, const WireValue& value, const fieldType& field) {
  const auto fits = readIntegerFits(value, field);
  // `out` is left untouched both on a refusal and when the value is no such integer, so the caller
  // can fall back to valueFor. The "n:" here is the prefix valueFor uses for numbers.
  if (fits && *fits) {
    out.append("n:");
    appendIntegerKey(out, value.as_int());
  }
  return fits;
}

valueResult numericValue(const WireValue& value, const fieldType& field) { return numericValueKeyed(value, field, ""); }

namespace {

// ---------------------------------------------------------------------------
// Floating values

// Reads a floating-point text at 32 or 64 bits: decimal forms, hexadecimal forms
// with a binary exponent, and the words for infinity and not-a-number (which the
// caller refuses). Nothing when the text does not read or is out of range.
std::optional<double> readFloat(std::string_view s, bool width32) {
  // `body` loses its sign for the checks and for from_chars, while `s` keeps it for the
  // out-of-range fallback.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (text::EqualFoldASCII(body, "inf") || text::EqualFoldASCII(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (text::EqualFoldASCII(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // At least one character has to follow the "0x"; a lone "0x" is scanned as decimal and fails at
  // the x.
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string_view digits = hex ? body.substr(2) : body;
  if (digits.empty()) return std::nullopt;
  // from_chars takes neither a sign nor a prefix and accepts forms we do not
  // (a hexadecimal mantissa without its exponent), so check the shape first.
  bool anyDigit = false, point = false;
  size_t i = 0;
  for (; i < digits.size(); ++i) {
    char c = digits[i];
    bool isDigit = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    if (isDigit) {
      anyDigit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return std::nullopt;
  // The scan stopped early, so an exponent has to start here and run to the end with at least one
  // digit. "0x1.8p1" passes and reads as 3; "1e" and "1e+" do not pass.
  if (i < digits.size()) {
    char e = digits[i];
    if (hex ? (e != 'p' && e != 'P') : (e != 'e' && e != 'E')) return std::nullopt;
    size_t j = i + 1;
    if (j < digits.size() && (digits[j] == '+' || digits[j] == '-')) ++j;
    if (j == digits.size()) return std::nullopt;
    for (; j < digits.size(); ++j)
      if (digits[j] < '0' || digits[j] > '9') return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }

  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  double value = 0;
  if (width32) {
    // Read directly at 32 bits, because reading a double and narrowing it would round twice and
    // could end on a neighbouring float.
    float f = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f, fmt);
    if (ec == std::errc::result_out_of_range) {
      // Overflow is refused; underflow rounds towards zero as a reader would.
      std::string copy(s);
      errno = 0;
      f = std::strtof(copy.c_str(), nullptr);
      if (std::isinf(f)) return std::nullopt;
      // strtof read the text with its sign, so `negative` must not be applied again here.
      return static_cast<double>(f);
    }
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    value = static_cast<double>(f);
  } else {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, fmt);
    // The same error stands for too large and too small. strtod tells them apart: infinity is
    // refused, and a tiny value comes back as zero or a subnormal with its sign already in place.
    if (ec == std::errc::result_out_of_range) {
      std::string copy(s);
      errno = 0;
      double d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return std::nullopt;
      return d;
    }
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

// Infinity and not-a-number are readable but have no key. A 32-bit value is formatted as a float,
// because the widened double would show extra digits and get a different key. Negative zero is
// made plain zero, so both spellings share a key, and it passes for unsigned fields.
valueResult floatValue(std::string_view text, const fieldType& field) {
  const bool width32 = field.size == 32;
  auto v = readFloat(text, width32);
  if (!v || std::isnan(*v) || std::isinf(*v)) return refused();
  double d = *v;
  if (d < 0 && field.isUnsigned) return refused();
  if (d == 0) d = 0;  // negative zero
  std::string key = "f:";
  key += width32 ? text::FormatFloat32Text(static_cast<float>(d)) : text::FormatFloatText(d);
  return accepted(std::move(key), d);
}

// ---------------------------------------------------------------------------
// Small kinds

valueResult yearValue(std::string_view text) {
  // Accepts 0 and the years 1901 to 2155. The key is written from the number read, not copied from
  // the text.
  auto y = detail::parseSignedDecimal(text);
  if (!y || !(*y == 0 || (*y >= 1901 && *y <= 2155))) return refused();
  std::string key = "y:";
  appendInt(key, *y);
  return accepted(std::move(key), static_cast<int>(*y));
}

valueResult booleanValue(const WireValue& value) {
  // Numbers are taken through their text, so the integer 1 and the text "TRUE" both give "b:true",
  // while 2 is refused.
  if (value.kind() == WireValue::Kind::Bool) {
    bool b = value.as_bool();
    return accepted(b ? "b:true" : "b:false", b);
  }
  std::string buf;
  auto t = scalarView(value, buf);
  if (!t) return refused();
  // The longest accepted word, "false", has 5 characters; anything longer is refused before a
  // lower-case copy is made.
  if (t->size() > 5) return refused();
  std::string lower = text::ToLowerASCII(*t);
  if (lower == "1" || lower == "t" || lower == "true") return accepted("b:true", true);
  if (lower == "0" || lower == "f" || lower == "false") return accepted("b:false", false);
  return refused();
}

bool textFits(std::string_view text, const fieldType& field) {
  // Size -1 means unlimited and any other negative size refuses everything. Lengths count
  // characters unless the unit is BYTE: an "é" in UTF-8 takes 1 of the size in the first case and
  // 2 in the second.
  if (field.size == -1) return true;
  const size_t length = field.parts.lengthUnit == "BYTE" ? text.size() : text::RuneCount(text);
  return field.size >= 0 && length <= static_cast<uint64_t>(field.size);
}

valueResult textValue(std::string_view text, const fieldType& field) {
  // The length is checked with the trailing blanks included. For a fixed-length field they are
  // then dropped from the key but kept in the bound text, so "ab " and "ab" have one key and bind
  // differently.
  if (!textFits(text, field)) return refused();
  std::string_view body = text;
  if (field.fixed)
    while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
  return accepted(prefixed("s:", body), std::string(text));
}

bool twoDigits(std::string_view s, size_t at, int& out) {
  if (at + 2 > s.size()) return false;
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

}  // namespace

namespace detail {

bool readDate(std::string_view s, int& year, int& month, int& day) {
  // Takes exactly YYYY-MM-DD. Year 0000 is accepted here, so a caller that does not want it has to
  // test the year itself. On false the outputs may be partly written.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int hi = 0, lo = 0;
  if (!twoDigits(s, 0, hi) || !twoDigits(s, 2, lo) || !twoDigits(s, 5, month) || !twoDigits(s, 8, day)) return false;
  year = hi * 100 + lo;
  // The month must be checked before it indexes the table of days.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000-02-29 is a date because 2000 divides by 400, while 1900-02-29 and 2023-02-29 are not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

}  // namespace detail

namespace {

valueResult dateValue(std::string_view text) {
  int y, m, d;
  // The accepted form has a fixed width, so a date has one spelling and the text can serve as its
  // key.
  if (!detail::readDate(text, y, m, d) || y <= 0) return refused();
  return accepted(prefixed("d:", text), std::string(text));
}

valueResult uuidValue(std::string_view text) {
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), patterns().uuid)) return refused();
  // Letter case is dropped from the key only; the bound text stays as it was written.
  return accepted(prefixed("u:", text::ToLowerASCII(text)), std::string(text));
}

// ---------------------------------------------------------------------------
// JSON

// A JSON number in the canonical form of JSON value keys: its significant digits
// and decimal exponent ("125e-1", "1e2", "5", "0"), because servers that store
// JSON in binary form give numbers back rewritten (1E2 as 100, 1.0e1 as 10).
// A number beyond the decimal limits stays as written.
void appendCanonicalNumber(std::string& out, std::string_view number) {
  auto d = decimalPartsOfText(number);
  if (!d.ok) {
    out.append(number);
    return;
  }
  if (d.digits.empty()) {
    out.push_back('0');
    return;
  }
  if (d.negative) out.push_back('-');
  out.append(d.digits);
  // Unlike the key of a numeric column, an exponent of zero is left out here: 5 is "5", not "5e0".
  if (d.exponent != 0) {
    out.push_back('e');
    appendInt(out, d.exponent);
  }
}

// Writes a JSON value in the canonical form of JSON value keys: no blanks,
// object members sorted by name in byte order with the last of repeated names
// kept, the standard string escapes, and numbers canonical. Iterative, since a
// value may nest up to the reader's depth limit.
void writeCanonicalJSON(std::string& out, const json::Value& root) {
  struct frame {
    // The frames hold pointers into `root`, which has to stay unchanged until the writing ends.
    const json::Value* value;
    std::vector<const json::Value::Member*> members;  // objects: sorted, deduplicated
    size_t next = 0;
  };
  std::vector<frame> stack;
  // A scalar is written out at once. A container writes only its opening bracket and pushes a
  // frame, which the loop below works through and closes.
  auto open = [&](const json::Value& v) {
    if (v.is_array()) {
      out.push_back('[');
      stack.push_back({&v, {}, 0});
      return;
    }
    if (v.is_object()) {
      out.push_back('{');
      frame f{&v, {}, 0};
      const auto& members = v.as_object();
      f.members.reserve(members.size());
      for (const auto& m : members) f.members.push_back(&m);
      // The sort has to be stable: equal names keep their written order, so the last of each run
      // is the last one in the text. {"b":1,"a":2,"b":3} comes out as {"a":2,"b":3}.
      std::stable_sort(f.members.begin(), f.members.end(),
                       [](const json::Value::Member* a, const json::Value::Member* b) { return a->first < b->first; });
      // Keep the last of each run of equal names.
      std::vector<const json::Value::Member*> unique;
      unique.reserve(f.members.size());
      for (size_t i = 0; i < f.members.size(); ++i) {
        if (i + 1 < f.members.size() && f.members[i + 1]->first == f.members[i]->first) continue;
        unique.push_back(f.members[i]);
      }
      f.members = std::move(unique);
      stack.push_back(std::move(f));
      return;
    }
    switch (v.type()) {
      case json::Type::Null: out.append("null"); break;
      case json::Type::Bool: out.append(v.as_bool() ? "true" : "false"); break;
      case json::Type::Number: appendCanonicalNumber(out, v.number_text()); break;
      case json::Type::String: json::AppendQuoted(out, v.as_string()); break;
      default: break;
    }
  };
  open(root);
  while (!stack.empty()) {
    frame& top = stack.back();
    const json::Value* child = nullptr;
    // Each pass either closes the top container or writes one child of it. `next` is advanced
    // before the child is opened, so the frame resumes at the right place when it is on top again.
    if (top.value->is_array()) {
      const auto& a = top.value->as_array();
      if (top.next == a.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      child = &a[top.next++];
    } else {
      if (top.next == top.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      const auto* m = top.members[top.next++];
      json::AppendQuoted(out, m->first);
      out.push_back(':');
      child = &m->second;
    }
    open(*child);  // may grow the stack; `top` is not used after this
  }
}

valueResult jsonValue(std::string_view text, const fieldType& field) {
  // Parsing serves as validation even where the key will be the raw text.
  auto parsed = json::Parse(text);
  if (!parsed) return refused();
  // For these types two texts that differ only in blanks or member order count as different
  // values. For the others the key is canonical, though the bound text is still the one given.
  if (exactPGTextJSON(field.engine, field.parts.name)) return accepted(prefixed("jtext:", text), std::string(text));
  std::string key = "j:";
  key.reserve(text.size() + 2);
  writeCanonicalJSON(key, *parsed);
  return accepted(std::move(key), std::string(text));
}

// ---------------------------------------------------------------------------
// Binaries, enums, protected values

valueResult binaryValue(std::string_view text, const fieldType& field) {
  auto bytes = text::Base64Decode(text);
  if (!bytes) return refused();
  // The size counts decoded bytes, not base64 characters. A fixed field needs exactly that many,
  // since short values are not padded here.
  if (field.size != -1) {
    if (field.size < 0 || bytes->size() > static_cast<uint64_t>(field.size)) return refused();
    if (field.fixed && bytes->size() != static_cast<uint64_t>(field.size)) return refused();
  }
  // The decoder takes only the canonical encoding, so the text is its own key.
  std::string key = prefixed("x:", text);
  // The key is the same either way; only the bound type changes.
  if (field.kingbaseNative) return accepted(std::move(key), kingbaseBlobArgument{std::move(*bytes)});
  return accepted(std::move(key), byteString{std::move(*bytes)});
}

// ---------------------------------------------------------------------------
// Native text

valueResult nativeTextValue(std::string_view text, const fieldType& field) {
  const std::string& name = field.parts.name;
  // The order matters: engine-specific names are claimed first, then intervals and ranges, and
  // whatever is left is keyed by its exact text.
  if (field.engine == Engine::openGauss && openGaussNativeText(name)) return pgNativeTextValue(text, field);
  if (field.engine != Engine::OceanBase && pgIntervalName(name)) return pgIntervalValue(text, field);
  if (name == "NUMRANGE" || name == "TSTZRANGE") return portableRangeValue(text, field);
  // A point or polygon may come as plain text such as "(1,2)" or as the base64 of it. Both end up
  // with the key "raw:(1,2)".
  if ((name == "POINT" || name == "POLYGON") && !text.starts_with("(")) {
    auto decoded = text::Base64Decode(text);
    // The caller checked only the encoded text, so the decoded one needs its own check for clean
    // characters.
    if (!decoded || !decoded->starts_with("(") || !detail::cleanText(*decoded)) return refused();
    std::string key = prefixed("raw:", *decoded);
    return accepted(std::move(key), std::move(*decoded));
  }
  return accepted(prefixed("raw:", text), std::string(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bits

valueResult bitValue(std::string_view text, const fieldType& field) {
  // Reduces each accepted spelling to a string of 0 and 1 and then applies one set of size checks.
  // Forms that stand for a number have lost their leading zeros and set `widen`; "bit:" and bare
  // digits are taken at their written length.
  std::string bits;
  bool widen = false;
  if (text.starts_with("bit:")) {
    bits = text.substr(4);
  } else if (text.starts_with("b64:")) {
    auto bytes = text::Base64Decode(text.substr(4));
    // Eight bytes are the most that the 64-bit accumulator below can hold.
    if (!bytes || bytes->size() > 8) return refused();
    uint64_t n = 0;
    for (unsigned char c : *bytes) n = (n << 8) | c;
    // Counting the leading zeros of 0 is undefined, hence the separate case.
    if (n == 0) {
      bits = "0";
    } else {
      // Starts at the highest set bit: for 5 there are 61 leading zeros, so i runs from 2 to 0 and
      // gives "101".
      for (int i = 63 - __builtin_clzll(n); i >= 0; --i) bits.push_back((n >> i) & 1 ? '1' : '0');
    }
    widen = true;
  } else if (text.starts_with("bit-value:")) {
    bits = text.substr(10);
    widen = true;
  } else if (field.engine == Engine::KingbaseES && (text.starts_with("0x") || text.starts_with("0X"))) {
    std::string_view hex = text.substr(2);
    if (hex.empty()) return refused();
    for (char c : hex) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return refused();
      // Each hex digit gives 4 bits, so 0x0A becomes 00001010. The leading zeros are then cut to
      // 1010, and widening puts back as many as the field asks for.
      for (int i = 3; i >= 0; --i) bits.push_back((d >> i) & 1 ? '1' : '0');
    }
    size_t first = bits.find('1');
    bits = first == std::string::npos ? "0" : bits.substr(first);
    widen = true;
  } else if (field.engine == Engine::OceanBase) {
    // OceanBase values must carry one of the prefixes above; bare digits are refused, as it would
    // be unclear whether they are bits or a number.
    return refused();
  } else {
    bits = text;
  }
  if (widen && field.fixed && field.size >= 0 && field.size <= 64 &&
      bits.size() < static_cast<uint64_t>(field.size))
    bits.insert(0, static_cast<size_t>(field.size) - bits.size(), '0');
  // This is the only check on the characters of the forms copied from the text, so it has to stay
  // ahead of every use of `bits`.
  for (char c : bits)
    if (c != '0' && c != '1') return refused();
  if (field.size != -1 && (field.size < 0 || bits.size() > static_cast<uint64_t>(field.size))) return refused();
  // A fixed field needs its exact length after widening: "bit-value:101" fits a fixed size of 8 as
  // 00000101, whereas "bit:101" is refused.
  if (field.fixed && bits.size() != static_cast<uint64_t>(field.size)) return refused();

  std::string key = prefixed("bit:", bits);
  if (field.engine == Engine::OceanBase) {
    // The bits are bound as an unsigned 64-bit number, so an empty string or more than 64 digits
    // cannot be taken. The key still shows them as bits, leading zeros included.
    if (bits.empty() || bits.size() > 64) return refused();
    uint64_t n = 0;
    for (char c : bits) n = (n << 1) | static_cast<uint64_t>(c - '0');
    return accepted(std::move(key), n);
  }
  if (field.engine == Engine::KingbaseES && field.fixed && field.parts.name != "PG_CATALOG.\"BIT\"")
    return accepted(std::move(key), kingbaseBitLiteral{std::move(bits)});
  return accepted(std::move(key), std::move(bits));
}

// ---------------------------------------------------------------------------
// Enum labels and geometries

valueResult pgEnumValue(std::string_view text, const fieldType& field) {
  // Labels are compared byte for byte, so case and blanks count, and a field without its
  // dependency accepts nothing.
  if (!field.pgType) return refused();
  for (const auto& label : field.pgType->Labels)
    if (label == text) return accepted(prefixed("enum:", text), std::string(text));
  return refused();
}

valueResult oceanSpatialValue(std::string_view text, std::string_view typeName) {
  auto bytes = text::Base64Decode(text);
  // More than 8 bytes are needed because b[8], the last byte of the geometry type, is read below.
  if (!bytes || bytes->size() <= 8) return refused();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  // The first 4 bytes are the SRID, the fifth is the byte order of the WKB, and the geometry type
  // follows in that order.
  uint8_t order = b[4];
  if (order > 1) return refused();
  // The bytes 03 00 00 00 after order 1 and 00 00 00 03 after order 0 both read as 3, which is
  // POLYGON in the table below.
  uint32_t geometry = order == 1 ? (uint32_t{b[5]} | uint32_t{b[6]} << 8 | uint32_t{b[7]} << 16 | uint32_t{b[8]} << 24)
                                 : (uint32_t{b[8]} | uint32_t{b[7]} << 8 | uint32_t{b[6]} << 16 | uint32_t{b[5]} << 24);
  static constexpr std::string_view kNames[] = {"POINT",           "LINESTRING",   "POLYGON",           "MULTIPOINT",
                                                "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
  if (geometry < 1 || geometry > 7) return refused();
  // The type numbers start at 1 and the table at 0. A GEOMETRY column takes any of the seven, and
  // every other column only its own.
  if (typeName != "GEOMETRY" && typeName != kNames[geometry - 1]) return refused();
  oceanSpatialArgument arg;
  // The SRID is read as little-endian regardless of the order byte, which belongs to the WKB
  // alone.
  arg.srid = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  arg.wkb = bytes->substr(4);
  return accepted(prefixed("geometry:", text), std::move(arg));
}

// ---------------------------------------------------------------------------
// The dispatch

valueResult valueFor(const WireValue& value, const fieldType& field) {
  // Null is accepted before the kind is looked at, so even an unsupported field takes it.
  if (value.is_null()) return accepted(std::string(kNullKey), std::monostate{});
  std::string buf;
  // This first switch holds the kinds that may come as something other than text, such as numbers
  // and booleans. Whatever breaks out of it must be a clean text for the second switch.
  switch (field.kind) {
    case fieldKind::integer:
    case fieldKind::decimal: {
      return numericValueKeyed(value, field, "n:");
    }
    case fieldKind::year: {
      auto t = scalarView(value, buf);
      return t ? yearValue(*t) : refused();
    }
    case fieldKind::floating: {
      auto t = scalarView(value, buf);
      return t ? floatValue(*t, field) : refused();
    }
    case fieldKind::boolean: return booleanValue(value);
    case fieldKind::pgChar: return pgCatalogCharValue(value, field);
    case fieldKind::pgCharArray: {
      auto t = scalarView(value, buf);
      return t ? pgCatalogCharArrayValue(*t, field) : refused();
    }
    case fieldKind::kingbaseNative: {
      auto t = scalarView(value, buf);
      // This kind returns from the first switch, so it has to do the clean-text check itself.
      if (!t || !detail::cleanText(*t)) return refused();
      const std::string& name = field.parts.name;
      // The two special names are tested before the shared names; a type matching none of them is
      // keyed and bound by its text.
      if (name == "SYS.BIT") return kingbaseCompatibilityBitValue(*t, field);
      if (name == "REGNAMESPACE") return kingbaseNamespaceValue(*t, field);
      if (sharedPGNativeText(name)) return pgNativeTextValue(*t, field);
      return accepted(prefixed("kingbase:", *t), std::string(*t));
    }
    case fieldKind::pgProtectedEmpty: {
      auto t = scalarView(value, buf);
      // Only the marker itself is accepted, and it is also the key. Any other content is refused,
      // even if it is a valid value of the column's type.
      if (!t || *t != kProtectedEmptyKey) return refused();
      return accepted(std::string(kProtectedEmptyKey), std::string("\\x"));
    }
    case fieldKind::none:
    case fieldKind::unsupported: return refused();
    default: break;
  }

  // Every kind below takes only clean texts.
  if (!value.is_text()) return refused();
  const std::string_view text = value.as_text();
  if (!detail::cleanText(text)) return refused();
  switch (field.kind) {
    case fieldKind::bit: return bitValue(text, field);
    case fieldKind::date: return dateValue(text);
    case fieldKind::json: return jsonValue(text, field);
    case fieldKind::text: return textValue(text, field);
    case fieldKind::time:
    case fieldKind::timeZone:
    case fieldKind::timestamp:
    case fieldKind::timestampZone: return timeValue(text, field);
    case fieldKind::uuid: return uuidValue(text);
    case fieldKind::array: return pgArrayValue(text, field);
    case fieldKind::binary:
      // The engine-specific binary forms come first, because binaryValue takes any canonical
      // base64 text that fits the size.
      if (kingbaseBinaryField(field)) return kingbaseBinaryValue(text, field);
      if (openGaussRawField(field)) return openGaussRawValue(text, field);
      return binaryValue(text, field);
    case fieldKind::pgEnum: return pgEnumValue(text, field);
    case fieldKind::spatial: return oceanSpatialValue(text, field.parts.name);
    case fieldKind::nativeText: return nativeTextValue(text, field);
    case fieldKind::oceanBitmap: return oceanBitmapValue(text);
    case fieldKind::oceanChoice: return oceanChoiceValue(text, field);
    case fieldKind::oceanCollection:
      if (!field.oceanCollection) return refused();
      // A collection that needs exact floats is refused unless the column was flagged as
      // delivering them.
      if (field.oceanCollection->needsExactFloat() && !field.oceanExactFloat) return refused();
      return oceanCollectionValue(text, *field.oceanCollection, field.oceanTextEscapes);
    case fieldKind::pgSparseVector: return openGaussSparseValue(text, field);
    case fieldKind::pgCatalogReference: return pgCatalogReferenceValue(text, field);
    default: return refused();
  }
}

bool valueFits(const WireValue& value, const fieldType& field) {
  // Must agree with valueFor(value, field).ok for every input. The cases below only avoid building
  // a key and a bound value, and whatever they cannot settle breaks out to valueFor.
  if (value.is_null()) return true;
  switch (field.kind) {
    case fieldKind::boolean:
      if (value.kind() == WireValue::Kind::Bool) return true;
      break;
    case fieldKind::integer:
      // Integers given as text or number text yield nothing here and go on to valueFor.
      if (const auto fits = readIntegerFits(value, field)) return *fits;
      break;
    case fieldKind::decimal:
      switch (value.kind()) {
        case WireValue::Kind::Text: return decimalTextFits(value.as_text(), field);
        case WireValue::Kind::Number: return decimalTextFits(value.number_text(), field);
        case WireValue::Kind::Int: {
          char tmp[24];
          auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, value.as_int());
          return decimalTextFits(std::string_view(tmp, static_cast<size_t>(p - tmp)), field);
        }
        default: return decimalFits(decimalParts(value), field);
      }
    case fieldKind::text: {
      if (!value.is_text()) return false;
      const std::string_view t = value.as_text();
      // A text of ASCII without NUL is clean and counts one character a byte.
      if (detail::plainASCII(t))
        return field.size == -1 || (field.size >= 0 && t.size() <= static_cast<uint64_t>(field.size));
      return detail::cleanText(t) && textFits(t, field);
    }
    case fieldKind::time:
    case fieldKind::timestamp:
    case fieldKind::timestampZone:
      if (!value.is_text()) return false;
      if (!detail::cleanText(value.as_text())) return false;
      // No answer means the quick check does not handle this spelling, not that the value is
      // refused.
      if (const auto fits = timeFits(value.as_text(), field)) return *fits;
      break;
    case fieldKind::date: {
      int y, m, d;
      // The order of the tests matters: as_text is reached only for a text, and the year is read
      // only after readDate has set it.
      return value.is_text() && detail::cleanText(value.as_text()) && detail::readDate(value.as_text(), y, m, d) &&
             y > 0;
    }
    default: break;
  }
  return valueFor(value, field).ok;
}

namespace {

// An integer written as at most 18 digits with an optional "-", as a number or a
// text, for a field of at most 64 bits: whether it fits, with its value in `out`,
// worked out without reading it as a decimal; nothing for any other form.
std::optional<bool> plainIntegerFits(const WireValue& value, const fieldType& field, int64_t& out) {
  // `out` is set only when the result is true. Nothing means another path must decide; false is
  // final.
  if ((!value.is_number() && !value.is_text()) || field.size < 1 || field.size > 64) return std::nullopt;
  std::string_view s = value.is_number() ? value.number_text() : value.as_text();
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  // With 18 digits the magnitude stays below 10 to the 18, so neither the sum nor the signed
  // conversion can overflow. Leading zeros count towards the 18, and a longer text goes the
  // general way.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    // Forms such as "+5", "1e3" or "2.0" may still be valid integers, so they are passed on
    // instead of refused.
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is never negative, so "-0" fits an unsigned field.
  if (negative && magnitude != 0 && field.isUnsigned) return false;
  // For 8 signed bits the shift is 7 and the bound 128, which only a negative number may reach. At
  // 64, an unsigned field of full width, the test is skipped because the shift would be undefined.
  const int shift = static_cast<int>(field.isUnsigned ? field.size : field.size - 1);
  if (shift < 64 && (negative ? magnitude > (uint64_t{1} << shift) : magnitude >= (uint64_t{1} << shift)))
    return false;
  out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

std::optional<boundValue> boundValueFor(const WireValue& value, const fieldType& field) {
  // An empty bound value stands for null, while an empty optional means the value was refused;
  // callers must keep the two apart.
  if (value.is_null()) return boundValue{};
  switch (field.kind) {
    case fieldKind::integer:
      // Rows read back from a plan file hold their integers as number texts.
      if (int64_t v = 0; const auto fits = plainIntegerFits(value, field, v)) {
        if (!*fits) return std::nullopt;
        return std::optional<boundValue>(std::in_place, v);
      }
      // Integers held as numbers are handled here, after the text forms. What neither check
      // settles breaks out to the numeric path below.
      if (const auto fits = readIntegerFits(value, field)) {
        if (!*fits) return std::nullopt;
        return std::optional<boundValue>(std::in_place, value.as_int());
      }
      break;
    case fieldKind::decimal:
      // A nonzero number from a text or a number text binds as its plain text,
      // made here without a key or a result to move it through.
      if (!field.isUnsigned && (value.kind() == WireValue::Kind::Text || value.kind() == WireValue::Kind::Number)) {
        decimalDigits d;
        char buf[24];
        if (!scalarDecimalDigits(value, d, buf)) return std::nullopt;
        if (d.count() != 0) {
          // The string is created inside the result and filled in place, so no move is needed
          // afterwards.
          std::optional<boundValue> out(std::in_place, std::in_place_type<std::string>);
          if (!plainDecimal(d, field, std::get<std::string>(*out))) return std::nullopt;
          return out;
        }
      }
      break;
    case fieldKind::boolean:
      if (value.kind() == WireValue::Kind::Bool) return boundValue(value.as_bool());
      break;
    case fieldKind::text:
    case fieldKind::date:
      // Both bind the text as it stands once it is taken.
      if (!valueFits(value, field)) return std::nullopt;
      return std::optional<boundValue>(std::in_place, std::in_place_type<std::string>, value.as_text());
    case fieldKind::timestamp:
    case fieldKind::timestampZone: {
      if (!value.is_text()) return std::nullopt;
      // A text the quick reading takes is ASCII throughout, so clean.
      auto r = timeBound(value.as_text(), field);
      if (!r) {
        // The quick reading did not take this text, so nothing is known about its characters yet.
        // They are checked before valueFor at the end reads it in full.
        if (!detail::cleanText(value.as_text())) return std::nullopt;
        break;
      }
      if (!r->ok) return std::nullopt;
      return std::move(r->bound);
    }
    default: break;
  }
  if (field.kind == fieldKind::integer || field.kind == fieldKind::decimal) {
    // Accepts and binds just as valueFor does for these kinds, but spares the key.
    valueResult r = numericValueKeyed(value, field, "", false);
    if (!r.ok) return std::nullopt;
    return std::move(r.bound);
  }
  valueResult r = valueFor(value, field);
  if (!r.ok) return std::nullopt;
  return std::move(r.bound);
}

namespace {

// The float valueFor keys a value by, -0 made 0; nothing when it is refused.
std::optional<double> keyedFloat(const WireValue& value, const fieldType& field) {
  std::string buf;
  const auto t = scalarView(value, buf);
  if (!t) return std::nullopt;
  const auto v = readFloat(*t, field.size == 32);
  // The refusals must mirror floatValue, otherwise a pair could count as equal here although
  // neither value has a key.
  if (!v || std::isnan(*v) || std::isinf(*v) || (*v < 0 && field.isUnsigned)) return std::nullopt;
  return *v == 0 ? 0.0 : *v;
}

std::string_view keyedText(std::string_view text, const fieldType& field) {
  // Trims just as textValue does for its key; the two have to change together.
  if (field.fixed)
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

bool sameValueKey(const WireValue& a, const WireValue& b, const fieldType& field) {
  // Has to give the same answer as comparing the keys and flags of two valueFor results. A pair
  // with a single null skips the switch and is settled by that comparison at the end.
  if (a.is_null() && b.is_null()) return true;
  if (!a.is_null() && !b.is_null()) {
    switch (field.kind) {
      case fieldKind::integer:
      case fieldKind::decimal: {
        // A number's key is its sign, significant digits and exponent, so keys
        // differ exactly when those do.
        decimalDigits x, y;
        char xBuf[24], yBuf[24];
        // A float, a boolean or an unreadable text has no digits in place, so the comparison of
        // real keys decides.
        if (!scalarDecimalDigits(a, x, xBuf) || !scalarDecimalDigits(b, y, yBuf)) break;
        // "1.50" and "15e-1" both read as 15 with exponent -1 and match here.
        if (x.negative != y.negative || x.exponent != y.exponent || !x.sameDigits(y)) return false;
        // Sign, digits and exponent are equal by now, so one check of the precision covers both
        // values.
        if (field.kind == fieldKind::decimal) return decimalCountFits(x.negative, x.count(), x.exponent, field);
        return numericValueKeyed(a, field, "", false).ok && numericValueKeyed(b, field, "", false).ok;
      }
      case fieldKind::floating: {
        // Shortest round-trip texts are equal exactly when the floats are.
        const auto x = keyedFloat(a, field), y = keyedFloat(b, field);
        // A refused value equals nothing, not even itself.
        return x && y && *x == *y;
      }
      case fieldKind::boolean:
        if (a.kind() == WireValue::Kind::Bool && b.kind() == WireValue::Kind::Bool) return a.as_bool() == b.as_bool();
        break;
      case fieldKind::text:
        if (!a.is_text() || !b.is_text()) return false;
        // Both lengths need checking although the trimmed texts agree: in a fixed field of size 3,
        // "ab" fits, while "ab" with two blanks has the same key text and is too long.
        return keyedText(a.as_text(), field) == keyedText(b.as_text(), field) && valueFits(a, field) &&
               valueFits(b, field);
      case fieldKind::date:
        // The key is the text itself.
        return a.is_text() && b.is_text() && a.as_text() == b.as_text() && valueFits(a, field);
      case fieldKind::timestamp:
      case fieldKind::timestampZone:
        if (!a.is_text() || !b.is_text()) return false;
        // Texts the quick comparison takes are ASCII throughout, so clean.
        if (const auto same = sameTimeKey(a.as_text(), b.as_text(), field)) return *same;
        if (!detail::cleanText(a.as_text()) || !detail::cleanText(b.as_text())) return false;
        break;
      default: break;
    }
  }
  const valueResult x = valueFor(a, field), y = valueFor(b, field);
  return x.ok && y.ok && x.key == y.key;
}

// ---------------------------------------------------------------------------

std::map<std::string, fieldType, std::less<>> dataColumns(const std::vector<domain::Column>& columns, Engine engine,
                                                          std::string_view mode) {
  std::map<std::string, fieldType, std::less<>> out;
  for (const auto& column : columns) {
    // Copied from the cached entry, so the column's own settings below do not leak into other
    // columns of the same type.
    fieldType field = *cachedTargetField(column.Type, engine, mode);
    if (engine == Engine::OceanBase) {
      // These flags come from the column rather than its type text, so the cached classification
      // cannot hold them.
      field.oceanTextEscapes = column.OceanCollectionText;
      field.oceanExactFloat = column.OceanCollectionFloat;
      auto choice = oceanChoiceKind(column.Type);
      const domain::OceanChoiceType* members = column.OceanChoices ? &*column.OceanChoices : nullptr;
      if (!choice.empty() && validOceanChoice(choice, members)) {
        // A valid choice type replaces the kind and name from the plain classification and carries
        // its own copy of the members.
        field.kind = fieldKind::oceanChoice;
        field.parts.name = std::string(choice);
        field.oceanChoices = std::make_shared<const domain::OceanChoiceType>(*members);
      }
    } else if (column.PGType) {
      // Reached only for targets other than OceanBase, which rely on the declared type alone. The
      // dependency is copied, so the field does not depend on the lifetime of `columns`.
      field = pgDependencyField(std::make_shared<const domain::PGTypeDependency>(*column.PGType), field, engine, mode);
    }
    // If a name occurs twice, the later column replaces the earlier one.
    out.insert_or_assign(column.Name, std::move(field));
  }
  return out;
}

}  // namespace zarn::transfer
