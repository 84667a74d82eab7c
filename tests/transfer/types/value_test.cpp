/*
 * Tests the conversion of a wire value into a column's field, which gives a comparison key and a
 * value to bind, or a refusal. The first half lists examples by kind of field: Check classifies
 * the declaration, runs valueFor and compares key and bound value, where an empty expected key
 * means refusal. The second half holds the shorter routes, valueFits, boundValueFor and
 * sameValueKey, to the answers of valueFor, over tables of edge cases and generated texts. The
 * decimal scanner is compared in the same way with a reading by regular expression. The generators
 * start from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include "base/text.h"
#include "domain/records.h"
#include "transfer/types/pg_type_dependencies.h"
#include "transfer/types/value.h"
#include "transfer/types/value_internal.h"
#include "transfer/types/value_time.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;
using namespace std::string_literals;
constexpr Engine OB = Engine::OceanBase, KB = Engine::KingbaseES, OG = Engine::openGauss;

// Classifies as for a target, so the mode's length units and the default precisions are already in
// the field. The mode matters to the result: varchar(3) on openGauss counts bytes in "A" and
// characters in "PG".
fieldType F(std::string_view declaration, Engine engine, std::string_view mode = "") {
  return classifyTarget(declaration, engine, mode);
}

// Text and number are separate kinds on the wire, even with the same characters inside. A TEXT
// column takes the text "5" but refuses the number 5, while numeric columns take both, so the
// choice of helper is part of a test case.
WireValue T(std::string s) { return WireValue::Text(std::move(s)); }
WireValue N(std::string s) { return WireValue::Number(std::move(s)); }
WireValue I(int64_t i) { return WireValue::Int(i); }

// The bound value as a short readable text: "i:5", "u:5", "y:2000", "f:1.5",
// "b:true", "s:text", "x:<base64>", "null", or the typed argument's name.
struct BoundText {
  std::string operator()(std::monostate) const { return "null"; }
  std::string operator()(bool v) const { return v ? "b:true" : "b:false"; }
  std::string operator()(int64_t v) const { return "i:" + std::to_string(v); }
  std::string operator()(uint64_t v) const { return "u:" + std::to_string(v); }
  // A plain int is how a year is bound, and int64_t is how integers are. The separate prefix makes
  // a mix-up of the two visible, which the number alone would hide.
  std::string operator()(int v) const { return "y:" + std::to_string(v); }
  std::string operator()(double v) const { return "f:" + text::FormatFloatText(v); }
  std::string operator()(const std::string& v) const { return "s:" + v; }
  std::string operator()(const byteString& v) const { return "x:" + text::Base64Encode(v.bytes); }
  std::string operator()(const kingbaseBitLiteral& v) const { return "kbbit:" + v.bits; }
  std::string operator()(const kingbaseBlobArgument& v) const { return "kbblob:" + text::Base64Encode(v.bytes); }
  std::string operator()(const oceanSpatialArgument& v) const {
    return "spatial:" + std::to_string(v.srid) + ":" + text::Base64Encode(v.wkb);
  }
  // Takes the alternatives that have no overload of their own. For an exact match the ordinary
  // functions above win over the template, and for another type the template wins over a
  // conversion, so a float, say, could not slip into the double overload.
  template <class Other>
  std::string operator()(const Other&) const {
    return "other";
  }
};
std::string Bound(const boundValue& b) { return std::visit(BoundText{}, b); }

// One value under one declaration. Key and bound default to empty, so a row can stop after the key
// when the bound form is of no interest. An empty key expects a refusal, and the bound text is
// then not looked at.
struct Case {
  std::string_view declaration;
  Engine engine;
  WireValue value;
  std::string key = {};    // empty: refused
  std::string bound = {};  // checked when not empty
};

// The mode holds for the whole table, which is why rows for another mode need a call of their own.
// A value that is wrongly accepted or has a wrong key is reported and the loop goes on; a value
// that is wrongly refused ends the call, since the key and bound value that follow would mean
// nothing.
void Check(const std::vector<Case>& cases, std::string_view mode = "") {
  for (const auto& c : cases) {
    auto field = F(c.declaration, c.engine, mode);
    auto r = valueFor(c.value, field);
    // Names the case in a failure message. Values that are neither text nor number, such as
    // integers and booleans, appear as "?".
    std::string what = std::string(c.declaration) + " on " + std::string(domain::engineName(c.engine)) + ", value " +
                       std::string(c.value.is_text() ? c.value.as_text() : c.value.is_number() ? c.value.number_text() : "?");
    if (c.key.empty()) {
      EXPECT_FALSE(r.ok) << what << " gave " << r.key;
      continue;
    }
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.key, c.key) << what;
    if (!c.bound.empty()) {
      EXPECT_EQ(Bound(r.bound), c.bound) << what;
    }
  }
}

TEST(ValueFor, NullUnderEveryKind) {
  // Null is settled before the kind matters: it passes even for "xyz", which refuses the text "x"
  // below. It binds as monostate, and its key is the bare word "null", without the colon that
  // separates a prefix from a value.
  for (auto decl : {"integer", "text", "xyz", "geometry", "json", "bit(3)"}) {
    for (auto engine : {OB, KB, OG}) {
      auto r = valueFor(WireValue::Null(), F(decl, engine));
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.key, "null");
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r.bound));
    }
  }
  EXPECT_FALSE(valueFor(T("x"), F("xyz", OG)).ok);
  EXPECT_FALSE(valueFor(T("x"), F("geometry", OG)).ok);  // the empty kind
  // A default-made field has no kind that could take a value, so it refuses like an unsupported
  // one instead of letting the text through.
  EXPECT_FALSE(valueFor(T("x"), fieldType{}).ok);
}

// The key is the number's digits without outer zeros, then "e" and a power of ten, so different
// spellings meet: "1.20e2" has digits 12 and exponent 1, giving "n:12e1" and the bound integer
// 120. "125e-1" is 12.5 and refused, whereas "12.5e1" is 125 and passes. Zero has the key "n:0",
// without exponent or sign.
TEST(ValueFor, Integers) {
  // The signed ranges are lopsided, -128 to 127 for eight bits, so both edges are tried from both
  // sides. Values beyond the signed 64-bit range cannot be bound as int64_t and are bound as their
  // digits: 18446744073709551615 gives an "s:" text. "-0" counts as zero and therefore passes even
  // for an unsigned column, where "-1" is refused.
  Check({
      {"tinyint", OB, I(127), "n:127e0", "i:127"},
      {"tinyint", OB, I(-128), "n:-128e0", "i:-128"},
      {"tinyint", OB, I(128), ""},
      {"tinyint", OB, I(-129), ""},
      {"tinyint", OB, T("127"), "n:127e0", "i:127"},
      {"tinyint", OB, T("128"), ""},
      {"tinyint", OB, T("1.0"), "n:1e0", "i:1"},
      {"tinyint", OB, T("1.5"), ""},
      {"tinyint", OB, T("0"), "n:0", "i:0"},
      {"tinyint", OB, T("-0"), "n:0", "i:0"},
      {"integer", OG, I(100), "n:1e2", "i:100"},
      {"integer", OG, N("1e3"), "n:1e3", "i:1000"},
      {"integer", OG, T("2147483647"), "n:2147483647e0"},
      {"integer", OG, T("0012"), "n:12e0", "i:12"},
      {"integer", OG, N("-0012.000"), "n:-12e0", "i:-12"},
      {"integer", OG, T("12.5e1"), "n:125e0", "i:125"},
      {"integer", OG, T("1.20e2"), "n:12e1", "i:120"},
      {"integer", OG, T("125e-1"), ""},
      {"integer", OG, T("-2147483648"), "n:-2147483648e0", "i:-2147483648"},
      {"integer", OG, T("2147483648"), ""},
      {"tinyint unsigned", OB, T("255"), "n:255e0"},
      {"tinyint unsigned", OB, T("256"), ""},
      {"tinyint", OG, I(-1), ""},  // unsigned on openGauss
      {"bigint unsigned", OB, T("18446744073709551615"), "n:18446744073709551615e0", "s:18446744073709551615"},
      {"bigint unsigned", OB, T("18446744073709551616"), ""},
      {"bigint unsigned", OB, T("-1"), ""},
      {"bigint unsigned", OB, T("-0"), "n:0", "i:0"},
      {"bigint", KB, T("9223372036854775807"), "n:9223372036854775807e0", "i:9223372036854775807"},
      {"bigint", KB, T("-9223372036854775808"), "n:-9223372036854775808e0", "i:-9223372036854775808"},
      {"bigint", KB, T("9223372036854775808"), ""},
      {"bigint", KB, T("1e19"), ""},
      {"bigint", KB, T("123456789012345678901"), ""},  // 21 digits
      {"int16", OG, T("170141183460469231731687303715884105727"), "n:170141183460469231731687303715884105727e0",
       "s:170141183460469231731687303715884105727"},
      {"int16", OG, T("-170141183460469231731687303715884105728"), "n:-170141183460469231731687303715884105728e0"},
      {"int16", OG, T("170141183460469231731687303715884105728"), ""},
      {"mediumint", OB, T("8388607"), "n:8388607e0"},
      {"mediumint", OB, T("8388608"), ""},
      {"integer", OB, WireValue::Float64(3.0), "n:3e0", "i:3"},
      {"integer", OB, WireValue::Bool(true), ""},
      {"integer", OB, T(" 1"), ""},
      {"integer", OB, T("0x10"), ""},
      {"integer", OB, T("NaN"), ""},
  });
}

// The bound text is the number written out without an exponent, and the key keeps the short form.
// "+00120.0300E+2" shows both: the digits 001200300 shrink to 12003, the exponent is 2 for the
// written one, minus 4 decimals, plus 2 for the dropped zeros, which is 0, so the key is
// "n:12003e0" and the bound text "12003".
TEST(ValueFor, Decimals) {
  // With precision 5 and scale 2, three digits remain before the point: 999.99 fits and 1000 does
  // not. Digits that the scale cannot hold lead to a refusal, not to rounding, as with 0.001;
  // trailing zeros do not count, so 0.10 passes as 0.1. Exponents are accepted up to 100000.
  Check({
      {"decimal(5,2)", OB, T("999.99"), "n:99999e-2", "s:999.99"},
      {"decimal(5,2)", OB, T("1000"), ""},
      {"decimal(5,2)", OB, T("0.001"), ""},
      {"decimal(5,2)", OB, T("0.10"), "n:1e-1", "s:0.1"},
      {"numeric", OG, T("1e5"), "n:1e5", "s:100000"},
      {"numeric", OG, N("12.50"), "n:125e-1", "s:12.5"},
      {"numeric", OG, T("1.5e3"), "n:15e2", "s:1500"},
      {"numeric", OG, T("-5e-4"), "n:-5e-4", "s:-0.0005"},
      {"numeric", OG, T("-0.001"), "n:-1e-3", "s:-0.001"},
      {"numeric", OG, T("100"), "n:1e2", "s:100"},
      {"numeric", OG, T("-0.000"), "n:0", "s:0"},
      {"numeric", OG, T(".5"), "n:5e-1", "s:0.5"},
      {"numeric", OG, T("5."), "n:5e0", "s:5"},
      {"numeric", OG, T("+00120.0300E+2"), "n:12003e0", "s:12003"},
      {"numeric", OG, N("0012.3400"), "n:1234e-2", "s:12.34"},
      {"numeric", OG, N("1200.00"), "n:12e2", "s:1200"},
      {"numeric", OG, N("-000.0500"), "n:-5e-2", "s:-0.05"},
      {"numeric", OG, T("1.25e1"), "n:125e-1", "s:12.5"},
      {"numeric", OG, T("123.4e-1"), "n:1234e-2", "s:12.34"},
      {"numeric", OG, T("10.05e1"), "n:1005e-1", "s:100.5"},
      {"numeric", OG, T("1.5e-3"), "n:15e-4", "s:0.0015"},
      {"numeric", OG, T("1e100001"), ""},
      {"numeric", OG, T("1e100000"), "n:1e100000"},
      {"numeric", OG, T("1e99999"), "n:1e99999"},
      {"numeric", OG, T("."), ""},
      {"numeric", OG, T("1e"), ""},
      {"numeric", OG, T("1_000"), ""},
      {"numeric(0)", OG, T("0"), "n:0"},
      {"numeric(0)", OG, T("1"), ""},
      {"numeric(3,5)", OG, T("0.001"), ""},  // scale above precision
      {"numeric(10,2)", KB, WireValue::Float64(0.25), "n:25e-2", "s:0.25"},
  });
  // The length limit is 10240 characters of text, checked here one above and exactly at it.
  EXPECT_FALSE(valueFor(T(std::string(10241, '1')), F("numeric", OG)).ok);
  EXPECT_TRUE(valueFor(T(std::string(10240, '1')), F("numeric", OG)).ok);
  // The value would be just 1e1, as leading zeros of an exponent do not count, but the text is
  // longer than the limit and is refused for that.
  EXPECT_FALSE(valueFor(T("1e" + std::string(100000, '0') + "1"), F("numeric", OG)).ok);
  // The plain form of the bound decimal is bounded too.
  EXPECT_TRUE(valueFor(T(std::string(9999, '1') + "e100000"), F("numeric", OG)).ok);
  // Both texts are short enough to be read, and their exponents are allowed. Written out, the
  // first has 9999 digits and 100000 zeros, 109999 characters in all, and the second 110001, which
  // is too many.
  EXPECT_FALSE(valueFor(T(std::string(10001, '1') + "e100000"), F("numeric", OG)).ok);
}

// Years accept 0 and the span from 1901 to 2155, with leading zeros ignored. Unlike integers, they
// do not take a fraction of zeros: "2000.0" is refused here, while "1.0" passes for a TINYINT.
TEST(ValueFor, YearsFloatsBooleans) {
  // Float keys are built from the shortest text of the stored value, so the double
  // 0.10000000149011612 under REAL has the same key as 0.1. Too large a number is refused and too
  // small a one becomes 0, and minus zero loses its sign. A hexadecimal text needs a binary
  // exponent: "0x1p-2" is 1 divided by 4, so 0.25, but "0x1" is refused. Booleans ignore case and
  // know 1, 0, t and true, but not yes.
  Check({
      {"year", OB, T("0"), "y:0", "y:0"},
      {"year", OB, T("1901"), "y:1901"},
      {"year", OB, T("2155"), "y:2155"},
      {"year", OB, T("1900"), ""},
      {"year", OB, T("2156"), ""},
      {"year", OB, I(2000), "y:2000", "y:2000"},
      {"year", OB, T("02000"), "y:2000"},
      {"year", OB, T("2000.5"), ""},
      {"year", OB, T("2000.0"), ""},
      {"year", OB, N("1999"), "y:1999", "y:1999"},
      {"double", OB, N("1E6"), "f:1e+06", "f:1e+06"},
      {"real", OG, N("0.1"), "f:0.1"},
      {"boolean", OG, N("1"), "b:true", "b:true"},
      {"real", OG, T("3.4e38"), "f:3.4e+38"},
      {"real", OG, T("3.5e38"), ""},
      {"real", OG, T("NaN"), ""},
      {"real", OG, T("Inf"), ""},
      {"real", OG, T("-0"), "f:0", "f:0"},
      {"real", OG, WireValue::Float64(0.10000000149011612), "f:0.1"},
      {"double", OB, I(1000000), "f:1e+06", "f:1e+06"},
      {"double", OB, T("0x1p-2"), "f:0.25"},
      {"double", OB, T("0x1"), ""},
      {"double", OB, T("1e400"), ""},
      {"double", OB, T("1e-400"), "f:0"},
      {"double", OB, T("12345.5"), "f:12345.5"},
      {"double", OB, T("123456.5"), "f:123456.5"},
      {"double", OB, T("1234567"), "f:1.234567e+06"},
      {"double", OB, T("0.0001"), "f:0.0001"},
      {"double", OB, T("0.00001"), "f:1e-05"},
      {"double", OB, T("abc"), ""},
      {"double unsigned", OB, T("-1"), ""},
      {"boolean", OG, T("T"), "b:true", "b:true"},
      {"boolean", OG, T("1"), "b:true"},
      {"boolean", OG, T("true"), "b:true"},
      {"boolean", OG, WireValue::Bool(true), "b:true", "b:true"},
      {"boolean", OG, T("FALSE"), "b:false", "b:false"},
      {"boolean", OG, I(0), "b:false"},
      {"boolean", OG, T("yes"), ""},
  });
}

TEST(ValueFor, Texts) {
  // The three Chinese characters take nine bytes in UTF-8, so they fit varchar(3) when characters
  // are counted and fail when bytes are. CHAR drops its padding from the key but binds the text as
  // given, so a padded value read back still equals the unpadded one. VARCHAR keeps trailing
  // spaces in the key as well.
  Check({
      {"varchar(3)", KB, T("abc"), "s:abc", "s:abc"},
      {"varchar(3)", KB, T("abcd"), ""},
      {"varchar(3)", KB, T("汉字们"), "s:汉字们"},
      {"varchar(3 byte)", KB, T("汉字们"), ""},
      {"varchar(3)", OG, T("汉字们"), "", ""},
      {"char(5)", OG, T("ab   "), "s:ab", "s:ab   "},
      {"char(5)", OG, T("ab"), "s:ab"},
      {"varchar(5)", OG, T("ab  "), "s:ab  "},
      {"text", OG, T("a\0b"s), ""},
      {"text", OG, T("\xff"), ""},
      {"text", OG, I(5), ""},
      {"text", OG, N("5"), ""},
  },
        "A");  // openGauss in A mode counts VARCHAR lengths in bytes
  // The same value that A mode refuses above passes here, as PG mode counts characters.
  Check({{"varchar(3)", OG, T("汉字们"), "s:汉字们"}}, "PG");
}

TEST(ValueFor, DatesUUIDs) {
  // Dates must be real calendar days in exactly the ten-character form: 2020 is a leap year and
  // 2019 is not, and a single-digit month or a trailing space is refused. Year 0 is refused too. A
  // UUID needs its hyphens; its key is in lower case so that spellings compare equal, while the
  // bound text keeps the given letters.
  Check({
      {"date", OG, T("2020-02-29"), "d:2020-02-29", "s:2020-02-29"},
      {"date", OG, T("2020-02-30"), ""},
      {"date", OG, T("2019-02-29"), ""},
      {"date", OG, T("0000-01-01"), ""},
      {"date", OG, T("2020-1-01"), ""},
      {"date", OG, T("2020-01-01 "), ""},
      {"uuid", KB, T("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), "u:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "s:A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
      {"uuid", KB, T("a0eebc999c0b4ef8bb6d6bb9bd380a11"), ""},
  });
}

// The "j:" key is a canonical form: members are sorted, the last of two equal names wins, white
// space goes, and characters such as <, & and U+2028 are escaped. The bound text stays as it came.
// The "jtext:" key keeps the text untouched, so there a space or another member order makes a
// different value.
TEST(ValueFor, JSON) {
  // The engine decides between the two keys: the name "json" is compared as text on openGauss and
  // in canonical form on KingbaseES, where pg_catalog.json is the textual one. A second value
  // after the first, as in "1 2", is refused, and so is a document that is not closed.
  Check({
      {"jsonb", KB, T(R"({"b":1,"a":[true,null,"x<y"]})"), R"(j:{"a":[true,null,"x\u003cy"],"b":1})"},
      {"json", OB, T(" { \"a\" : 1.50 , \"a\" : 2 } "), R"(j:{"a":2})", "s: { \"a\" : 1.50 , \"a\" : 2 } "},
      {"json", OB, T("1 2"), ""},
      {"json", OB, T("{"), ""},
      {"json", OB, T("\"\\u2028&\""), R"(j:"\u2028\u0026")"},
      {"json", OG, T(" {\"b\":1, \"a\":2}"), "jtext: {\"b\":1, \"a\":2}"},
      {"pg_catalog.json", KB, T("{\"b\":1}"), "jtext:{\"b\":1}"},
      {"json", KB, T("{\"b\":1,\"a\":0}"), R"(j:{"a":0,"b":1})"},
      // Numbers are canonical inside the key, as binary JSON stores give them back rewritten.
      {"jsonb", OG, T("[1E2, 1.0e1, -0, 0.050, 12.50, -3, 1e100001]"), "j:[1e2,1e1,0,5e-2,125e-1,-3,1e100001]"},
  });
  // Nesting at the reader's limit passes; deeper is refused rather than recursed into.
  std::string deep(10000, '['), close(10000, ']');
  // The limit is 10000 open brackets; the next line adds one more pair around the same text.
  EXPECT_TRUE(valueFor(T(deep + close), F("jsonb", KB)).ok);
  EXPECT_FALSE(valueFor(T("[" + deep + close + "]"), F("jsonb", KB)).ok);
  // Far beyond the limit the reader must still answer with a refusal. One that called itself for
  // each bracket without counting could run out of stack here.
  std::string deeper(200000, '[');
  EXPECT_FALSE(valueFor(T(deeper + std::string(200000, ']')), F("json", OB)).ok);
}

TEST(ValueFor, Binaries) {
  // Binary values arrive as Base64, and lengths count the decoded bytes. Four characters carry
  // three bytes, so "AAEC" fits binary(3) exactly; binary(4) refuses it because a fixed length
  // must be met, while varbinary treats its length as an upper limit. In the last row 344
  // characters make 344 / 4 * 3 = 258 bytes, above the 255 of TINYBLOB. Missing padding is refused
  // as well.
  Check({
      {"bytea", OG, T("AAEC"), "x:AAEC", "x:AAEC"},
      {"bytea", OG, T(""), "x:", "x:"},
      {"bytea", OG, T("AAE"), ""},
      {"bytea", OG, T("AAF="), ""},  // padding bits set
      {"binary(3)", OB, T("AAEC"), "x:AAEC"},
      {"binary(4)", OB, T("AAEC"), ""},
      {"varbinary(2)", OB, T("AAEC"), ""},
      {"varbinary(3)", OB, T("AAEC"), "x:AAEC"},
      {"blob", KB, T("AAEC"), "x:AAEC", "kbblob:AAEC"},
      {"tinyblob", KB, T(std::string(344, 'A')), ""},  // 258 bytes
  });
}

// On OceanBase a bit value needs a "b64:" or "bit-value:" prefix, is filled with zeros on the left
// up to the width and binds as an unsigned number: "bit-value:101" under bit(8) has the key
// "bit:00000101" and binds 5. Bare digits are refused there.
TEST(ValueFor, Bits) {
  // On the other two engines bare digits are the usual form and nothing is filled up: bit(3) needs
  // three digits, so "10" is refused, while BIT VARYING takes shorter texts and even an empty one.
  // KingbaseES binds the fixed type through a literal of its own, but as plain text when the type
  // is written with pg_catalog.
  Check({
      {"bit(8)", OB, T("b64:AQ=="), "bit:00000001", "u:1"},
      {"bit(8)", OB, T("bit-value:101"), "bit:00000101", "u:5"},
      {"bit(8)", OB, T("bit-value:0"), "bit:00000000", "u:0"},
      {"bit(8)", OB, T("bit:101"), ""},
      {"bit(8)", OB, T("101"), ""},
      {"bit(8)", OB, T("b64:AQID"), ""},       // 17 digits for 8
      {"bit(64)", OB, T("b64:AAAAAAAAAAAB"), ""},  // 9 bytes
      {"bit varying(8)", KB, T("101"), "bit:101", "s:101"},
      {"bit varying(8)", OG, T("101"), "bit:101", "s:101"},
      {"bit varying(2)", OG, T("101"), ""},
      {"bit varying(8)", OG, T("102"), ""},
      {"bit varying", OG, T(""), "bit:", "s:"},
      {"bit(3)", KB, T("101"), "bit:101", "kbbit:101"},
      {"bit(3)", KB, T("0x5"), "bit:101", "kbbit:101"},
      {"bit(3)", KB, T("0x-5"), ""},
      {"bit(3)", OG, T("0x5"), ""},  // only KingbaseES reads hexadecimal
      {"bit(3)", OG, T("101"), "bit:101", "s:101"},
      {"bit(3)", OG, T("b64:BQ=="), "bit:101", "s:101"},
      {"bit(3)", OG, T("10"), ""},
      {"pg_catalog.bit(3)", KB, T("101"), "bit:101", "s:101"},
  });
}

// TIME on OceanBase is a duration with a sign, up to 838:59:59, and even half a second more is
// refused. On openGauss it is a time of day, so 24:00:00 and negative values fail. The key pads
// the hour to two digits and drops trailing zeros of the fraction, which is also how .10 fits
// precision 1. Negative zero loses its sign in the key and keeps it in the bound text, but
// "-00:00:00.5" is a real negative value.
TEST(ValueFor, Times) {
  // TIMETZ keeps its offset in the key and is not moved to UTC; a zero offset becomes Z.
  // Timestamps with a zone are moved: 08:00 at +08:00 has a key of midnight in Z. OceanBase binds
  // that UTC time without a zone, the other engines bind the offset as given. The instant 05:00 at
  // +08:00 on the first day of year 1 falls into year 0 in UTC, which KingbaseES accepts and
  // OceanBase refuses.
  Check({
      {"time(1)", OB, T("838:59:59"), "t:838:59:59", "s:838:59:59"},
      {"time(1)", OB, T("838:59:59.5"), ""},
      {"time(1)", OB, T("838:00:00.5"), "t:838:00:00.5"},
      {"time(1)", OB, T("839:00:00"), ""},
      {"time(1)", OB, T("-12:00:00"), "t:-12:00:00"},
      {"time(1)", OB, T("-00:00:00.0"), "t:00:00:00", "s:-00:00:00.0"},
      {"time(1)", OB, T("-00:00:00.5"), "t:-00:00:00.5"},
      {"time(1)", OB, T("5:00:00.10"), "t:05:00:00.1"},
      {"time(1)", OB, T("05:00:00.12"), ""},
      {"time", OG, T("24:00:00"), ""},
      {"time", OG, T("-01:00:00"), ""},
      {"time", OG, T("23:59:59.999999"), "t:23:59:59.999999"},
      {"time", OG, T("12:60:00"), ""},
      {"timetz", OG, T("12:00:00+08:00"), "tz:12:00:00+08:00:00", "s:12:00:00+08:00"},
      {"timetz", OG, T("12:00:00.50Z"), "tz:12:00:00.5Z"},
      {"timetz", OG, T("0000-01-01T12:00:00 -0530"), "tz:12:00:00-05:30:00", "s:12:00:00-0530"},
      {"timetz", OG, T("12:00:00+05"), "tz:12:00:00+05:00:00"},
      {"timetz", OG, T("12:00:00-00:00"), "tz:12:00:00Z"},
      {"timetz", OG, T("12:00:00+05:30:15"), "tz:12:00:00+05:30:15"},
      {"timetz", OG, T("12:00:00"), ""},
      {"timetz(0)", OG, T("12:00:00.5Z"), ""},
      {"timestamp", OG, T("2020-01-01 08:00:00.120"), "ts:2020-01-01T08:00:00.12", "s:2020-01-01 08:00:00.120"},
      {"timestamp", OG, T("2020-01-01T08:00:00"), "ts:2020-01-01T08:00:00", "s:2020-01-01 08:00:00"},
      {"timestamp", OG, T("2020-01-01 08:00:00Z"), ""},
      {"timestamp", OG, T("0000-01-01 00:00:00"), ""},
      {"timestamp(0)", KB, T("2020-01-01 08:00:00.5"), ""},
      {"timestamptz", OG, T("2020-01-01 08:00:00+08:00"), "ts:2020-01-01T00:00:00Z", "s:2020-01-01T08:00:00+08:00"},
      {"timestamptz", OG, T("2020-01-01T00:00:00Z"), "ts:2020-01-01T00:00:00Z", "s:2020-01-01T00:00:00Z"},
      {"timestamptz", OG, T("2020-01-01T00:00:00+08"), ""},
      {"timestamptz", OG, T("2020-01-01T00:00:00"), ""},
      {"timestamptz", KB, T("0001-01-01 05:00:00+08:00"), "ts:0000-12-31T21:00:00Z"},
      {"timestamp(6)", OB, T("2020-01-01 08:00:00.123456+08:00"), "ts:2020-01-01T00:00:00.123456Z",
       "s:2020-01-01 00:00:00.123456"},
      {"timestamp", OB, T("2020-01-01T00:00:00Z"), "ts:2020-01-01T00:00:00Z", "s:2020-01-01 00:00:00"},
      {"timestamp", OB, T("2020-01-01 08:00:00+08:00"), "ts:2020-01-01T00:00:00Z", "s:2020-01-01 00:00:00"},
      {"timestamp", OB, T("0001-01-01 05:00:00+08:00"), ""},  // year 0 in UTC
      {"datetime(3)", OB, T("2020-01-01 08:00:00.5"), "ts:2020-01-01T08:00:00.5", "s:2020-01-01 08:00:00.5"},
  });
  // KingbaseES in MySQL mode: SYS.TIMESTAMP reads zone-less texts as UTC and binds the UTC text.
  Check({
      {"timestamp(3)", KB, T("2020-01-01 08:00:00.5"), "ts:2020-01-01T08:00:00.5Z", "s:2020-01-01T08:00:00.5Z"},
      {"timestamp(3)", KB, T("2020-01-01 08:00:00+08"), "ts:2020-01-01T00:00:00Z", "s:2020-01-01T00:00:00Z"},
      {"time", KB, T("-838:59:59"), "t:-838:59:59"},
      {"time with time zone", KB, T("10:00:00+01:00"), "tz:10:00:00+01:00:00"},
  },
        "mysql");
}

TEST(TimeValue, SameInstantSameKey) {
  // The keys have to match across engines, or a copied row would look changed: 07:08:09.5 at
  // +02:00 is 05:08:09.5 in UTC. Calling timeValue directly has to give the same key as going
  // through valueFor.
  auto pg = valueFor(T("2024-05-06T07:08:09.5+02:00"), F("timestamptz", KB));
  auto ob = valueFor(T("2024-05-06T05:08:09.5Z"), F("timestamp(6)", OB));
  ASSERT_TRUE(pg.ok && ob.ok);
  EXPECT_EQ(pg.key, ob.key);
  EXPECT_EQ(timeValue("2024-05-06 07:08:09.5+02:00", F("timestamptz", OG)).key, pg.key);
}

TEST(ParsePGInstant, ZoneForms) {
  // The second member says whether a text without a zone may be read as UTC; the same text is
  // refused without it. An offset may have seconds: 08:00:00 minus 08:00:30 is half a minute
  // before midnight, hence 23:59:30 of the day before. The last row lies before 1970 with a
  // fraction, where a count of seconds rounded towards zero would give the wrong second.
  struct Case {
    std::string_view text;
    bool zoneless;
    std::string_view want;  // empty: refused
  } cases[] = {
      {"2020-01-01 08:00:00+08", false, "2020-01-01T00:00:00Z"},
      {"2020-01-01 08:00:00+0800", false, "2020-01-01T00:00:00Z"},
      {"2020-01-01 08:00:00+08:00", false, "2020-01-01T00:00:00Z"},
      {"2020-01-01 08:00:00+08:00:30", false, "2019-12-31T23:59:30Z"},
      {"2020-01-01T08:00:00.000001Z", false, "2020-01-01T08:00:00.000001Z"},
      {"2020-01-01 08:00:00", false, ""},
      {"2020-01-01 08:00:00", true, "2020-01-01T08:00:00Z"},
      {"2020-01-01 08:00:00+8", false, ""},
      {"1969-12-31 23:59:59.5Z", false, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto got = parsePGInstant(c.text, c.zoneless);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(formatUTCInstant(*got), c.want) << c.text;
    }
  }
}

TEST(ValueFor, RangesNativeTextGeometry) {
  // The bounds of a numeric range are normalised one by one, so 1.50 becomes 1.5 and a quoted
  // "1e2" becomes 100. A bound of a TSTZRANGE without a zone is read as UTC on KingbaseES and
  // refused on openGauss. INT4RANGE and INET are passed through as raw text. A point may also come
  // as Base64 and then has the same key as its plain text.
  Check({
      {"numrange", OG, T("[1.50,2)"), "range:[1.5,2)", "s:[1.5,2)"},
      {"numrange", OG, T("(,)"), "range:(,)"},
      {"numrange", OG, T("empty"), "range:empty", "s:empty"},
      {"numrange", OG, T("[a,b]"), ""},
      {"numrange", OG, T("[nan,\"1e2\"]"), "range:[NaN,100]"},
      {"numrange", OG, T("[-Infinity,1]"), "range:[-infinity,1]"},
      {"numrange", OG, T("[1]"), ""},
      {"numrange", OG, T("[\"1,2)"), ""},
      {"tstzrange", KB, T("[\"2020-01-01 08:00:00+08\",\"2020-01-02 00:00:00\")"),
       "range:[\"2020-01-01T00:00:00Z\",\"2020-01-02T00:00:00Z\")"},
      {"tstzrange", OG, T("[\"2020-01-01 08:00:00+08\",\"2020-01-02 00:00:00\")"), ""},
      {"tstzrange", OG, T("[\"2020-01-01 08:00:00+08\",infinity)"), "range:[\"2020-01-01T00:00:00Z\",infinity)"},
      {"int4range", OG, T("[1,2)"), "raw:[1,2)"},
      {"inet", KB, T("10.0.0.1/32"), "raw:10.0.0.1/32", "s:10.0.0.1/32"},
      {"point", OG, T("(1,2)"), "raw:(1,2)"},
      {"point", OG, T("KDEsMik="), "raw:(1,2)", "s:(1,2)"},
      {"point", OG, T("MSwy"), ""},  // decodes to a text without "("
      {"interval", OG, T("1 day"), "interval:+0 mons +1 days +00:00:00.000000", "s:+0 mons +1 days +00:00:00.000000"},
  });
  // POINT(1 2) with SRID 4326: little-endian SRID, then WKB.
  std::string wkb = std::string("\x01\x01\x00\x00\x00", 5) + std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8) +
                    std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8);
  // The lengths are passed to the string constructors because the bytes contain zeros, at which a
  // constructor from a plain literal would stop. The SRID is stored with its low byte first: 0xe6
  // and 0x10 make 0x10e6, which is 4326.
  std::string geometry = std::string("\xe6\x10\x00\x00", 4) + wkb;
  std::string b64 = text::Base64Encode(geometry);
  // The key covers the SRID and the shape together, while the bound argument carries them apart.
  // The same bytes fit GEOMETRY and POINT but not LINESTRING, so the shape's type is compared with
  // the column's.
  Check({
      {"geometry", OB, T(b64), "geometry:" + b64, "spatial:4326:" + text::Base64Encode(wkb)},
      {"point", OB, T(b64), "geometry:" + b64},
      {"linestring", OB, T(b64), ""},
      {"geometry", OB, T("AAAAAAAA"), ""},
  });
}

TEST(ValueFor, EnumsAndProtectedValues) {
  // The labels come with the dependency, as the name "mood" says nothing about them. They are
  // compared exactly, so "OK" is not the label "ok".
  auto dependency = std::make_shared<domain::PGTypeDependency>();
  dependency->Kind = "enum";
  dependency->Labels = {"sad", "ok"};
  auto field = pgDependencyField(dependency, F("mood", KB), KB, "");
  EXPECT_EQ(valueFor(T("ok"), field).key, "enum:ok");
  EXPECT_FALSE(valueFor(T("OK"), field).ok);

  // The protected type accepts the one marker text for an empty value, uses it as its key without
  // a prefix, and binds an empty bytea literal instead. The marker for a value that is not empty
  // is refused. YEAR on KingbaseES is a native type with its own "kingbase:" prefix, unlike the
  // "y:" of OceanBase.
  Check({
      {"pg_catalog.byteawithoutordercol", OG, T("空密态值"), "空密态值", "s:\\x"},
      {"pg_catalog.byteawithoutordercol", OG, T("非空密态值"), ""},
      {"hash16", KB, T("abc"), "", ""},  // not 16 hexadecimal digits
      {"year", KB, T("2000"), "kingbase:2000", "s:2000"},
  });
}

// Every kind that takes texts refuses one with a NUL character or invalid UTF-8,
// also where the text would otherwise pass.
TEST(ValueFor, UncleanTextsFromBitOnward) {
  const char* fields[][2] = {
      {"bit varying", "openGauss"}, {"date", "openGauss"},      {"jsonb", "KingbaseES"},   {"json", "openGauss"},
      {"text", "openGauss"},        {"time", "openGauss"},      {"timetz", "openGauss"},   {"timestamp", "KingbaseES"},
      {"timestamptz", "openGauss"}, {"uuid", "KingbaseES"},     {"bytea", "openGauss"},    {"inet", "KingbaseES"},
      {"xml", "openGauss"},         {"point", "openGauss"},     {"numrange", "openGauss"}, {"geometry", "OceanBase"},
  };
  for (const auto& f : fields) {
    // The engine's name is parsed and the result dereferenced at once, so the table must hold
    // names that parseEngine knows.
    auto field = F(f[0], *domain::parseEngine(f[1]));
    for (const auto& bad : {"a\0b"s, "\0"s, "\xff"s, "<a>\xc3</a>"s, "10.0.0.1\0"s, "\"x\xff\""s}) {
      EXPECT_FALSE(valueFor(T(bad), field).ok) << f[0] << " on " << f[1];
    }
  }
}

// Integers written as digits bind without being read as decimals: at each edge of
// every width, as texts and as number texts, just as the full conversion has it.
TEST(ValueKeys, IntegerEdgesBindAsValueForHasThem) {
  const fieldType fields[] = {F("TINYINT", OB),  F("TINYINT UNSIGNED", OB), F("SMALLINT", KB), F("INTEGER", KB),
                              F("BIGINT", KB),   F("BIGINT UNSIGNED", OB),  F("INT16", OG)};
  // Besides the edges of each width, the list crosses the point where the number of digits stops
  // being proof: 18 digits fit a signed 64-bit integer whatever they are, 19 may or may not.
  // Leading zeros, signs and the forms "5.0" and "1e2" are included because they have to end in
  // the same result as plain digits.
  const std::string texts[] = {"127",  "128",  "-128", "-129",  "255",   "256",   "-0",  "-1",   "0",  "000000000000000042",
                               "32767", "32768", "-32768", "-32769", "2147483647", "2147483648", "-2147483648",
                               "-2147483649", "999999999999999999", "-999999999999999999", "1000000000000000000",
                               "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                               "18446744073709551615", "+5", "5.0", "1e2", "- 1", "-", ""};
  for (const auto& field : fields)
    for (const auto& text : texts)
      for (const WireValue& v : {T(text), N(text.empty() ? "0" : text)}) {
        const valueResult full = valueFor(v, field);
        const auto bound = boundValueFor(v, field);
        // First both routes must agree on acceptance, and the bound values are compared just when
        // there is one. The number form replaces an empty text by 0, as there is no empty number.
        ASSERT_EQ(bound.has_value(), full.ok) << formatTypeParts(field.parts) << " " << text;
        if (bound) {
          EXPECT_EQ(Bound(*bound), Bound(full.bound)) << formatTypeParts(field.parts) << " " << text;
        }
      }
}

// A NUL, an invalid byte or a character of several bytes is found wherever it
// stands in a text, past its ASCII head or inside it, and lengths count characters.
TEST(ValueFits, TextsWithTheOddByteAnywhere) {
  // One field without a length and one of 20 characters, so that the content and the length are
  // judged apart on the same text.
  const fieldType text = F("TEXT", KB), narrow = F("VARCHAR(20)", KB);
  // Lengths up to 24 span three 8-byte words, so the odd byte falls on each place inside a word
  // and on both sides of a word's border.
  for (size_t n = 1; n <= 24; ++n) {
    for (size_t at = 0; at < n; ++at) {
      const std::string what = std::to_string(n) + " bytes, at " + std::to_string(at);
      std::string s(n, 'a');
      // Control characters other than NUL are valid text, so 0x01 and 0x7f have to pass like a
      // letter.
      for (char plain : {'\x01', '\x7f', 'z'}) {
        s[at] = plain;
        EXPECT_TRUE(valueFits(T(s), text)) << what;
        EXPECT_EQ(valueFits(T(s), narrow), n <= 20) << what;
      }
      // Four ways to be refused: a NUL, a byte that UTF-8 does not use, a continuation byte
      // without a start, and a start byte followed by an ordinary letter or the end of the text.
      for (char bad : {'\0', '\xff', '\x80', '\xc3'}) {
        s[at] = bad;
        EXPECT_FALSE(valueFits(T(s), text)) << what << " " << int(static_cast<unsigned char>(bad));
        EXPECT_FALSE(valueFor(T(s), text).ok) << what;
      }
      // Replacing one letter by a two-byte character leaves the count of characters at n. For n =
      // 20 the text has 21 bytes and still fits the narrow field; counting bytes would refuse it.
      std::string wide(n, 'a');
      wide.replace(at, 1, "\xc3\xa9");  // n characters in n + 1 bytes
      EXPECT_TRUE(valueFits(T(wide), text)) << what;
      EXPECT_EQ(valueFits(T(wide), narrow), n <= 20) << what;
      // The NUL stands behind a character of several bytes here, so a scan that has left its ASCII
      // part must still look for it.
      EXPECT_FALSE(valueFits(T(wide + '\0' + "tail"), text)) << what;
    }
  }
}

// The clean-text check that dates and times start with, against the plain
// definition, with the odd byte at every place of texts around the word size.
TEST(CleanText, OddByteAnywhere) {
  // The plain definition searches for a NUL and validates the whole text as UTF-8, without any
  // attention to word borders.
  auto reference = [](std::string_view s) { return s.find('\0') == std::string_view::npos && text::ValidUTF8(s); };
  for (size_t n = 0; n <= 26; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      for (const char* odd : {"\0", "\x01", "\x7f", "\x80", "\xff", "\xc3", "\xc3\xa9", "\xe4\xb8\xad"}) {
        std::string s(n, '1');
        // strlen gives 0 for the "\0" entry, so the minimum of 1 makes sure that its NUL byte is
        // really inserted. Without it that entry would test an ordinary text.
        s.insert(at, odd, std::max<size_t>(std::strlen(odd), 1));
        EXPECT_EQ(detail::cleanText(s), reference(s)) << n << " bytes, at " << at << ", " << int(uint8_t(odd[0]));
      }
      EXPECT_TRUE(detail::cleanText(std::string(n, 'x')));
    }
  }
}

TEST(DataColumns, ClassifiesPerTable) {
  std::vector<domain::Column> columns(4);
  columns[0].Name = "id";
  columns[0].Type = "int(11)";
  columns[1].Name = "name";
  columns[1].Type = "varchar(20)";
  columns[2].Name = "mood";
  columns[2].Type = "mood";
  // The column carries its PostgreSQL type with it, and this is where the two labels come from;
  // the type name alone would not be enough to build an enum field.
  columns[2].PGType = domain::PGTypeDependency{"public", "mood", "enum", false, {"a", "b"}, ""};
  columns[3].Name = "id";
  columns[3].Type = "bigint";
  // Four columns give three entries because "id" occurs twice. The mode reaches the columns too,
  // which is why "name" counts bytes here and characters in the OceanBase call below.
  auto og = dataColumns(columns, OG, "A");
  ASSERT_EQ(og.size(), 3u);
  EXPECT_EQ(og.at("id").size, 64);  // the later column of a name wins
  EXPECT_EQ(og.at("name").parts.lengthUnit, "BYTE");
  EXPECT_EQ(og.at("mood").kind, fieldKind::pgEnum);
  EXPECT_EQ(valueFor(T("b"), og.at("mood")).key, "enum:b");
  auto ob = dataColumns(columns, OB, "");
  // The enum dependency has no effect on OceanBase: the same column is classified by its name
  // there and ends as unsupported.
  EXPECT_EQ(ob.at("mood").kind, fieldKind::unsupported);
  EXPECT_EQ(ob.at("name").parts.lengthUnit, "CHAR");
}

TEST(ScalarText, Forms) {
  // Number texts are returned as written, with their trailing zero, while floats are formatted to
  // their shortest text for their own width: the float 0.1f gives "0.1", not the digits of its
  // double. Booleans and null have no scalar text and give nullopt.
  EXPECT_EQ(scalarText(I(-5)), "-5");
  EXPECT_EQ(scalarText(WireValue::Float64(1e6)), "1e+06");
  EXPECT_EQ(scalarText(WireValue::Float32(0.1f)), "0.1");
  EXPECT_EQ(scalarText(N("1.50")), "1.50");
  EXPECT_EQ(scalarText(WireValue::Bool(true)), std::nullopt);
  EXPECT_EQ(scalarText(WireValue::Null()), std::nullopt);
  // The digits 00125000 lose their outer zeros and become 125. The exponent is -3 as written,
  // minus 4 decimals, plus 3 for the zeros dropped at the end, which is -4, and 125e-4 is indeed
  // 0.0125.
  auto parts = decimalParts(N("0012.5000e-3"));
  EXPECT_TRUE(parts.ok);
  EXPECT_EQ(parts.digits, "125");
  EXPECT_EQ(parts.exponent, -4);
  fieldType u8;
  u8.kind = fieldKind::integer;
  u8.size = 8;
  u8.isUnsigned = true;
  // The limit is the first magnitude that is out of range: 256 for unsigned 8 bits and 128 for
  // signed. A negative signed number may reach the limit itself, as -128 is valid.
  EXPECT_EQ(integerMagnitudeLimit(u8), 256);
  u8.isUnsigned = false;
  EXPECT_EQ(integerMagnitudeLimit(u8), 128);
}

// The decimal reading as it was written with a regular expression, kept here
// to check the scanner that replaced it.
decimalPartsResult decimalPartsByPattern(std::string_view text) {
  // The groups are sign, whole digits, decimals behind whole digits, decimals without them, and
  // exponent. The two branches keep a lone point from matching while "1." and ".5" do.
  static const RE2 pattern(R"((?i)^([+-]?)(?:(\d+)(?:\.(\d*))?|\.(\d+))(?:e([+-]?\d+))?$)");
  decimalPartsResult out;
  if (text.size() > 10240) return out;
  re2::StringPiece sign, whole, frac, bareFrac, exponent;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern, &sign, &whole, &frac, &bareFrac, &exponent))
    return out;
  int64_t written = 0;
  if (!exponent.empty()) {
    const std::string e(exponent.data(), exponent.size());
    const bool negative = e[0] == '-';
    const std::string magnitude = (e[0] == '-' || e[0] == '+') ? e.substr(1) : e;
    // Leading zeros are skipped before the digits are counted, so a long exponent such as
    // 0000000000000000000005 still passes. More than six digits are refused before std::stoll sees
    // them, which keeps it from throwing on a huge number. This happens ahead of the look at the
    // digits, so zero with a huge exponent is refused as well.
    const size_t lead = magnitude.find_first_not_of('0');
    if (lead != std::string::npos && magnitude.size() - lead > 6) return out;
    written = lead == std::string::npos ? 0 : std::stoll(magnitude.substr(lead));
    if (written > 100000) return out;
    if (negative) written = -written;
  }
  std::string w(whole.data(), whole.size());
  std::string f = bareFrac.empty() ? std::string(frac.data(), frac.size()) : std::string(bareFrac.data(), bareFrac.size());
  std::string digits = w + f;
  const size_t lead = digits.find_first_not_of('0');
  digits = lead == std::string::npos ? "" : digits.substr(lead);
  const size_t withoutLeading = digits.size();
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.ok = true;
  // Zero leaves here with empty digits and without an exponent or sign set, so that -0, 0.000 and
  // 0e5 come out alike.
  if (digits.empty()) return out;
  // Dropping leading zeros leaves the value alone, dropping trailing ones raises the exponent. For
  // "000123.4500", 7 digits remain after the first step and 5 after the second, with 4 decimals: 0
  // + 7 - 4 - 5 = -2, and 12345e-2 is 123.45.
  out.exponent = written + static_cast<int64_t>(withoutLeading) - static_cast<int64_t>(f.size()) -
                 static_cast<int64_t>(digits.size());
  out.negative = !sign.empty() && sign[0] == '-';
  out.digits = digits;
  return out;
}

// Calls `fn` with every text of 1 to `longest` characters over `alphabet`.
template <class Fn>
void forEveryText(const std::string& alphabet, int longest, Fn&& fn) {
  // Builds the texts length by length, each from those one shorter, so a whole level is held in
  // memory and grows by the size of the alphabet at each step. The empty text is just the starting
  // point and is not passed to fn; callers that need it add it themselves.
  std::vector<std::string> level{""};
  for (int length = 1; length <= longest; ++length) {
    std::vector<std::string> next;
    next.reserve(level.size() * alphabet.size());
    for (const auto& prefix : level)
      for (char c : alphabet) next.push_back(prefix + c);
    for (const auto& text : next) fn(text);
    level = std::move(next);
  }
}

TEST(DecimalParts, ScannerAgreesWithThePattern) {
  // Compares the four members even for refused texts, so the scanner must also leave digits,
  // exponent and sign untouched when it gives up halfway.
  auto expectSame = [](const std::string& text) {
    const auto want = decimalPartsByPattern(text);
    const auto got = decimalPartsOfText(text);
    EXPECT_EQ(got.ok, want.ok) << '"' << text << '"';
    EXPECT_EQ(got.digits, want.digits) << '"' << text << '"';
    EXPECT_EQ(got.exponent, want.exponent) << '"' << text << '"';
    EXPECT_EQ(got.negative, want.negative) << '"' << text << '"';
  };
  // Every text of up to five characters over the characters the forms use and a few they do not.
  forEveryText("019.+-eEx \n", 5, expectSame);
  // Cases that five characters cannot reach: exponents on both sides of the limit, texts of
  // exactly 10240 characters and one more, long runs of zeros, digits from other scripts and a
  // trailing NUL. The empty text is here because the generator starts at length 1.
  const std::string odd[] = {"",
                             "0",
                             "-0",
                             "+0.000",
                             "-.0e5",
                             "000123.4500",
                             "1.",
                             ".5",
                             "-.5E-3",
                             "1.e5",
                             "1e",
                             "1e+",
                             "e5",
                             ".e5",
                             "+-1",
                             "1..2",
                             "1.2.3",
                             "1e5.5",
                             "1e100000",
                             "1e100001",
                             "1e-100000",
                             "1e-100001",
                             "1e0000000000000000000005",
                             "1e99999999999999999999",
                             "0.000000000000000000000000000000001",
                             "123456789012345678901234567890",
                             "١٢",
                             "12\xef\xbc\x91",
                             "1\0"s,
                             " 1",
                             "1 ",
                             "0x10",
                             "Infinity",
                             "NaN",
                             std::string(10240, '9'),
                             std::string(10241, '9'),
                             "1." + std::string(10237, '0') + "1",
                             std::string(5000, '0') + "." + std::string(5000, '0')};
  for (const auto& text : odd) expectSame(text);
}

// Numbers are keyed and bound from their digits where they stand; what comes out
// must be what their digit string says. Every text of up to six characters over
// the number characters, under unbounded, scaled and integer fields.
TEST(DecimalParts, KeysAndBoundsFollowTheDigits) {
  const fieldType fields[] = {F("NUMERIC", OG), F("NUMERIC(6,2)", KB), F("DECIMAL(5,2) UNSIGNED", OB),
                              F("INTEGER", KB), F("TINYINT UNSIGNED", OB)};
  // Equal parts mean equal numbers, since outer zeros are already removed and zero has one form.
  auto same = [](const decimalPartsResult& a, const decimalPartsResult& b) {
    return a.ok == b.ok && a.digits == b.digits && a.exponent == b.exponent && a.negative == b.negative;
  };
  auto check = [&](const std::string& text) {
    const decimalPartsResult parts = decimalPartsOfText(text);
    for (const auto& field : fields) {
      const std::string what = formatTypeParts(field.parts) + " \"" + text + "\"";
      const valueResult r = valueFor(T(text), field);
      ASSERT_EQ(boundValueFor(T(text), field).has_value(), r.ok) << what;
      if (!parts.ok) {
        ASSERT_FALSE(r.ok) << what;
        continue;
      }
      // The text may be a number and still not fit the field, by range, scale or sign. There is no
      // key to compare then, and the agreement on acceptance has been asserted above.
      if (!r.ok) continue;
      // Puts the expected key together from the parts alone, independently of the field: the same
      // number has the same key under NUMERIC and INTEGER.
      const std::string key = parts.digits.empty() ? "n:0"
                                                   : "n:" + std::string(parts.negative ? "-" : "") + parts.digits +
                                                         "e" + std::to_string(parts.exponent);
      ASSERT_EQ(r.key, key) << what;
      std::string plain;
      // Integer fields bind an int64_t and decimal ones a text; another type would be an error
      // here. FAIL returns from the lambda, so the next text is still tried.
      if (const auto* v = std::get_if<int64_t>(&r.bound)) plain = std::to_string(*v);
      else if (const auto* t = std::get_if<std::string>(&r.bound)) plain = *t;
      else FAIL() << what;
      ASSERT_EQ(plain.find_first_of("eE+"), std::string::npos) << what << " bound " << plain;
      // Reading the bound text again must lead back to the same parts. For "1e2" under NUMERIC the
      // bound text is "100", whose digits are 1 with exponent 2, just as in the original.
      ASSERT_TRUE(same(decimalPartsOfText(plain), parts)) << what << " bound " << plain;
      // The number form must bind the same value as the text form. A result is expected to be
      // present, so it is dereferenced directly.
      ASSERT_TRUE(*boundValueFor(N(text), field) == r.bound) << what;
    }
  };
  // Zero stands twice in the alphabet, so many texts have zeros at the start, in the middle and at
  // the end, where stripping them can go wrong.
  forEveryText("0105.-e", 6, check);
  for (const std::string text : {"9223372036854775807", "-9223372036854775808", "123456789012345678.0e1",
                                 "0.00000000000000000000000000001e29", "1234567890123456789012e-4"})
    check(text);
}

TEST(ValueFits, AgreesWithValueFor) {
  // The list puts neighbours side by side where the rules differ: lengths in characters and in
  // bytes, signed and unsigned, a negative scale and one above the precision, and TIMESTAMP and
  // TIME both with and without MySQL mode.
  const fieldType fields[] = {F("TINYINT", OB),       F("TINYINT UNSIGNED", OB), F("SMALLINT", KB),
                              F("INTEGER", KB),       F("BIGINT", KB),           F("BIGINT UNSIGNED", OB),
                              F("VARCHAR(3)", KB),    F("VARCHAR(3 BYTE)", KB, "oracle"),
                              F("CHAR(3)", KB),       F("TEXT", KB),             F("BOOLEAN", KB),
                              F("NUMERIC(5,2)", KB),  F("NUMERIC", KB),          F("DATE", KB),
                              F("UUID", KB),          F("DECIMAL(5,2) UNSIGNED", OB), F("NUMERIC(3,-1)", OG),
                              F("NUMERIC(2,5)", OG),  F("TIMESTAMP(3)", KB),     F("TIMESTAMP(0)", OG),
                              F("TIMESTAMPTZ", OG),   F("TIMESTAMP(6)", OB),     F("DATETIME(2)", OB),
                              F("TIMESTAMP", KB, "mysql"), F("TIME(2)", OB),     F("TIME", KB),
                              F("TIME", KB, "mysql"), F("TIMETZ", OG)};
  // The values aim at borders at which a quick check could decide differently: a wrong digit
  // count, a fraction longer than the precision but ending in zeros, a trailing space, a day that
  // does not exist, and instants that cross into year 0 or 10000 once moved to UTC. Most of them
  // are wrong for most fields, and the refusals have to agree as well.
  const WireValue values[] = {WireValue::Null(),
                              WireValue::Bool(true),
                              I(0),
                              I(-128),
                              I(127),
                              I(128),
                              I(255),
                              I(256),
                              I(-1),
                              I(32767),
                              I(-32769),
                              I(2147483648),
                              I(WireValue::kMaxExactInt),
                              I(-WireValue::kMaxExactInt),
                              WireValue::Float64(1.5),
                              N("12"),
                              T(""),
                              T("abc"),
                              T("abcd"),
                              T("\xe4\xb8\xad\xe6\x96\x87"),
                              T("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6"),
                              T("ab\xff"),
                              T("a\0b"s),
                              T("1"),
                              T("true"),
                              T("123.45"),
                              T("1234.5"),
                              T("-0.001"),
                              T("1e2"),
                              T("-0.00"),
                              T("2024-02-30"),
                              T("2024-02-29"),
                              T("0000-01-01"),
                              I(-5),
                              I(123456),
                              I(-9223372036854775807 - 1),
                              N("-12.50"),
                              N("1e-2"),
                              WireValue::Float64(-0.25),
                              T("+.5"),
                              T("000.000"),
                              T("-0"),
                              T("00120.0100"),
                              T("1.2e+3"),
                              T("12e-4"),
                              T("5E1"),
                              T("."),
                              T("1e"),
                              T("1e99999999999999999999"),
                              T("0e99999999"),
                              T(" 1"),
                              T("2024-01-01 10:00:00"),
                              T("2024-01-01T10:00:00"),
                              T("2024-01-01 10:00:00.123"),
                              T("2024-01-01 10:00:00.1234"),
                              T("2024-01-01 10:00:00.120000000"),
                              T("2024-01-01 10:00:00.1234567890"),
                              T("2024-01-01  10:00:00"),
                              T("2024-01-01 10:00:00 "),
                              T("2024-01-01T10:00:00 "),
                              T("2024-01-01 24:00:00"),
                              T("2024-02-30 10:00:00"),
                              T("0000-12-31 23:59:59"),
                              T("2024-01-01 10:00:00Z"),
                              T("2024-01-01 10:00:00+08:00"),
                              T("2024-01-01 10:00:00-0130"),
                              T("2024-01-01 10:00:00 +08:00"),
                              T("2024-01-01T10:00:00.5+08:00"),
                              T("0001-01-01 00:30:00+01:00"),
                              T("9999-12-31 23:30:00-01:00"),
                              T("1 2024-01-01 10:00:00"),
                              T("10:00:00"),
                              T("23:59:59.99"),
                              T("23:59:59.999"),
                              T("-10:00:00"),
                              T("24:00:00"),
                              T("838:59:59"),
                              T("838:59:59.5"),
                              T("839:00:00"),
                              T("-00:00:00.00"),
                              T("10:00:00+08"),
                              T("10:00:00.1 +08:00"),
                              T("0000-01-01T10:00:00Z"),
                              T("10:00:00\0"s)};
  for (const auto& field : fields)
    for (const auto& value : values)
      EXPECT_EQ(valueFits(value, field), valueFor(value, field).ok)
          << formatTypeParts(field.parts) << " " << (value.is_text() ? std::string(value.as_text()) : "");
}

// Valid numbers and times with a few characters changed, dropped or added: the
// quick check and the full conversion agree on every one.
TEST(ValueFits, AgreesWithValueForOnGeneratedTexts) {
  const fieldType fields[] = {F("NUMERIC(5,2)", KB),    F("NUMERIC", OG),     F("DECIMAL(4,1) UNSIGNED", OB),
                              F("TIMESTAMP(3)", KB),    F("TIMESTAMPTZ", OG), F("TIMESTAMP", OB),
                              F("TIMESTAMP(2)", KB, "mysql"), F("TIMESTAMP(6) WITH TIME ZONE", OB),
                              F("TIME(1)", OB),         F("TIME", OG),        F("VARCHAR(4)", KB), F("DATE", OG)};
  // Starting from valid texts keeps the changed ones close to acceptance. Purely random characters
  // would nearly always fail at the first step and leave the later checks untried.
  const std::string seeds[] = {"2024-01-01 10:00:00",    "2024-02-29T23:59:59.123", "0001-01-01 00:30:00+01:00",
                               "9999-12-31 23:30:00-01:00", "2024-06-30 12:00:00Z", "838:59:59.0", "-12:30:00",
                               "123.45",                 "-0.0010e3",              "+.5",
                               "2000-02-29",             "12:00:00.50"};
  const std::string alphabet = "0159-+.:eE TZ";
  uint64_t seed = 7;
  auto next = [&] {
    // A linear congruential generator with a fixed start, so that each run sees the same texts.
    // The shift takes the upper bits, because the low bits of such a generator repeat after short
    // periods.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[next() % std::size(seeds)];
    // Applies none, one or two changes, so some seeds are also tested as they are.
    for (size_t k = next() % 3; k > 0; --k) {
      // The position may be one past the end. Inserting there appends, while replacing and erasing
      // skip it, as there is no character to work on.
      const size_t at = next() % (text.size() + 1);
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0: if (at < text.size()) text[at] = c; break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: text.insert(at, 1, c);
      }
    }
    // An assertion, so the first disagreement ends the test with its text instead of flooding the
    // output.
    for (const auto& field : fields)
      ASSERT_EQ(valueFits(T(text), field), valueFor(T(text), field).ok) << formatTypeParts(field.parts) << " " << text;
  }
}

// Texts made of the characters the converters look at, under every kind: each
// is accepted or refused, a refusal is repeatable, and an accepted value's key
// starts with its family's prefix.
TEST(ValueFor, ArbitraryTextsUnderEveryKind) {
  const char* declarations[][2] = {
      {"integer", "openGauss"},   {"int16", "KingbaseES"},   {"numeric(5,2)", "OceanBase"}, {"numeric", "openGauss"},
      {"real", "openGauss"},      {"double", "OceanBase"},   {"boolean", "KingbaseES"},     {"year", "OceanBase"},
      {"varchar(4)", "openGauss"}, {"char(3)", "OceanBase"}, {"bytea", "KingbaseES"},      {"binary(2)", "OceanBase"},
      {"bit(4)", "OceanBase"},    {"bit(4)", "KingbaseES"},  {"bit varying", "openGauss"}, {"date", "openGauss"},
      {"time(2)", "OceanBase"},   {"timetz", "openGauss"},   {"timestamp", "KingbaseES"},  {"timestamptz", "openGauss"},
      {"timestamp(6)", "OceanBase"}, {"uuid", "KingbaseES"}, {"jsonb", "openGauss"},       {"json", "openGauss"},
      {"numrange", "openGauss"},  {"tstzrange", "KingbaseES"}, {"point", "openGauss"},     {"geometry", "OceanBase"},
      {"inet", "KingbaseES"},     {"blob", "KingbaseES"},    {"year", "KingbaseES"},       {"xyz", "openGauss"},
  };
  const std::string alphabet = "0123456789:.-+TZe E[](),\"{}xXb64AQ=/a";
  uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Lengths run from 0 to 23, so the empty text comes up too.
    size_t length = next() % 24;
    for (size_t k = 0; k < length; ++k) text.push_back(alphabet[next() % alphabet.size()]);
    for (const auto& d : declarations) {
      auto field = F(d[0], *domain::parseEngine(d[1]));
      auto first = valueFor(T(text), field);
      // Converting twice shows that the outcome does not depend on state left by the first call,
      // such as a cache that has been filled in between.
      auto again = valueFor(T(text), field);
      ASSERT_EQ(first.ok, again.ok) << text;
      if (!first.ok) continue;
      EXPECT_EQ(first.key, again.key) << text;
      // The colon ends the prefix of the key's family. Null and the protected empty value have
      // keys without one, but neither can occur with these values and fields.
      EXPECT_NE(first.key.find(':'), std::string::npos) << d[0] << " " << text << " gave " << first.key;
    }
  }
}

// Describes a value in a failure message together with its kind on the wire, since the text 100
// and the number 100 print the same otherwise. Other kinds are shown by their number.
std::string show(const WireValue& v) {
  if (v.is_text()) return "text " + std::string(v.as_text());
  if (v.is_number()) return "number " + std::string(v.number_text());
  return "kind " + std::to_string(static_cast<int>(v.kind()));
}

// Values in several forms of the same few numbers, texts and times.
std::vector<WireValue> keyedForms() {
  // Several entries stand for one value on purpose: 1.5 appears with extra zeros, with an
  // exponent, as a number and as a float, and ten o'clock with a space, a T, a zone and trailing
  // zeros in the fraction. Pairs of these must compare equal, while near misses such as "1.5" and
  // "-1.5" or .5 and .51 must not.
  return {WireValue::Null(), WireValue::Bool(true), WireValue::Bool(false), I(0), I(1), I(-1), I(100), I(255),
          I(-32769), N("100"), N("1.50"), T("1.5"), T("1.500"), T("01.5"), T("1e2"), T("100.00"), T("-0"), T("0.0"),
          T("-0.00"), T("-1.5"), T("150e-2"), T("1"), T("1e99999999"), WireValue::Float64(0.0),
          WireValue::Float64(-0.0), WireValue::Float64(1.5), WireValue::Float32(1.5f), WireValue::Float64(0.1),
          WireValue::Float32(0.1f), T("0.1"), T("inf"), T("nan"), T("-1e-400"), T(""), T("abc"), T("abc "),
          T("abc  "), T("ABC"), T("ab"), T("abcd"), T("ab\xff"), T("a\0b"s), T("true"), T("t"), T("2024-02-29"),
          T("2024-02-30"), T("2024-01-01 10:00:00"), T("2024-01-01T10:00:00"), T("2024-01-01 10:00:00.500"),
          T("2024-01-01 10:00:00.5"), T("2024-01-01 10:00:00.5000"), T("2024-01-01 10:00:00.51"),
          T("2024-01-01 10:00:00.1234567"), T("2024-01-01 10:00:00Z"), T("2024-01-01 18:00:00+08:00"),
          T("2024-01-01T10:00:00.5+00:00"), T("2024-01-01 09:30:00-00:30"), T("2024-01-01 10:00:00+08"),
          T("0001-01-01 00:30:00+01:00"), T("2024-01-01 10:00:00 "), T("10:00:00"), T("{\"a\":1}"),
          T("{\"a\": 1}")};
}

const fieldType kKeyedFields[] = {
    F("INTEGER", KB),       F("SMALLINT", OB),        F("BIGINT UNSIGNED", OB), F("NUMERIC(5,2)", KB),
    F("NUMERIC", OG),       F("DECIMAL(5,2) UNSIGNED", OB), F("NUMERIC(3,-1)", OG), F("REAL", OG),
    F("DOUBLE", OB),        F("DOUBLE UNSIGNED", OB), F("CHAR(3)", KB),         F("CHAR(3)", OB),
    F("VARCHAR(3)", KB),    F("TEXT", KB),            F("BOOLEAN", KB),         F("DATE", KB),
    F("TIMESTAMP(3)", KB),  F("TIMESTAMP(0)", OG),    F("TIMESTAMPTZ", OG),     F("DATETIME(2)", OB),
    F("TIMESTAMP(6) WITH TIME ZONE", OB), F("TIMESTAMP", KB, "mysql"), F("JSON", KB)};

// The quick forms stand for the full conversion: the bound value without its
// key, and the comparison of two values' keys without building them.
template <typename Fields>
void expectQuickFormsAgree(const std::vector<WireValue>& values, const Fields& fields) {
  // Works through each ordered pair of values, so the comparison is also tried with its arguments
  // swapped and with a value against itself. The cost grows with the square of the list, which is
  // worth remembering before adding many values.
  for (const auto& field : fields) {
    const std::string type = formatTypeParts(field.parts);
    for (const auto& a : values) {
      const valueResult x = valueFor(a, field);
      const auto bound = boundValueFor(a, field);
      ASSERT_EQ(bound.has_value(), x.ok) << type << " " << show(a);
      if (bound) {
        // Compares the variants themselves, so the alternative has to match as well as the
        // content: the integer 5 and the text "5" are not the same bound value.
        EXPECT_TRUE(*bound == x.bound) << type << " " << show(a);
      }
      for (const auto& b : values) {
        const valueResult y = valueFor(b, field);
        // Equal keys count only if both values are accepted. A refused value is therefore not the
        // same as itself, and two nulls are, as they share the key "null".
        ASSERT_EQ(sameValueKey(a, b, field), x.ok && y.ok && x.key == y.key) << type << " " << show(a) << " " << show(b);
      }
    }
  }
}

TEST(ValueKeys, QuickFormsAgreeWithValueFor) {
  const std::vector<WireValue> values = keyedForms();
  expectQuickFormsAgree(values, kKeyedFields);
}

// The edges of the road's column types, in every form a plan or a read-back
// gives them: the quick forms must answer as the full conversion does.
TEST(ValueKeys, QuickFormsAgreeAtTheEdges) {
  // The fractions run from a lone point to ten digits, with and without trailing zeros, because a
  // field of precision 3 takes .1230 and refuses .12345. The integers stand on both sides of the
  // 16, 32 and 64-bit edges, and the 40 and 41 letters on both sides of the VARCHAR(40) below.
  const std::vector<WireValue> values = {
      WireValue::Null(), I(0), I(-1), I(32767), I(32768), I(-32768), I(-32769), I(2147483647), I(2147483648LL),
      I(-2147483648LL), I(-2147483649LL), I(INT64_MAX), I(INT64_MIN), N("0"), N("-0"), N("007"), N("-007"),
      N("32767"), N("32768"), N("-32769"), N("9223372036854775807"), N("9223372036854775808"),
      N("-9223372036854775808"), N("-9223372036854775809"), N("1e3"), N("1.0"), N("1.5"), T("+5"), T(" 5"), T(""),
      N("9999999999.99"), N("-9999999999.99"), N("10000000000.00"), N("9999999999.995"), N("0.005"), N("0.01"),
      N("-0.01"), N("0.10"), N("000123.4500"), N("12345.50"), N("-12345.5"), N("1e-2"), N("1E10"), N("1.e2"),
      N(".5"), N("-.5"), N("5."), T("1,5"), T("--1"), T("0x10"), T("NaN"), T("Infinity"), T("-Infinity"),
      T("2024-03-01"), T("0001-01-01"), T("0000-01-01"), T("9999-12-31"), T("2023-02-29"), T("2000-02-29"),
      T("2024-3-01"), T("2024-03-01 BC"), T("infinity"), T("-infinity"), T("2024-03-01\xff"),
      T("2024-03-01 10:00:00"), T("2024-03-01T10:00:00"), T("2024-03-01 10:00:00."), T("2024-03-01 10:00:00.0"),
      T("2024-03-01 10:00:00.1"), T("2024-03-01 10:00:00.12"), T("2024-03-01 10:00:00.120"),
      T("2024-03-01 10:00:00.123"), T("2024-03-01T10:00:00.1230"), T("2024-03-01 10:00:00.12345"),
      T("2024-03-01 10:00:00.123456"), T("2024-03-01 10:00:00.1234567"), T("2024-03-01 10:00:00.12345678"),
      T("2024-03-01 10:00:00.123456789"), T("2024-03-01 10:00:00.1234567890"), T("2024-03-01 10:00:00.000000000"),
      T("2024-03-01X10:00:00"), T("2024-03-01 24:00:00"), T("2024-03-01 10:60:00"), T("2024-03-01 10:00:00 "),
      T("2024-03-01 10:00:00.5x"), T("2024-03-01 10:00:00Z"), T("2024-03-01 10:00:00 BC"),
      T("0000-12-31 23:59:59.999"), T("0001-01-01 00:00:00"), T("9999-12-31 23:59:59.999"),
      T("2024-03-01 10:00:00.5\xff"), T("2024-03-01 10:00:00\0"s), T("2024-03-01 10:0:00"), T("abc"),
      T(std::string(40, 'x')), T(std::string(41, 'x')), T("名字"), T("a\xff"), WireValue::Bool(true),
      WireValue::Float64(1.5)};
  // NUMERIC and TIMESTAMP each occur with several precisions, so that one value is accepted by one
  // field and refused by its neighbour.
  const fieldType fields[] = {F("INTEGER", KB),      F("BIGINT", KB),       F("SMALLINT", KB),
                              F("NUMERIC(12,2)", KB), F("NUMERIC", KB),      F("NUMERIC(5,2) UNSIGNED", OB),
                              F("VARCHAR(40)", KB),   F("TEXT", KB),         F("DATE", KB),
                              F("TIMESTAMP(3)", KB),  F("TIMESTAMP(0)", KB), F("TIMESTAMP", KB),
                              F("DATETIME(3)", OB),   F("TIMESTAMP(3)", KB, "mysql")};
  expectQuickFormsAgree(values, fields);
}

TEST(ValueKeys, SameKeyExamples) {
  // Each row names the expected answer outright, so a mistake shared by the quick and the full
  // route would still show.
  struct Case {
    fieldType field;
    WireValue a, b;
    bool same;
  } cases[] = {
      {F("NUMERIC(5,2)", KB), T("1.50"), N("1.5"), true},
      {F("NUMERIC(5,2)", KB), T("-0.00"), T("0"), true},
      {F("NUMERIC(5,2)", KB), T("1.5"), T("-1.5"), false},
      {F("NUMERIC(5,2)", KB), T("1234.5"), T("1234.5"), false},  // out of range: no key
      {F("DOUBLE", OB), WireValue::Float64(-0.0), WireValue::Float64(0.0), true},
      {F("DOUBLE", OB), T("-0"), T("0e5"), true},
      {F("REAL", OG), WireValue::Float32(0.1f), T("0.1"), true},
      {F("DOUBLE", OB), WireValue::Float32(0.1f), T("0.1"), true},  // read back through its shortest text
      {F("DOUBLE", OB), WireValue::Float64(0.1), T("0.1000001"), false},
      {F("CHAR(3)", KB), T("ab "), T("ab"), true},
      {F("VARCHAR(3)", KB), T("ab "), T("ab"), false},
      {F("TEXT", KB), T("abc"), T("ABC"), false},
      {F("TIMESTAMP(3)", KB), T("2024-01-01 10:00:00.500"), T("2024-01-01T10:00:00.5"), true},
      {F("TIMESTAMP(3)", KB), T("2024-01-01 10:00:00.5"), T("2024-01-01 10:00:00.05"), false},
      {F("TIMESTAMPTZ", OG), T("2024-01-01 18:00:00+08:00"), T("2024-01-01 10:00:00Z"), true},
      {F("TIMESTAMPTZ", OG), T("2024-01-01 18:00:00+08:00"), T("2024-01-01 18:00:00Z"), false},
      {F("TIMESTAMP(6) WITH TIME ZONE", OB), T("0001-01-01 00:30:00+01:00"), T("0001-01-01 00:30:00+01:00"),
       false},  // before year 1 in UTC: refused
      {F("INTEGER", KB), I(7), T("7.0"), true},
      {F("INTEGER", KB), N("100"), I(100), true},
      {F("INTEGER", KB), T("1e2"), I(10), false},
      {F("SMALLINT", OB), N("40000"), I(40000), false},  // out of range: no key
      {F("BIGINT UNSIGNED", OB), T("-0"), I(0), true},
      {F("BOOLEAN", KB), WireValue::Bool(true), T("t"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameValueKey(c.a, c.b, c.field), c.same) << formatTypeParts(c.field.parts) << " " << show(c.a) << " " << show(c.b);
    // Asks the full conversion for the same answer. When just one of the two expectations in this
    // loop fails, it tells which route is wrong.
    const valueResult x = valueFor(c.a, c.field), y = valueFor(c.b, c.field);
    EXPECT_EQ(x.ok && y.ok && x.key == y.key, c.same) << show(c.a) << " " << show(c.b);
  }
}

}  // namespace
}  // namespace zarn::transfer
