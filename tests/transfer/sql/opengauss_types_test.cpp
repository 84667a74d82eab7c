// openGauss engine-native types, RAW values and sparse vectors. Most of these
// types do not exist on PostgreSQL 15, so the cases are tables; NAME and
// INT2VECTOR, which it shares, also round trip on the server.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "domain/opengauss_sparse.h"
#include "domain/records.h"
#include "transfer/engine_text.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/value.h"
#include "support/test_servers.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/opengauss_native.h"
#include "transfer/types/opengauss_raw.h"
#include "transfer/types/opengauss_sparse.h"
#include "transfer/round_trip.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;
// Short engine names keep the tables below to one line per case.
constexpr Engine OB = Engine::OceanBase, KB = Engine::KingbaseES, OG = Engine::openGauss;
// Compared as a whole string, down to the two blanks before "release". The Baseline test expects a
// mismatch when one blank is added at the end or one of those two is removed, so don't let a
// formatter or editor touch it.
constexpr std::string_view kSparseVersion =
    "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled at 2025-03-21 18:39:45 commit 0 last mr  release";

WireValue T(std::string s) { return WireValue::Text(std::move(s)); }
// Goes through the same declaration parsing that real columns use, so a dimension or length in the
// declaration, such as the 2 in "raw(2)", reaches the value checks through the returned field.
fieldType F(std::string_view declaration, Engine engine) { return classifyTarget(declaration, engine, ""); }

// Builds the parts by hand and skips the declaration parser, so a name must be given as the tables
// below have it: upper case, with the double quotes kept as part of the name when the type is
// quoted.
typeParts P(std::string name, int dimensions = 0, std::string parameters = "", std::string suffix = "",
            std::string lengthUnit = "") {
  typeParts p;
  p.name = std::move(name);
  p.dimensions = dimensions;
  p.parameters = std::move(parameters);
  p.suffix = std::move(suffix);
  p.lengthUnit = std::move(lengthUnit);
  return p;
}

// Which shapes are accepted depends on the type: HLL, SMGR and ANYDATA pass as scalars and are
// refused as arrays, while "TDIGESTDATA" and VARRAY need at least one dimension. INT2VECTOR shows
// the limit of six dimensions. A parameter or a suffix on HASH16 refuses it.
TEST(OpenGaussNative, TypeSQL) {
  struct Case {
    typeParts parts;
    // nullopt means that no SQL is produced for the type, so it is refused.
    std::optional<std::string> want;
  } cases[] = {
      {P("HLL"), "pg_catalog.hll"},
      {P("HLL", 1), std::nullopt},
      {P("\"TDIGESTDATA\""), std::nullopt},
      {P("\"TDIGESTDATA\"", 1), "pg_catalog.\"TdigestData\"[]"},
      {P("PG_CATALOG.NESTEDTABLE", 2), "pg_catalog.nestedtable[][]"},
      {P("PG_CATALOG.VARRAY", 1), "pg_catalog.varray[]"},
      {P("PG_CATALOG.ASSOCIATIVE_ARRAY"), std::nullopt},
      {P("BYTEAWITHOUTORDERCOL"), std::nullopt},
      {P("BYTEAWITHOUTORDERWITHEQUALCOL", 1), "pg_catalog.byteawithoutorderwithequalcol[]"},
      {P("INT2VECTOR", 2), "pg_catalog.int2vector[][]"},
      {P("INT2VECTOR", 6), "pg_catalog.int2vector[][][][][][]"},
      {P("INT2VECTOR", 7), std::nullopt},
      {P("HASH16", 0, "3"), std::nullopt},
      {P("HASH16", 0, "", "X"), std::nullopt},
      {P("NAME", 0, "", "", "BYTE"), "pg_catalog.name"},  // a length unit is ignored
      {P("DB4AI.SNAPSHOT_NAME"), "\"db4ai\".\"snapshot_name\""},
      {P("DB4AI.SNAPSHOT_NAME", 1), std::nullopt},
      {P("SMGR"), "pg_catalog.smgr"},
      {P("SMGR", 1), std::nullopt},
      {P("ANYDATA"), "pg_catalog.anydata"},
      {P("ANYDATA", 1), std::nullopt},
      {P("UNKNOWN", 1), std::nullopt},
      {P("HASH32", 1), "pg_catalog.hash32[]"},
  };
  // The formatted parts in the message identify the failing row, since the rows carry no names.
  for (const auto& c : cases)
    EXPECT_EQ(openGaussNativeTypeSQL(c.parts), c.want) << formatTypeParts(c.parts);
}

// The declarations as the target SQL writes them, through the engine dispatch.
TEST(OpenGaussNative, TypeSQLOfDeclarations) {
  // Starts from text, so parsing and engine choice are covered too: "hll" and "pg_catalog.hll"
  // must give the same qualified name, and "TdigestData" must keep its quotes and mixed case.
  // varray follows the same array-only rule under KingbaseES as under openGauss.
  struct Case {
    std::string_view declaration;
    Engine engine;
    std::optional<std::string> want;
  } cases[] = {
      {"hll", OG, "pg_catalog.hll"},
      {"pg_catalog.hll", OG, "pg_catalog.hll"},
      {"hll[]", OG, std::nullopt},
      {"pg_catalog.\"TdigestData\"[]", OG, "pg_catalog.\"TdigestData\"[]"},
      {"hash16", OG, "pg_catalog.hash16"},
      {"hash16(2)", OG, std::nullopt},
      {"pg_catalog.varray[]", KB, "pg_catalog.varray[]"},
      {"pg_catalog.varray", KB, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safeTypeSQL(c.declaration, c.engine), c.want) << c.declaration << " on " << c.engine;
}

struct valueCase {
  std::string_view declaration;
  Engine engine;
  std::string value;
  // Because empty stands for refused, a value that is accepted and normalised to the empty string
  // can't be written in this table; it needs a check of its own.
  std::string want;  // the value used; empty: refused
};

// Runs each row through classification and valueFor. A failed ASSERT returns from this helper
// only: the remaining rows of that table are skipped, but the calling test goes on with whatever
// follows the call.
void checkNative(const std::vector<valueCase>& cases) {
  for (const auto& c : cases) {
    auto r = valueFor(T(c.value), F(c.declaration, c.engine));
    std::string what = std::string(c.declaration) + " on " + std::string(domain::engineName(c.engine)) + ", value " + c.value;
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok) << what << " gave " << r.key;
      continue;
    }
    ASSERT_TRUE(r.ok) << what;
    // The key is the normalised text behind "raw:", and the bound argument is the same text
    // without that prefix. Two spellings of one value, such as upper and lower case hash digits,
    // therefore share a key.
    EXPECT_EQ(r.key, "raw:" + c.want) << what;
    ASSERT_TRUE(std::holds_alternative<std::string>(r.bound)) << what;
    EXPECT_EQ(std::get<std::string>(r.bound), c.want) << what;
  }
}

TEST(OpenGaussNative, TextValues) {
  // 6 + 46 = 52 hex digits, or 26 bytes, the shortest hll value accepted here. hll50 below is one
  // byte shorter and is refused. The row with 52 digits and a different start shows that the
  // leading 484C4C is checked as well as the length.
  const std::string hll52 = "484C4C" + std::string(46, 'A');
  const std::string hll50 = "484C4C" + std::string(44, 'A');
  // Hex values come out in lower case, while name and smgr text must match or pass as written. The
  // name limit is 63 bytes, not characters: 21 + 7 * 3 = 42 passes, but 61 + 3 = 64 is refused
  // although it is only 62 characters. The row ending in "g" keeps the full 52 digits, so only the
  // bad digit can cause its refusal. abstime text is passed on without a look at its form.
  checkNative({
      {"hll", OG, "\\x" + hll52, "\\x484c4c" + std::string(46, 'a')},
      {"hll", OG, "\\x" + hll52 + "0F", "\\x484c4c" + std::string(46, 'a') + "0f"},
      {"hll", OG, "\\x" + hll50, ""},
      {"hll", OG, "\\x" + hll52 + "0", ""},  // odd number of digits
      {"hll", OG, "\\x000000" + std::string(46, 'a'), ""},
      {"hll", OG, hll52, ""},
      {"hll", OG, "\\x" + hll52.substr(0, 51) + "g", ""},
      {"name", OG, std::string(63, 'n'), std::string(63, 'n')},
      {"name", OG, std::string(64, 'n'), ""},
      {"name", OG, std::string(21, 'x') + "汉汉汉汉汉汉汉", std::string(21, 'x') + "汉汉汉汉汉汉汉"},  // 42 bytes
      {"name", OG, std::string(61, 'x') + "汉", ""},                                                   // 64 bytes
      {"name", KB, std::string(63, 'n'), std::string(63, 'n')},
      {"name", KB, std::string(64, 'n'), ""},
      {"smgr", OG, "magnetic disk", "magnetic disk"},
      {"smgr", OG, "Magnetic disk", ""},
      {"smgr", OG, "magnetic disk ", ""},
      {"hash16", OG, "0123456789ABCDEF", "0123456789abcdef"},
      {"hash16", OG, "0123456789ABCDE", ""},
      {"hash16", OG, "0123456789ABCDEG", ""},
      {"hash16", KB, "0123456789ABCDEF", "0123456789abcdef"},
      {"hash16", KB, "abc", ""},
      {"hash32", OG, std::string(32, 'F'), std::string(32, 'f')},
      {"hash32", OG, std::string(16, 'f'), ""},
      {"int2vector", OG, "1 2 3", "1 2 3"},
      {"abstime", OG, "anything at all", "anything at all"},
  });
}

TEST(OpenGaussNative, SnapshotNames) {
  // One name at the limit of 63 and one just past it; each is tried in both positions of the
  // record, so that neither field goes unchecked.
  const std::string f63(63, 'a'), f64(64, 'a');
  // 64 bytes between the quotes, two of them one doubled quote: 63 characters.
  const std::string quoted63 = "\"" + std::string(62, 'q') + "\"\"\"";
  // 63 letters plus one doubled quote make 64 characters, one too many.
  const std::string quoted64 = "\"" + std::string(63, 'q') + "\"\"\"";
  // 61 letters, an escaped comma and an escaped quote: 65 bytes between the quotes but 63
  // characters. The escaped comma must not split the field either.
  const std::string escaped63 = "\"" + std::string(61, 'q') + "\\,\\\"\"";
  // A value must be a parenthesised record of exactly two fields. Accepted text is bound as it was
  // written, with its quotes and escapes left in place; only the measured length looks through
  // them. Empty fields are allowed, as "(,)" shows.
  checkNative({
      {"db4ai.snapshot_name", OG, "(" + f63 + "," + f63 + ")", "(" + f63 + "," + f63 + ")"},
      {"db4ai.snapshot_name", OG, "(" + f64 + "," + f63 + ")", ""},
      {"db4ai.snapshot_name", OG, "(" + f63 + "," + f64 + ")", ""},
      {"db4ai.snapshot_name", OG, "(" + f63 + ")", ""},
      {"db4ai.snapshot_name", OG, "(a,b,c)", ""},
      {"db4ai.snapshot_name", OG, "a,b", ""},
      {"db4ai.snapshot_name", OG, "(,)", "(,)"},
      {"db4ai.snapshot_name", OG, "(" + quoted63 + ",b)", "(" + quoted63 + ",b)"},
      {"db4ai.snapshot_name", OG, "(" + quoted64 + ",b)", ""},
      {"db4ai.snapshot_name", OG, "(a," + escaped63 + ")", "(a," + escaped63 + ")"},
      {"db4ai.snapshot_name", OG, "(\"a\"b,c)", ""},  // text after the closing quote
      {"db4ai.snapshot_name", OG, "(a\\b,c)", ""},    // a backslash outside quotes
      {"db4ai.snapshot_name", OG, "(a(b,c)", ""},
  });
  // Measures one field as it stands in the record text, including any surrounding quotes, which
  // don't count towards the length.
  EXPECT_EQ(pgRecordNameLength("abc"), 3u);
  EXPECT_EQ(pgRecordNameLength(""), 0u);
  EXPECT_EQ(pgRecordNameLength("\"\""), 0u);
  // The doubled quote counts once: a, quote, b.
  EXPECT_EQ(pgRecordNameLength("\"a\"\"b\""), 3u);
  // After C++ unescaping the field holds two backslashes and an x; the pair is one character,
  // which gives 2.
  EXPECT_EQ(pgRecordNameLength("\"\\\\x\""), 2u);
  // Quoted, characters are counted; unquoted, bytes.
  EXPECT_EQ(pgRecordNameLength("\"汉字\""), 2u);
  // Two characters of three UTF-8 bytes each.
  EXPECT_EQ(pgRecordNameLength("汉字"), 6u);
  // The backslash is dropped and the whole multibyte character after it counts as one, not just
  // its first byte.
  EXPECT_EQ(pgRecordNameLength("\"\\汉\""), 1u);
}

// ---------------------------------------------------------------------------
// RAW

TEST(OpenGaussRaw, Values) {
  // The wire form of RAW is base64 over the hex digits as text, not over the bytes they stand for.
  // "DEAD" travels as "REVBRA==", while the two bytes DE AD would be "3q0=".
  const std::string dead = text::Base64Encode("DEAD");
  struct Case {
    std::string_view declaration;
    std::string wire;
    // An accepted empty RAW has the key "x:", so it can't be mistaken for a refusal.
    std::string key;  // empty: refused
    // The argument bound is upper case hex even when the wire held lower case. The default leaves
    // refused rows free of a value that would not be looked at.
    std::string bound = {};
  } cases[] = {
      {"raw", dead, "x:3q0=", "DEAD"},
      {"raw(2)", text::Base64Encode("dead"), "x:3q0=", "DEAD"},
      {"raw(1)", dead, ""},
      {"raw", text::Base64Encode(""), "x:", ""},
      {"raw", text::Base64Encode("DEA"), ""},   // odd number of digits
      {"raw", text::Base64Encode("DEAG"), ""},  // not hexadecimal
      {"raw", "3q0=", ""},                      // plain base64 of the bytes
      {"raw", "REVBRA", ""},                    // unpadded
  };
  // The key is "x:" and the padded base64 of the decoded bytes. The length in raw(n) counts bytes:
  // "DEAD" is two, so raw(2) takes it and raw(1) refuses it.
  for (const auto& c : cases) {
    auto field = F(c.declaration, OG);
    ASSERT_TRUE(openGaussRawField(field)) << c.declaration;
    auto r = valueFor(T(c.wire), field);
    if (c.key.empty()) {
      EXPECT_FALSE(r.ok) << c.declaration << " " << c.wire;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.declaration << " " << c.wire;
    EXPECT_EQ(r.key, c.key);
    ASSERT_TRUE(std::holds_alternative<std::string>(r.bound));
    EXPECT_EQ(std::get<std::string>(r.bound), c.bound);
  }
  // A RAW value and a plain byte string with the same bytes compare equal.
  EXPECT_EQ(valueFor(T(dead), F("raw", OG)).key, valueFor(T("3q0="), F("bytea", OG)).key);
  // Recognition depends on the engine as well as the name: raw under KingbaseES does not use this
  // base64-over-hex form.
  EXPECT_FALSE(openGaussRawField(F("raw", KB)));
  EXPECT_FALSE(openGaussRawField(F("bytea", OG)));

  // Decoding has two stages that can each fail: "!!!!" is not base64, while the encoded "xy" is
  // valid base64 whose content is not hexadecimal.
  auto bytes = decodeOpenGaussRawWire(dead);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "\xde\xad");
  EXPECT_FALSE(decodeOpenGaussRawWire("!!!!"));
  EXPECT_FALSE(decodeOpenGaussRawWire(text::Base64Encode("xy")));
}

// The source field picks the direction. From RAW, the hex digits are decoded and the result is
// base64 of the bytes; from bytea or blob, base64 of the bytes becomes base64 of lower case hex
// digits. Malformed and non-text values give no result, while an empty value stays empty.
TEST(OpenGaussRaw, WireConversion) {
  const fieldType raw = F("raw", OG), bytea = F("bytea", OG), blob = F("blob", OB);
  struct Case {
    WireValue value;
    // Points at the locals above, which outlive the table.
    const fieldType* source;
    std::optional<std::string> want;
  } cases[] = {
      {T(text::Base64Encode("DEAD")), &raw, "3q0="},
      {T(text::Base64Encode("dEaD")), &raw, "3q0="},
      {T(text::Base64Encode("")), &raw, ""},
      {T("3q0="), &bytea, text::Base64Encode("dead")},
      {T("3q0="), &blob, text::Base64Encode("dead")},
      {T(""), &bytea, ""},
      {T(text::Base64Encode("DEA")), &raw, std::nullopt},
      {T("3q0"), &bytea, std::nullopt},
      {WireValue::Int(5), &bytea, std::nullopt},
      {WireValue::Int(5), &raw, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = convertOpenGaussRawWire(c.value, *c.source);
    if (!c.want) {
      EXPECT_FALSE(got) << (c.value.is_text() ? c.value.as_text() : "non-text");
      continue;
    }
    ASSERT_TRUE(got && got->is_text());
    EXPECT_EQ(got->as_text(), *c.want);
  }
  // Each direction's result converts to the other side's key.
  auto toRaw = convertOpenGaussRawWire(T("AAEC/w=="), bytea);
  ASSERT_TRUE(toRaw);
  // The bytes are 00 01 02 FF, so a zero byte and one above 7F both have to survive the trip
  // through hex. The key equals the one the bytea value has, which lets the two columns compare
  // equal.
  EXPECT_EQ(valueFor(*toRaw, raw).key, "x:AAEC/w==");
  auto back = convertOpenGaussRawWire(*toRaw, raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_text(), "AAEC/w==");
}

// ---------------------------------------------------------------------------
// Sparse vectors

void put32(std::string& out, uint32_t v) {
  // Most significant byte first, whatever the host's byte order: 3 becomes 00 00 00 03. The binary
  // checks read their words in this order.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The index counts from zero, so in dimension 3 the valid ones are 0 to 2.
struct entry {
  uint32_t index;
  float value;
};

// Lays out three header words, then the indices together, then the values together, not index and
// value in pairs. The size is 12 + 8n bytes, so one entry takes 20. Nothing is checked here,
// because the tests also need malformed vectors.
std::string sparse(uint32_t dimension, std::initializer_list<entry> entries, uint32_t reserved = 0) {
  std::string out;
  put32(out, dimension);
  put32(out, static_cast<uint32_t>(entries.size()));
  put32(out, reserved);
  for (const auto& e : entries) put32(out, e.index);
  // The value is written as the bits of the float, so -0.0 and NaN reach the checker unchanged.
  for (const auto& e : entries) put32(out, std::bit_cast<uint32_t>(e.value));
  return out;
}

// One element: its bytes, or nothing for NULL.
std::string sparseArray(uint32_t hasNull, std::initializer_list<std::pair<int32_t, int32_t>> dims,
                        std::initializer_list<std::optional<std::string>> elements, uint32_t elementType = 8307) {
  // Header of three words, then a size and a lower bound for each dimension, then the elements,
  // each behind its byte length. The dimensions and the elements are independent arguments, which
  // is how the tests build arrays whose element count does not match their header.
  std::string out;
  put32(out, static_cast<uint32_t>(dims.size()));
  put32(out, hasNull);
  put32(out, elementType);
  for (const auto& [size, lower] : dims) {
    put32(out, static_cast<uint32_t>(size));
    put32(out, static_cast<uint32_t>(lower));
  }
  for (const auto& e : elements) {
    if (!e) {
      // A length of -1 marks NULL and no bytes follow it.
      put32(out, 0xFFFFFFFFu);
      continue;
    }
    put32(out, static_cast<uint32_t>(e->size()));
    out += *e;
  }
  return out;
}

TEST(OpenGaussSparse, VectorSendForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Header words 3, 1, 0, then index 1 and the value 0.5: 20 bytes in all. Cutting it to 19, or
  // adding 8 or 17 bytes, must fail because the length has to match the stored count exactly.
  const std::string half = sparse(3, {{1, 0.5f}});
  // Indices must rise strictly and stay below the dimension, and stored values must be finite and
  // not zero, with -0.0 counted as zero. A vector with no stored entries is valid. The dimension
  // runs from 1 to 1000000000.
  struct Case {
    std::string bytes;
    // 0 means that the column declares no dimension, so the same bytes pass for 3 and for 0 but
    // not for 4.
    int64_t declared;
    bool ok;
  } cases[] = {
      {half, 3, true},
      {half, 0, true},
      {half, 4, false},
      {sparse(3, {{3, 0.5f}}), 3, false},
      {sparse(3, {{1, 0.0f}}), 3, false},
      {sparse(3, {{1, -0.0f}}), 3, false},
      {sparse(3, {{1, nan}}), 3, false},
      {sparse(3, {{1, -inf}}), 3, false},
      {sparse(3, {{2, 1.0f}, {1, 2.0f}}), 3, false},
      {sparse(3, {{1, 1.0f}, {1, 2.0f}}), 3, false},
      {sparse(3, {{0, 1.0f}, {2, -2.0f}}), 3, true},
      {half + std::string(17, '\0'), 3, false},
      {half + std::string(8, '\0'), 3, false},
      {half.substr(0, 19), 3, false},
      {sparse(3, {}), 3, true},
      {sparse(3, {}).substr(0, 11), 0, false},
      {sparse(0, {}), 0, false},
      {sparse(1000000000, {{999999999, 1.0f}}), 0, true},
      {sparse(1000000001, {}), 0, false},
      {sparse(2, {{0, 1.0f}, {1, 1.0f}, {1, 1.0f}}), 0, false},  // more stored than the dimension
      {sparse(3, {{1, 0.5f}}, 1), 3, false},                       // reserved word set
  };
  // The reported case number counts from zero.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(validSparseVectorBinary(cases[i].bytes, cases[i].declared), cases[i].ok) << "case " << i;

  // At most 16000 stored coefficients.
  auto many = [](uint32_t n) {
    // Written out by hand because sparse() takes a braced list whose length is fixed in the
    // source. The dimension of 20000 leaves room for 16001 rising indices, so only the count limit
    // can refuse the larger vector.
    std::string out;
    put32(out, 20000);
    put32(out, n);
    put32(out, 0);
    for (uint32_t i = 0; i < n; ++i) put32(out, i);
    for (uint32_t i = 0; i < n; ++i) put32(out, std::bit_cast<uint32_t>(1.0f));
    return out;
  };
  EXPECT_TRUE(validSparseVectorBinary(many(16000), 0));
  EXPECT_FALSE(validSparseVectorBinary(many(16001), 0));
}

TEST(OpenGaussSparse, ArraySendForm) {
  const std::string v = sparse(3, {{1, 0.5f}});
  std::string sevenDims;
  // Just a 12-byte header that announces seven dimensions, with no sizes or bounds behind it.
  put32(sevenDims, 7);
  put32(sevenDims, 0);
  put32(sevenDims, 8307);
  // A NULL element requires the flag word to be 1, but a flag of 1 without any NULL is accepted; 2
  // is refused. The sizes multiplied must equal the elements present, and each element passes the
  // vector checks with the declared dimension. Size 1 at lower bound 2147483646 fits, while size 2
  // takes the sum to 2147483648, beyond a signed 32-bit integer. An array without dimensions is
  // the empty array and must be the bare header with flag 0.
  struct Case {
    std::string bytes;
    int64_t declared;
    bool ok;
  } cases[] = {
      {sparseArray(1, {{2, 1}}, {v, std::nullopt}), 3, true},
      {sparseArray(0, {{2, 1}}, {v, std::nullopt}), 3, false},
      {sparseArray(0, {{2, 1}}, {v, v}), 3, true},
      {sparseArray(1, {{2, 1}}, {v, v}), 3, true},
      {sparseArray(0, {{2, 1}}, {v, v}), 4, false},
      {sparseArray(0, {{2, 1}}, {v}), 3, false},
      {sparseArray(0, {{2, 1}}, {v, v}) + "x", 3, false},
      {sparseArray(0, {{1, 1}}, {sparse(3, {{1, 0.0f}})}), 3, false},
      {sparseArray(0, {{1, 1}}, {std::string(8, '\0')}), 0, false},  // element shorter than 12
      {sparseArray(0, {{2, 2}, {1, 0}}, {v, v}), 3, true},
      {sparseArray(0, {{0, 1}}, {}), 3, false},
      {sparseArray(0, {{1, 2147483646}}, {v}), 3, true},
      {sparseArray(0, {{2, 2147483646}}, {v, v}), 3, false},
      {sparseArray(0, {{1, 1}}, {v}, 25), 3, false},
      {sparseArray(2, {{1, 1}}, {v}), 3, false},
      {sparseArray(0, {}, {}), 3, true},
      {sparseArray(1, {}, {}), 3, false},
      {sparseArray(0, {}, {}) + std::string(4, '\0'), 3, false},
      {sparseArray(0, {{1, 1}}, {}), 3, false},  // headers only
      {sparseArray(0, {{1, 1}}, {}).substr(0, 16), 3, false},
      {sevenDims, 3, false},
      // More elements than the bytes could hold, and a product beyond 64 bits.
      {sparseArray(0, {{2147483647, 0}, {2147483647, 0}, {2147483647, 0}}, {v}), 3, false},
      {std::string(11, '\0'), 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(validSparseArrayBinary(cases[i].bytes, cases[i].declared), cases[i].ok) << "case " << i;
}

TEST(OpenGaussSparse, Values) {
  const std::string v = sparse(3, {{1, 0.5f}});
  const std::string hex = text::HexEncode(v);
  // Hex digits after the prefix may be in either case; the key is lower case, so both spellings
  // compare equal.
  auto scalar = valueFor(T("og-sparse:" + text::ToUpperASCII(hex)), F("pg_catalog.sparsevec(3)", OG));
  ASSERT_TRUE(scalar.ok);
  EXPECT_EQ(scalar.key, hex);
  // The words are dimension 3, count 1, reserved 0 and index 1, followed by 3f000000, the bits of
  // 0.5f.
  EXPECT_EQ(scalar.key, "00000003000000010000000000000001" "3f000000");
  ASSERT_TRUE(std::holds_alternative<openGaussSparseArgument>(scalar.bound));
  EXPECT_EQ(std::get<openGaussSparseArgument>(scalar.bound).bytes, v);

  const std::string withNull = sparseArray(1, {{2, 1}}, {v, std::nullopt});
  auto array = valueFor(T("og-sparse:" + text::HexEncode(withNull)), F("pg_catalog.sparsevec(3)[]", OG));
  ASSERT_TRUE(array.ok);
  std::string want = text::HexEncode(withNull);
  // Two hex digits stand for one byte, so position 14 is byte 7, the low byte of the NULL flag
  // word. The key has that flag cleared because it can differ between arrays with equal elements.
  ASSERT_EQ(want.substr(14, 2), "01");
  want.replace(14, 2, "00");
  EXPECT_EQ(array.key, want);
  ASSERT_TRUE(std::holds_alternative<openGaussSparseArgument>(array.bound));
  // The bound bytes keep the flag as it arrived; only the key is normalised. Clearing it here as
  // well would give an array with a NULL element and flag 0, which the array check refuses.
  EXPECT_EQ(std::get<openGaussSparseArgument>(array.bound).bytes, withNull);
  // The same values, one array flagged as having seen a NULL, one not: one key.
  auto flagged = valueFor(T("og-sparse:" + text::HexEncode(sparseArray(1, {{1, 1}}, {v}))), F("pg_catalog.sparsevec[]", OG));
  auto plain = valueFor(T("og-sparse:" + text::HexEncode(sparseArray(0, {{1, 1}}, {v}))), F("pg_catalog.sparsevec[]", OG));
  ASSERT_TRUE(flagged.ok && plain.ok);
  EXPECT_EQ(flagged.key, plain.key);

  // The column type decides whether the bytes are read as a vector or an array, so each form is
  // refused under the other's declaration. A prefix with no bytes after it is not an empty vector.
  struct Case {
    std::string wire;
    std::string_view declaration;
  } refused[] = {
      {hex, "pg_catalog.sparsevec(3)"},                      // no prefix
      {"og-sparse:" + hex, "pg_catalog.sparsevec(4)"},       // other dimension
      {"og-sparse:" + hex + "0", "pg_catalog.sparsevec"},    // odd digits
      {"og-sparse:" + hex, "pg_catalog.sparsevec(3)[]"},     // a vector under an array column
      {"og-sparse:" + text::HexEncode(withNull), "pg_catalog.sparsevec(3)"},
      {"og-sparse:", "pg_catalog.sparsevec"},
  };
  for (const auto& c : refused) EXPECT_FALSE(valueFor(T(c.wire), F(c.declaration, OG)).ok) << c.wire;
  // Called directly, the function still checks that the field is a sparse one, even for
  // well-formed text.
  EXPECT_FALSE(openGaussSparseValue("og-sparse:" + hex, F("text", OG)).ok);
}

TEST(OpenGaussSparse, PlanCheck) {
  // Puts the sparse column on one named side and leaves an integer id on the others, so each side
  // is tested alone. The name "none" matches no branch and adds no sparse column.
  auto table = [](std::string_view side) {
    domain::PlanTable t = domain::NewPlanTable("t");
    domain::Column c;
    c.Name = "v";
    c.Type = "pg_catalog.sparsevec(3)";
    domain::Column id;
    id.Name = "id";
    id.Type = "integer";
    // The column lists are reached through -> below, so they have to be set before push_back.
    t.Source.Columns = std::vector<domain::Column>{id};
    t.Desired.Columns = std::vector<domain::Column>{id};
    if (side == "source") t.Source.Columns->push_back(c);
    if (side == "desired") t.Desired.Columns->push_back(c);
    if (side == "target") {
      t.Target = domain::NewDbTable("t", "table");
      t.Target->Columns = std::vector<domain::Column>{id, c};
    }
    if (side == "absent-target") t.Target.reset();
    return t;
  };
  // One sparse column on any of the three sides is enough to make the check apply, and a plan
  // without a target table must be handled too.
  for (auto side : {"source", "desired", "target"}) EXPECT_TRUE(UsesOpenGaussSparseStorage(table(side))) << side;
  EXPECT_FALSE(UsesOpenGaussSparseStorage(table("none")));
  EXPECT_FALSE(UsesOpenGaussSparseStorage(table("absent-target")));

  auto config = [](Engine source, std::string_view sourceMode, std::string_view sourceVersion, Engine target,
                   std::string_view targetMode, std::string_view targetVersion) {
    domain::PlanConfig c;
    c.SourceEngine = domain::engineName(source);
    c.SourceMode = sourceMode;
    c.SourceVersion = sourceVersion;
    c.TargetEngine = domain::engineName(target);
    c.TargetMode = targetMode;
    c.TargetVersion = targetVersion;
    return c;
  };
  // Both messages are compared word for word. This one says that native sparse vectors can only be
  // synchronised within the same engine; the next asks for the verified openGauss Lite release in
  // A mode on both ends.
  const std::string sameEngine = "openGauss 原生稀疏向量仅支持同库同步";
  const std::string baseline = "来源和目标需要使用已验证的 openGauss Lite 7.0.0-RC1 A 模式，请重新采集或手工处理稀疏向量";
  // The first 98 of 99 characters: a version text that lacks only its last letter already counts
  // as another build.
  const std::string otherBuild = std::string(kSparseVersion.substr(0, 98));
  // The engine check comes first: the KingbaseES source would fail the baseline as well, yet the
  // same-engine message is expected. After that, mode and version must match on both ends
  // whichever side holds the column, and lower case "a" is not accepted for the mode. The last row
  // passes with different engines because its table has no sparse column.
  struct Case {
    std::string_view side;
    domain::PlanConfig config;
    std::string want;  // empty: passes
  } cases[] = {
      {"target", config(KB, "pg", "", OG, "A", kSparseVersion), sameEngine},
      {"source", config(OG, "A", kSparseVersion, OB, "MySQL", ""), sameEngine},
      {"target", config(OG, "a", kSparseVersion, OG, "a", kSparseVersion), baseline},
      {"desired", config(OG, "A", kSparseVersion, OG, "A", otherBuild), baseline},
      {"desired", config(OG, "A", otherBuild, OG, "A", kSparseVersion), baseline},
      {"source", config(OG, "PG", kSparseVersion, OG, "A", kSparseVersion), baseline},
      {"target", config(OG, "A", kSparseVersion, OG, "A", kSparseVersion), ""},
      {"none", config(KB, "pg", "", OB, "MySQL", ""), ""},
  };
  for (const auto& c : cases) {
    auto status = checkOpenGaussSparsePlan(table(c.side), c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(status) << c.side << ": " << (status ? "" : status.error().message());
    } else {
      // Must stop the test here, since error() on the next line is only meaningful for a failed
      // status.
      ASSERT_FALSE(status) << c.side;
      EXPECT_EQ(status.error().message(), c.want) << c.side;
    }
  }
}

TEST(OpenGaussSparse, Baseline) {
  // Guards the literal itself; the shortened version in PlanCheck relies on this length to drop
  // exactly one character.
  EXPECT_EQ(kSparseVersion.size(), 99u);
  EXPECT_TRUE(domain::OpenGaussSparseBaseline("openGauss", "A", kSparseVersion));
  EXPECT_FALSE(domain::OpenGaussSparseBaseline("openGauss", "a", kSparseVersion));
  EXPECT_FALSE(domain::OpenGaussSparseBaseline("KingbaseES", "A", kSparseVersion));
  EXPECT_FALSE(domain::OpenGaussSparseBaseline("openGauss", "A", std::string(kSparseVersion) + " "));
  std::string oneBlank(kSparseVersion);
  // Skips past "mr" and removes one of the two blanks, leaving text that looks the same at a
  // glance.
  oneBlank.erase(oneBlank.find("mr  ") + 2, 1);
  EXPECT_FALSE(domain::OpenGaussSparseBaseline("openGauss", "A", oneBlank));
}

// ---------------------------------------------------------------------------
// The native types PostgreSQL 15 shares, written and read back under the openGauss label.

TEST(OpenGaussNative, RoundTripOnPostgreSQL) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  std::string error;
  auto server = testing::OpenRoundTripServer(Engine::openGauss, "PG", error);
  ASSERT_NE(server, nullptr) << error;
  // repeat('n', 63) and the 63-letter wire value sit exactly at the name limit, so they must come
  // back whole. The empty name and the empty int2vector are covered here because checkNative can't
  // express them.
  const testing::roundTripCase cases[] = {
      {"name", {"'abc'", "repeat('n', 63)", "'汉字'", "''"}, {T(std::string(63, 'w'))}},
      {"int2vector", {"'1 2 3'::int2vector", "''::int2vector"}},
  };
  for (const auto& c : cases) {
    auto outcome = testing::RunRoundTrip(*server, "og_native_" + c.type, c);
    // The kind has to be nativeText, otherwise the values would have travelled by another route
    // and the test would say nothing about the native one.
    EXPECT_EQ(outcome.field.kind, fieldKind::nativeText) << c.type;
    for (const auto& f : outcome.failures) ADD_FAILURE() << f;
    // Stops before values[0] is read from an empty list.
    ASSERT_FALSE(outcome.values.empty());
    EXPECT_TRUE(outcome.values[0].key.starts_with("raw:")) << outcome.values[0].key;
  }
  // A name the server would truncate is refused before it is written.
  EXPECT_FALSE(valueFor(T(std::string(64, 'n')), F("name", OG)).ok);
}

}  // namespace
}  // namespace zarn::transfer
