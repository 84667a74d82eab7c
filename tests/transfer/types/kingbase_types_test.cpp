// KingbaseES native types: DDL spellings, BINARY and VARBINARY texts, SYS.BIT
// compatibility bits and bit arrays, and REGNAMESPACE values.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "support/test_servers.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/round_trip.h"
#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;
using namespace std::string_literals;
// Checks how KingbaseES declarations are recognised and spelled, and how values for them are
// accepted, normalised and bound. In the value tables a declaration is classified into a field,
// the wire text goes through valueFor with that field, and the key and bound value that come back
// are compared with the row. Other tests call the type, binary and bit array functions directly,
// the bit array ones on bytes assembled by helpers that can also build malformed input. Rows that
// leave the expected result empty must be refused. Only the last test talks to a server, and it
// creates and drops its own schema.
constexpr Engine OB = Engine::OceanBase, KB = Engine::KingbaseES, OG = Engine::openGauss;

fieldType F(std::string_view declaration, Engine engine) { return classifyTarget(declaration, engine, ""); }
WireValue T(std::string s) { return WireValue::Text(std::move(s)); }

// The bound value as "s:<text>", "bits:<digits>", "bitarray:<hex>" or "other".
std::string Bound(const boundValue& b) {
  // get_if gives null unless that alternative is held, so exactly one branch can match. The prefix
  // makes the alternative part of the comparison: a text "101" shows as "s:101" and cannot pass
  // for the bit literal "bits:101".
  if (auto s = std::get_if<std::string>(&b)) return "s:" + *s;
  if (auto bits = std::get_if<kingbaseBitLiteral>(&b)) return "bits:" + bits->bits;
  if (auto array = std::get_if<kingbaseBitArrayArgument>(&b)) return "bitarray:" + text::HexEncode(array->bytes);
  return "other";
}

// A row with only declaration, engine and wire expects a refusal, because key and bound then
// default to empty.
struct ValueCase {
  std::string_view declaration;
  Engine engine;
  std::string wire;
  std::string key = {};  // empty: refused
  std::string bound = {};
};

// Takes each row from declaration to field to value. Failure messages name declaration, engine and
// quoted wire text, since the rows carry no names of their own.
void Check(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    auto field = F(c.declaration, c.engine);
    auto r = valueFor(T(c.wire), field);
    std::string what = std::string(c.declaration) + " on " + std::string(domain::engineName(c.engine)) + ", value " + text::Quote(c.wire);
    // Empty can stand for refusal because accepted values have a prefixed key; even zero bytes of
    // VARBINARY give "x:".
    if (c.key.empty()) {
      EXPECT_FALSE(r.ok) << what << " gave " << r.key;
      continue;
    }
    // ASSERT returns from Check alone, so a value refused by mistake skips the remaining rows of
    // this table, while the EXPECT lines let them run.
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.key, c.key) << what;
    EXPECT_EQ(Bound(r.bound), c.bound) << what;
  }
}

// ---------------------------------------------------------------------------
// Type table and spellings

TEST(KingbaseTypes, NativeLookupOfParameters) {
  // The two flags part a name that is not native at all from a native name with parameters that
  // are not accepted. UINT4(10) is known but unsupported, while bare NATURAL is unknown and only
  // its quoted form is found. Six array dimensions pass and a seventh does not; a ten-digit length
  // is refused too.
  struct Case {
    std::string_view declaration;
    bool known, supported;
  } cases[] = {
      {"sys.bit(8)", true, true},
      {"SYS.BIT(8,2)", true, true},
      {"sys.bit(8,2,1)", true, false},
      {"sys.bit(1234567890)", true, false},
      {"UINT4(10)", true, false},
      {"uint4[][][][][][]", true, true},
      {"uint4[][][][][][][]", true, false},
      {"\"NATURAL\"", true, true},
      {"NATURAL", false, false},
      {"int1 unsigned", true, false},
      {"varcharbyte(10)", true, true},
  };
  for (const auto& c : cases) {
    auto found = kingbaseNativeType(parseType(c.declaration));
    EXPECT_EQ(found.known, c.known) << c.declaration;
    EXPECT_EQ(found.supported, c.supported) << c.declaration;
  }
}

// The function has three outcomes: a rendered type, a refusal, and a declaration it leaves to
// others. The same base type can fall into different ones: NUMERIC is rendered, NUMERIC(10,2) is
// not handled, and numeric with seven dimensions is refused.
TEST(KingbaseTypes, CatalogTypeSQL) {
  // Angle brackets keep these markers apart from the type spellings in the table, so one want
  // column can express all three outcomes.
  constexpr std::string_view kRefused = "<refused>", kNotHandled = "<not handled>";
  struct Case {
    std::string_view declaration, want;
  } cases[] = {
      // native rows
      {"sys.bit(8)", "sys.\"bit\"(8)"},
      {"SYS.BIT(8,2)", "sys.\"bit\"(8,2)"},
      {"UINT4(10)", kRefused},
      {"uint4[]", "pg_catalog.uint4[]"},
      {"uint4[][][][][][][]", kRefused},
      {"\"NATURAL\"", "sys.\"NATURAL\""},
      {"positiven", "sys.positiven"},
      {"datetime(6)", "sys.datetime(6)"},
      {"pg_catalog.datetime", "pg_catalog.datetime"},
      {"sys_lsn", "sys_catalog.sys_lsn"},
      {"\"CHAR\"[]", "pg_catalog.\"char\"[]"},
      // binaries
      {"VARBINARY(16)", "pg_catalog.\"varbinary\"(16)"},
      {"BINARY(16,2)", kRefused},
      {"binary", "pg_catalog.\"binary\""},
      {"pg_catalog.\"binary\"(4)[]", "pg_catalog.\"binary\"(4)[]"},
      {"pg_catalog.varbinary(123456789)", "pg_catalog.\"varbinary\"(123456789)"},
      {"varbinary(1234567890)", kRefused},
      {"varbinary(8)[][][][][][][]", kRefused},
      // times with precision
      {"SYS.TIMESTAMP(7)", kRefused},
      {"SYS.TIMESTAMP(6)", "sys.timestamp(6)"},
      {"sys.timestamp", "sys.timestamp"},
      {"sys.timestamp[]", "sys.timestamp[]"},
      {"sys.timestamp(6) with time zone", kRefused},
      {"pg_catalog.time(3)", "pg_catalog.time(3)"},
      {"pg_catalog.time(7)", kRefused},
      {"pg_catalog.time(3) with time zone", kNotHandled},
      {"sys.time(6)[]", "sys.time(6)[]"},
      {"sys.time(10)", kRefused},
      // the plain catalogue names
      {"TIME WITH TIME ZONE", "pg_catalog.timetz"},
      {"time without time zone", "pg_catalog.time"},
      {"pg_catalog.time", "pg_catalog.time"},
      {"timetz[]", "pg_catalog.timetz[]"},
      {"pg_catalog.timetz", "pg_catalog.timetz"},
      {"time", kNotHandled},
      {"NUMERIC", "pg_catalog.numeric"},
      {"decimal[]", "pg_catalog.numeric[]"},
      {"numeric[][][][][][][]", kRefused},
      {"NUMERIC(10,2)", kNotHandled},
      {"OID[]", kRefused},
      {"oid", kNotHandled},
      {"PG_CATALOG.OID[]", "pg_catalog.oid[]"},
      {"pg_catalog.oid", kNotHandled},
      {"pg_catalog.oidvector", "pg_catalog.oidvector"},
      {"pg_catalog.json", "pg_catalog.json"},
      {"sys.json[]", "sys.json[]"},
      {"json", kNotHandled},
      {"text", kNotHandled},
      {"varchar(10)", kNotHandled},
  };
  for (const auto& c : cases) {
    auto r = kingbaseCatalogTypeSQL(parseType(c.declaration));
    // handled has to be looked at first, because an empty text means a refusal only when the
    // declaration was handled. UINT4(10) is handled with empty text and reads "<refused>";
    // varchar(10) reads "<not handled>".
    std::string got = !r.handled ? std::string(kNotHandled) : r.text.empty() ? std::string(kRefused) : r.text;
    EXPECT_EQ(got, c.want) << c.declaration;
  }
}

TEST(KingbaseTypes, FieldPredicates) {
  // Both the sys qualifier and the array suffix are needed: dropping either one, as in the next
  // two lines, turns the answer to false.
  EXPECT_TRUE(kingbaseCompatibilityBitArray(F("sys.bit(8)[]", KB)));
  EXPECT_FALSE(kingbaseCompatibilityBitArray(F("sys.bit(8)", KB)));
  EXPECT_FALSE(kingbaseCompatibilityBitArray(F("bit(8)[]", KB)));
  // The engine counts as well as the name, so the VARBINARY declared for OceanBase on the next
  // line is not a Kingbase binary field.
  EXPECT_TRUE(kingbaseBinaryField(F("pg_catalog.\"varbinary\"(4)", KB)));
  EXPECT_FALSE(kingbaseBinaryField(F("varbinary(4)", OB)));
  EXPECT_TRUE(plainJSONTypeName("SYS.JSON"));
  EXPECT_FALSE(plainJSONTypeName("JSONB"));
  // An empty string is the answer for a field without such a scalar type, as for the array of the
  // same type and for sys.bit below.
  EXPECT_EQ(kingbaseOceanScalarType(F("uint8", KB)), "BIGINT UNSIGNED");
  EXPECT_EQ(kingbaseOceanScalarType(F("uint8[]", KB)), "");
  EXPECT_EQ(kingbaseOceanScalarType(F("sys.bit(8)", KB)), "");
}

// ---------------------------------------------------------------------------
// BINARY and VARBINARY

TEST(KingbaseTypes, BinaryText) {
  // Zero bytes still get the prefix. The parser relies on that, since it refuses an empty text.
  EXPECT_EQ(kingbaseBinaryText(""), "0x");
  // The s suffix builds the string with its full length. As a plain C string it would end at the
  // leading zero byte and the test would see no bytes.
  EXPECT_EQ(kingbaseBinaryText("\x00\xab\x1f"s), "0x00AB1F");
  EXPECT_EQ(parseKingbaseBinary("0x00ff"), parseKingbaseBinary("MHgwMGZm"));
  EXPECT_EQ(parseKingbaseBinary("0xAbCd"), "\xab\xcd"s);
  // The prefix needs a lower-case x, the digits must be hexadecimal and come in pairs, and a
  // base64 wrapper is taken off once at most.
  for (auto bad : {"0X00FF", "00ff", "0x0", "0xzz", "", "MHgw", "TUhnd01HWm0="}) {
    EXPECT_FALSE(parseKingbaseBinary(bad)) << bad;  // the last is base64 of base64
  }
}

TEST(KingbaseTypes, BinaryValues) {
  // VARBINARY(2) sets an upper limit, so one byte passes and three are refused; BINARY(2) wants
  // exactly two bytes and refuses 0x00 instead of padding it. The key is "x:" with the base64 of
  // the bytes, and the bound text is always rewritten as 0x with upper-case digits. So 0x00ff and
  // its base64 form end in the same key and the same bound text.
  Check({
      {"varbinary(2)", KB, "0x00ff", "x:AP8=", "s:0x00FF"},
      {"varbinary(2)", KB, "MHgwMGZm", "x:AP8=", "s:0x00FF"},
      {"varbinary(2)", KB, "0X00FF"},
      {"varbinary(2)", KB, "00ff"},
      {"varbinary(2)", KB, "0x00", "x:AA==", "s:0x00"},
      {"varbinary(2)", KB, "0x000102"},
      {"varbinary(2)", KB, "0x", "x:", "s:0x"},
      {"varbinary", KB, "0x000102", "x:AAEC", "s:0x000102"},
      {"binary(2)", KB, "0x00"},
      {"binary(2)", KB, "0x00FF", "x:AP8=", "s:0x00FF"},
      {"pg_catalog.\"binary\"(1)", KB, "MHhmZg==", "x:/w==", "s:0xFF"},
      // Elsewhere the same texts are plain base64 or nothing.
      {"varbinary(2)", OB, "0x00ff"},
      {"bytea", KB, "0x00ff"},
  });
}

TEST(KingbaseTypes, BinaryWireConversion) {
  // Each side has its own wire form. Kingbase binaries use 0x text, openGauss raw uses base64 over
  // the hexadecimal digits as text, and bytea and longblob use base64 over the bytes themselves.
  // The bytes 00 FF therefore leave as the base64 of "00ff" for raw, but as "AP8=" for bytea.
  struct Case {
    std::string_view source;
    Engine sourceEngine;
    std::string_view target;
    Engine targetEngine;
    WireValue wire;
    std::string want;  // empty: not accepted
  } cases[] = {
      {"binary(2)", KB, "raw", OG, T("0x00FF"), text::Base64Encode("00ff")},
      {"raw", OG, "varbinary(4)", KB, T(text::Base64Encode("DEAD")), "0xDEAD"},
      {"raw", OG, "varbinary(4)", KB, T(text::Base64Encode("dead")), "0xDEAD"},
      {"varbinary(4)", KB, "bytea", OG, T("0x00ff"), "AP8="},
      {"bytea", OG, "binary(2)", KB, T("AP8="), "0x00FF"},
      {"varbinary(4)", KB, "binary(4)", KB, T("MHgwMGZm"), "0x00FF"},
      {"longblob", KB, "pg_catalog.varbinary", KB, T("AAEC"), "0x000102"},
      {"varbinary(4)", KB, "bytea", OG, T("00ff"), ""},
      {"raw", OG, "varbinary(4)", KB, T(text::Base64Encode("DEA")), ""},
      {"raw", OG, "varbinary(4)", KB, T("0xDEAD"), ""},
      {"bytea", OG, "binary(2)", KB, T("AP8"), ""},
      {"bytea", OG, "binary(2)", KB, WireValue::Int(5), ""},
  };
  for (const auto& c : cases) {
    // Both fields are passed because the source decides how the wire text is read and the target
    // how it is written.
    auto got = convertKingbaseBinaryWire(c.wire, F(c.source, c.sourceEngine), F(c.target, c.targetEngine));
    std::string what = std::string(c.source) + " to " + std::string(c.target);
    // Refusals come from a wire that does not fit its source field: a missing 0x, an odd digit
    // count, 0x text for raw, base64 without its padding, or an integer in place of text.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << what;
      continue;
    }
    // The type is tested before as_text is called below, so a non-text result is reported as a
    // failed assertion.
    ASSERT_TRUE(got && got->is_text()) << what;
    EXPECT_EQ(got->as_text(), c.want) << what;
  }
}

// ---------------------------------------------------------------------------
// SYS.BIT compatibility bits

TEST(KingbaseTypes, CompatibilityBits) {
  // Without a width the digits keep the byte length: 0x0001 becomes nine digits, one more than a
  // single byte holds, while 0x05 is just 101. With a width the leading zeros go, so sys.bit(8)
  // binds 0x0001 as "1", though the key still says 0x0001. A value must fit the width: 101 needs
  // three bits, so sys.bit(2) refuses it. Widths stop at 64 and values at eight bytes. The last
  // row uses an s literal so that the trailing zero byte reaches the parser.
  Check({
      {"sys.bit", KB, "0x05", "kingbase:0x05", "bits:101"},
      {"sys.bit", KB, "0x01", "kingbase:0x01", "bits:1"},
      {"sys.bit", KB, "0x0001", "kingbase:0x0001", "bits:000000001"},
      {"sys.bit", KB, "0x00", "kingbase:0x00", "bits:0"},
      {"sys.bit", KB, "0x0000", "kingbase:0x0000", "bits:000000000"},
      {"sys.bit", KB, "0xFF", "kingbase:0xff", "bits:11111111"},
      {"sys.bit", KB, "0x8000000000000000", "kingbase:0x8000000000000000", "bits:1" + std::string(63, '0')},
      {"sys.bit(2)", KB, "0x05"},
      {"sys.bit(3)", KB, "0x05", "kingbase:0x05", "bits:101"},
      {"sys.bit(8)", KB, "0x0001", "kingbase:0x0001", "bits:1"},
      {"sys.bit(64)", KB, "0xffffffffffffffff", "kingbase:0xffffffffffffffff", "bits:" + std::string(64, '1')},
      {"sys.bit(65)", KB, "0x01"},
      {"sys.bit(8,2)", KB, "0x01"},
      {"sys.bit", KB, "0x"},
      {"sys.bit", KB, "0x123"},
      {"sys.bit", KB, "0x" + std::string(18, '1')},
      {"sys.bit", KB, "0X05"},
      {"sys.bit", KB, "05"},
      {"sys.bit", KB, "0xzz"},
      {"sys.bit", KB, "0x05\0"s},
  });
}

// ---------------------------------------------------------------------------
// SYS.BIT arrays

std::string be32(int64_t v) {
  // The cast wraps modulo 2^32, so -1 is written as four 0xff bytes and -2 as ff ff ff fe. The
  // high byte goes first.
  auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

// One element: a, b and the bit bytes; nothing for a NULL element.
struct element {
  int64_t a = 0, b = 0;
  std::string data;
  std::optional<int64_t> length = {};  // written length when not the true one
};
// bitArray writes this as a length word of -1 with no body after it.
std::optional<element> null() { return std::nullopt; }

// With lower left at 1, {2} spans the subscripts 1 to 2, while {2, 3} spans 3 to 4.
struct dimension {
  int64_t size, lower = 1;
};

// Writes three header words (dimension count, NULL flag, element type), then size and lower bound
// for each dimension, then each element as a length word and its body. Nothing is cross-checked:
// flag, sizes and element list are independent arguments, which is how the malformed rows are
// made. An array {{2}} of five and eight takes 12 + 8 + 2 * (4 + 9) = 46 bytes.
std::string bitArray(int64_t hasNull, std::vector<dimension> dims, std::vector<std::optional<element>> elements,
                     int64_t elementType = 1560) {
  std::string out = be32(static_cast<int64_t>(dims.size())) + be32(hasNull) + be32(elementType);
  for (const auto& d : dims) out += be32(d.size) + be32(d.lower);
  for (const auto& e : elements) {
    if (!e) {
      out += be32(-1);
      continue;
    }
    std::string body = be32(e->a) + be32(e->b) + e->data;
    // A written length changes only the length word, not the body. One row writes 10 before a body
    // of 9 bytes, so the element claims more than is left.
    out += be32(e->length.value_or(static_cast<int64_t>(body.size()))) + body;
  }
  return out;
}

TEST(KingbaseTypes, BitArrays) {
  // 0xa0 is 10100000 in binary, and its first three bits, 101, are the number 5.
  const element five{0, 3, "\xa0"};
  const element eight{0, 8, "\xff"};
  // Accepted arrays are compared with a canonical form in which the NULL flag is set exactly when
  // a NULL element is present; the flag is cleared if it was set needlessly, but a NULL without it
  // is refused.
  struct Case {
    std::string name;
    // Several rows sit on a limit. The upper bound is lower + size - 1 and must fit a signed
    // 32-bit integer: 2147483647 passes with size 1 and fails with size 2. 65536 * 65536 is 2^32,
    // which would wrap to 0 in a 32-bit count. a + b may not exceed the bits present: 4 + 4 fits
    // one byte, 4 + 5 does not. b itself stops at 64, even when nine bytes are there to hold 65.
    std::string bytes;
    std::string canonical = {};  // empty: not accepted
  } cases[] = {
      {"plain", bitArray(0, {{2}}, {five, eight}), bitArray(0, {{2}}, {five, eight})},
      {"has-null flag without a NULL is cleared", bitArray(1, {{2}}, {five, eight}), bitArray(0, {{2}}, {five, eight})},
      {"NULL element with the flag", bitArray(1, {{2}}, {five, null()}), bitArray(1, {{2}}, {five, null()})},
      {"NULL element without the flag", bitArray(0, {{2}}, {five, null()})},
      {"trailing byte", bitArray(0, {{2}}, {five, eight}) + "\x00"s},
      {"missing element", bitArray(0, {{2}}, {five})},
      {"empty array", bitArray(0, {}, {}), bitArray(0, {}, {})},
      {"empty array flagged", bitArray(1, {}, {}), bitArray(0, {}, {})},
      {"two dimensions, lower bounds", bitArray(0, {{1, -5}, {2, 3}}, {five, eight}),
       bitArray(0, {{1, -5}, {2, 3}}, {five, eight})},
      {"six dimensions", bitArray(0, {{1}, {1}, {1}, {1}, {1}, {1}}, {five}),
       bitArray(0, {{1}, {1}, {1}, {1}, {1}, {1}}, {five})},
      {"seven dimensions", bitArray(0, {{1}, {1}, {1}, {1}, {1}, {1}, {1}}, {five})},
      {"has-null flag 2", bitArray(2, {{1}}, {null()})},
      {"element type 0", bitArray(0, {{1}}, {five}, 0)},
      {"dimension size 0", bitArray(0, {{0}}, {})},
      {"upper bound at the limit", bitArray(0, {{1, 2147483647}}, {five}), bitArray(0, {{1, 2147483647}}, {five})},
      {"upper bound past the limit", bitArray(0, {{2, 2147483647}}, {five, eight})},
      {"count past the bytes", bitArray(0, {{65536}, {65536}}, {five})},
      {"short header", bitArray(0, {{1}}, {}).substr(0, 16)},
      {"under 12 bytes", "\0\0\0\0\0\0\0\0"s},
      {"element length under 8", bitArray(0, {{1}}, {element{0, 0, "", 4}})},
      {"element length -2", bitArray(0, {{1}}, {element{0, 0, "", -2}})},
      {"element longer than the rest", bitArray(0, {{1}}, {element{0, 3, "\xa0", 10}})},
      {"no room for a length", bitArray(0, {{1}}, {}) + "\0\0"s},
      {"b of 64", bitArray(0, {{1}}, {element{0, 64, std::string(8, '\xff')}}),
       bitArray(0, {{1}}, {element{0, 64, std::string(8, '\xff')}})},
      {"b over 64", bitArray(0, {{1}}, {element{0, 65, std::string(9, '\xff')}})},
      {"a + b fill the bytes", bitArray(0, {{1}}, {element{4, 4, "\x0f"}}), bitArray(0, {{1}}, {element{4, 4, "\x0f"}})},
      {"a + b past the bytes", bitArray(0, {{1}}, {element{4, 5, "\x0f"}})},
      {"a + b past 32 bits", bitArray(0, {{1}}, {element{2147483647, 1, ""}})},
  };
  for (const auto& c : cases) {
    auto r = kingbaseBitArrayValue("kb-bit-array:" + text::HexEncode(c.bytes));
    if (c.canonical.empty()) {
      EXPECT_FALSE(r.ok) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.name;
    // Key and bound bytes must both be canonical, so two encodings that differ only in a needless
    // flag compare as equal.
    EXPECT_EQ(r.key, "kb-bit-array:" + text::HexEncode(c.canonical)) << c.name;
    EXPECT_EQ(Bound(r.bound), "bitarray:" + text::HexEncode(c.canonical)) << c.name;
  }

  // This array has the flag set without a NULL, so the upper-case text below has to be normalised
  // in both digit case and flag to reach the expected key.
  std::string hex = text::HexEncode(bitArray(1, {{1}}, {five}));
  auto upper = kingbaseBitArrayValue("kb-bit-array:" + text::ToUpperASCII(hex));
  ASSERT_TRUE(upper.ok);
  EXPECT_EQ(upper.key, "kb-bit-array:" + text::HexEncode(bitArray(0, {{1}}, {five})));
  // The prefix is required and case-sensitive, unlike the digits after it, and an odd number of
  // digits is refused.
  EXPECT_FALSE(kingbaseBitArrayValue(hex).ok);
  EXPECT_FALSE(kingbaseBitArrayValue("kb-bit-array:" + hex + "0").ok);
  EXPECT_FALSE(kingbaseBitArrayValue("KB-BIT-ARRAY:" + hex).ok);

  // A SYS.BIT array column takes the same form through valueFor.
  auto through = valueFor(T("kb-bit-array:" + hex), F("sys.bit(8)[]", KB));
  ASSERT_TRUE(through.ok);
  EXPECT_EQ(through.key, upper.key);
  // The usual brace text of an array is not an accepted form for this column.
  EXPECT_FALSE(valueFor(T("{101}"), F("sys.bit(8)[]", KB)).ok);
}

// ---------------------------------------------------------------------------
// REGNAMESPACE

TEST(KingbaseTypes, Namespaces) {
  // The key holds the bare name, and the bound text is always quoted with inner quotes doubled. An
  // unquoted name with capitals is refused, not folded, so Public needs its quotes. Digits and $
  // may not start an unquoted name. Names end at 63 bytes. The temporary schema names are refused
  // even in quotes, but the match is exact: pg_tempx and "PG_TEMP" are ordinary names.
  Check({
      {"regnamespace", KB, "public", "kingbase:namespace:public", "s:\"public\""},
      {"regnamespace", KB, "Public"},
      {"regnamespace", KB, "\"Public\"", "kingbase:namespace:Public", "s:\"Public\""},
      {"regnamespace", KB, "\"a\"\"b\"", "kingbase:namespace:a\"b", "s:\"a\"\"b\""},
      {"regnamespace", KB, "\"a b\"", "kingbase:namespace:a b", "s:\"a b\""},
      {"regnamespace", KB, "\"a\"b\""},
      {"regnamespace", KB, "\"a\"\"\"", "kingbase:namespace:a\"", "s:\"a\"\"\""},
      {"regnamespace", KB, "\"ab"},
      {"regnamespace", KB, "\""},
      {"regnamespace", KB, "\"\""},
      {"regnamespace", KB, ""},
      {"regnamespace", KB, "_x$1", "kingbase:namespace:_x$1", "s:\"_x$1\""},
      {"regnamespace", KB, "模式", "kingbase:namespace:模式", "s:\"模式\""},
      {"regnamespace", KB, "1abc"},
      {"regnamespace", KB, "$a"},
      {"regnamespace", KB, "a-b"},
      {"regnamespace", KB, "pg_temp"},
      {"regnamespace", KB, "pg_temp_3"},
      {"regnamespace", KB, "\"pg_temp_3\""},
      {"regnamespace", KB, "pg_toast_temp_1"},
      {"regnamespace", KB, "pg_tempx", "kingbase:namespace:pg_tempx", "s:\"pg_tempx\""},
      {"regnamespace", KB, "\"PG_TEMP\"", "kingbase:namespace:PG_TEMP", "s:\"PG_TEMP\""},
      {"regnamespace", KB, std::string(63, 'a'), "kingbase:namespace:" + std::string(63, 'a'),
       "s:\"" + std::string(63, 'a') + "\""},
      {"regnamespace", KB, std::string(64, 'a')},
      {"regnamespace", KB, "\"" + std::string(64, 'a') + "\""},
      {"regnamespace", KB, "a\0b"s},
  });
}

// PostgreSQL 15 has REGNAMESPACE, PG_LSN and JSONPATH too: values read from one table
// and bound into another come back with the same key.
TEST(KingbaseTypes, NativeRoundTrips) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  std::string error;
  auto server = testing::OpenRoundTripServer(Engine::KingbaseES, "pg", error);
  ASSERT_NE(server, nullptr) << error;
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  // In SQL this is a quoted identifier for the name Zarn"Ns. The capitals and the inner quote
  // would be lost or misread if quoting failed anywhere on the way.
  const std::string schema = "\"Zarn\"\"Ns\"";
  // The schema has to exist before the round trip, because the cast to regnamespace looks the name
  // up. IF NOT EXISTS accepts one left by an interrupted run.
  ASSERT_TRUE(server->adapter->ExecContext(ctx, "CREATE SCHEMA IF NOT EXISTS " + schema));
  auto namespaces =
      testing::RunRoundTrip(*server, "kb_namespace",
                            {"regnamespace", {"'public'::regnamespace", "'pg_catalog'::regnamespace",
                                              "'" + schema + "'::regnamespace"}});
  (void)server->adapter->ExecContext(ctx, "DROP SCHEMA IF EXISTS " + schema);
  // The schema is dropped before the first check on the outcome, so an ASSERT that ends the test
  // here does not leave it behind.
  EXPECT_EQ(namespaces.field.kind, fieldKind::kingbaseNative);
  for (const auto& f : namespaces.failures) ADD_FAILURE() << f;
  // The size is asserted before values are indexed; they follow the order of the three literals.
  ASSERT_EQ(namespaces.values.size(), 3u);
  EXPECT_EQ(namespaces.values[0].key, "kingbase:namespace:public");
  EXPECT_EQ(namespaces.values[2].key, "kingbase:namespace:Zarn\"Ns");

  // No keys are spelled out for these types: the round trip's own failures and the field's
  // classification are what is checked.
  const testing::roundTripCase others[] = {
      {"pg_lsn", {"'16/B374D848'", "'0/0'"}},
      {"jsonpath", {"'$.a[*] ? (@ > 1)'", "'strict $.\"b c\"'"}},
  };
  for (const auto& c : others) {
    auto outcome = testing::RunRoundTrip(*server, "kb_native", c);
    EXPECT_EQ(outcome.field.kind, fieldKind::kingbaseNative) << c.type;
    EXPECT_TRUE(outcome.field.kingbaseNative) << c.type;
    for (const auto& f : outcome.failures) ADD_FAILURE() << f;
  }
}

}  // namespace
}  // namespace zarn::transfer
