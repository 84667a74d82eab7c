// Array texts of the PG family: the reader's shape and quoting rules, element
// conversion, and conversion between two array fields.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/wire_value.h"
#include "transfer/engine_text.h"
#include "transfer/types/pg_array.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;
constexpr Engine OB = Engine::OceanBase, KB = Engine::KingbaseES, OG = Engine::openGauss;

// Source and target fields alike come from this call, so the type parameters in a declaration take
// effect: varchar(2)[] refuses the element abc.
fieldType F(std::string_view declaration, Engine engine) { return classifyTarget(declaration, engine, ""); }

// One table row. The last two members default to empty, so a row that stops after an empty key
// expects a refusal. An empty key can carry that meaning because an accepted array has a key even
// without elements: {} gives array:1:0;{}.
struct Case {
  std::string_view declaration;
  Engine engine;
  std::string text;
  std::string key = {};    // empty: refused
  std::string bound = {};  // the rewritten text; checked when not empty
};

// Runs each row through classification and then valueFor. The function has to return void, because
// a failed ASSERT returns from it; such a failure ends the rest of this table, while a failed
// EXPECT lets the next row run.
void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto field = F(c.declaration, c.engine);
    // Comes before the value checks because a declaration that is not recognised as an array could
    // also end in a refusal, and a refusal row would then pass for the wrong reason.
    ASSERT_EQ(field.kind, fieldKind::array) << c.declaration << " on " << c.engine;
    auto r = valueFor(WireValue::Text(c.text), field);
    std::string what = std::string(c.declaration) + " on " + std::string(domain::engineName(c.engine)) + ", value " + c.text;
    if (c.key.empty()) {
      EXPECT_FALSE(r.ok) << what << " gave " << r.key;
      continue;
    }
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.key, c.key) << what;
    // The bound value is a variant, and an array has to be held there as a string. This is checked
    // even for rows that leave the rewritten text out.
    const auto* bound = std::get_if<std::string>(&r.bound);
    ASSERT_NE(bound, nullptr) << what;
    if (!c.bound.empty()) {
      EXPECT_EQ(*bound, c.bound) << what;
    }
  }
}

// The key lists start:length for each dimension, then the nested elements. [0:1]={a,b} has length
// 1-0+1=2 and so gives array:0:2, while an undecorated dimension starts at 1. The key takes the
// numbers and the rewritten text takes the decoration as written: [+01:002] becomes 1:2 in the key
// but stays [+01:002] in the text.
TEST(PGArray, ShapesAndBounds) {
  // Declared bounds must agree with the braces in length and in depth: [1:3] over two elements and
  // [1:1] over {{7}} are both refused. Bounds must fit 32 bits, and six dimensions pass where
  // seven do not, however many bracket pairs the declaration has. An empty array is accepted only
  // as a plain {}, so {{}} and [1:1]={} are refused.
  Check({
      {"integer[]", KB, "{1,2,NULL}", R"(array:1:3;{"n:1e0","n:2e0",NULL})", R"({"1","2",NULL})"},
      {"text[]", OG, "[0:1]={a,b}", R"(array:0:2;{"s:a","s:b"})", R"([0:1]={"a","b"})"},
      {"integer[]", KB, "{}", "array:1:0;{}", "{}"},
      {"integer[][]", KB, "{{1,2},{3,4}}", R"(array:1:2;1:2;{{"n:1e0","n:2e0"},{"n:3e0","n:4e0"}})",
       R"({{"1","2"},{"3","4"}})"},
      {"integer[]", KB, "{{}}", ""},
      {"integer[]", KB, "{{1},{2,3}}", ""},
      {"integer[]", KB, "{{1,2},{{3}}}", ""},
      {"integer[]", KB, "{{1},2}", ""},
      {"integer[]", KB, "{1,{2}}", ""},
      {"integer[]", OG, "[2:3]={7,8}", R"(array:2:2;{"n:7e0","n:8e0"})", R"([2:3]={"7","8"})"},
      {"integer[]", OG, "[-3:-2]={7,8}", R"(array:-3:2;{"n:7e0","n:8e0"})", R"([-3:-2]={"7","8"})"},
      // Signs and leading zeros are kept in the rewritten decoration.
      {"integer[]", OG, "[+01:002]={7,8}", R"(array:1:2;{"n:7e0","n:8e0"})", R"([+01:002]={"7","8"})"},
      {"integer[]", OG, "[1:2][0:0]={{7},{8}}", R"(array:1:2;0:1;{{"n:7e0"},{"n:8e0"}})"},
      {"integer[]", OG, "[1:3]={7,8}", ""},
      {"integer[]", OG, "[1:2][1:1]={7,8}", ""},
      {"integer[]", OG, "[1:1]={{7}}", ""},
      {"integer[]", OG, "[1:2]{7,8}", ""},
      {"integer[]", OG, "[2:1]={7}", ""},
      {"integer[]", OG, "[1:1]={}", ""},
      {"integer[]", OG, "[ 1:2]={7,8}", ""},
      {"integer[]", OG, "[1:2 ]={7,8}", ""},
      {"integer[]", OG, "[1-2]={7,8}", ""},
      {"integer[]", OG, "[2147483647:2147483647]={7}", R"(array:2147483647:1;{"n:7e0"})"},
      {"integer[]", OG, "[-2147483648:-2147483648]={7}", R"(array:-2147483648:1;{"n:7e0"})"},
      {"integer[]", OG, "[2147483648:2147483648]={7}", ""},
      {"integer[]", OG, "[1:1][1:1][1:1][1:1][1:1][1:1]={{{{{{7}}}}}}",
       R"(array:1:1;1:1;1:1;1:1;1:1;1:1;{{{{{{"n:7e0"}}}}}})"},
      {"integer[]", OG, "[1:1][1:1][1:1][1:1][1:1][1:1][1:1]={{{{{{{7}}}}}}}", ""},
      {"integer[]", OG, "{{{{{{7}}}}}}", R"(array:1:1;1:1;1:1;1:1;1:1;1:1;{{{{{{"n:7e0"}}}}}})"},
      {"integer[]", OG, "{{{{{{{7}}}}}}}", ""},
      // Anything but exactly one array text.
      {"integer[]", KB, "", ""},
      {"integer[]", KB, "{1}x", ""},
      {"integer[]", KB, "{1", ""},
      {"integer[]", KB, "{1,", ""},
      {"integer[]", KB, " {1}", ""},
      {"integer[]", KB, "{1}{2}", ""},
      {"integer[]", KB, "1", ""},
  });
}

// A null is the bare word NULL in any letter case. Quotes or a single backslash anywhere in the
// word turn it into text, so {N\ULL} is the four-letter string. An empty element needs quotes,
// which is why {a,,b} is refused and {"",a} is not.
TEST(PGArray, ElementsQuotingAndNulls) {
  // The key holds a normalised element behind a type prefix, and the bound text may keep the
  // original spelling: {1.0} has the key n:1e0 but is bound as "1.0". Instants are moved to UTC in
  // both, so 08:00:00+08 becomes 00:00:00Z, and an instant without an offset is refused. The
  // char(3) element "ab " loses its trailing blank in the key.
  Check({
      {"text[]", KB, R"({"NULL"})", R"(array:1:1;{"s:NULL"})", R"({"NULL"})"},
      {"text[]", KB, "{null,NuLl}", "array:1:2;{NULL,NULL}", "{NULL,NULL}"},
      {"text[]", KB, R"({\NULL})", R"(array:1:1;{"s:NULL"})", R"({"NULL"})"},
      {"text[]", KB, R"({N\ULL})", R"(array:1:1;{"s:NULL"})"},
      {"text[]", KB, "{NULLS}", R"(array:1:1;{"s:NULLS"})"},
      {"text[]", KB, "{a,,b}", ""},
      {"text[]", KB, "{a,}", ""},
      {"text[]", KB, "{,a}", ""},
      {"text[]", KB, R"({"",a})", R"(array:1:2;{"s:","s:a"})", R"({"","a"})"},
      // Blanks belong to unquoted elements; delimiters and braces to quoted ones.
      {"text[]", KB, "{a b, c}", R"(array:1:2;{"s:a b","s: c"})", R"({"a b"," c"})"},
      {"text[]", KB, R"({"a,b}{"})", R"(array:1:1;{"s:a,b}{"})", R"({"a,b}{"})"},
      // Escapes are resolved, then written again for the key and the text.
      {"text[]", KB, R"({"q\"x","b\\s"})", R"(array:1:2;{"s:q\"x","s:b\\s"})", R"({"q\"x","b\\s"})"},
      {"text[]", KB, R"({a\,b})", R"(array:1:1;{"s:a,b"})", R"({"a,b"})"},
      {"text[]", KB, "{\"tab\there\"}", R"(array:1:1;{"s:tab\there"})", "{\"tab\there\"}"},
      {"text[]", KB, R"({a"b})", ""},
      {"text[]", KB, "{a{b}", ""},
      {"text[]", KB, R"({"a"b})", ""},
      {"text[]", KB, R"({"a)", ""},
      {"text[]", KB, R"({"a\)", ""},
      {"text[]", KB, R"({a\)", ""},
      // An integer element keeps its text, under its key.
      {"integer[]", OG, "{1.0}", R"(array:1:1;{"n:1e0"})", R"({"1.0"})"},
      {"integer[]", OG, "{1.5}", ""},
      {"smallint[]", OG, "{32768}", ""},
      {"varchar(2)[]", OG, "{ab,abc}", ""},
      {"char(3)[]", KB, R"({"ab ",abc})", R"(array:1:2;{"s:ab","s:abc"})"},
      {"boolean[]", KB, "{t,f}", R"(array:1:2;{"b:true","b:false"})", R"({"t","f"})"},
      {"uuid[]", KB, "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}",
       R"(array:1:1;{"u:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"})"},
      {"double precision[]", OG, "{1000000,0.1}", R"(array:1:2;{"f:1e+06","f:0.1"})"},
      // BOX elements hold commas: the delimiter is ";" in the texts, "," in the key.
      {"box[]", KB, "{(1,1),(0,0);(2,2),(1,1)}", R"~(array:1:2;{"raw:(1,1),(0,0)","raw:(2,2),(1,1)"})~",
       R"~({"(1,1),(0,0)";"(2,2),(1,1)"})~"},
      {"box[][]", KB, "{{(1,1),(0,0)};{(2,2),(1,1)}}",
       R"~(array:1:2;1:1;{{"raw:(1,1),(0,0)"},{"raw:(2,2),(1,1)"}})~"},
      {"point[]", KB, R"~({"(1,2)","(3,4)"})~", R"~(array:1:2;{"raw:(1,2)","raw:(3,4)"})~"},
      // Plain JSON elements are their own keys; JSONB elements are canonical.
      {"json[]", OG, R"({"{\"b\":1, \"a\":2}"})", R"(array:1:1;{"{\"b\":1, \"a\":2}"})",
       R"({"{\"b\":1, \"a\":2}"})"},
      {"jsonb[]", OG, R"({"{\"b\": 1, \"a\": 2}"})", R"(array:1:1;{"j:{\"a\":2,\"b\":1}"})"},
      {"timestamp with time zone[]", KB, R"({"2020-01-01 08:00:00+08","1970-01-01 00:00:00.5+00"})",
       R"(array:1:2;{"ts:2020-01-01T00:00:00Z","ts:1970-01-01T00:00:00.5Z"})",
       R"({"2020-01-01T00:00:00Z","1970-01-01T00:00:00.5Z"})"},
      {"timestamp with time zone[]", OG, R"({"2020-01-01 08:00:00"})", ""},
      {"timestamp with time zone[]", OG, R"({"x"})", ""},
      {"numrange[]", OG, R"~({"[1.50,2)",empty})~", R"~(array:1:2;{"range:[1.5,2)","range:empty"})~",
       R"~({"[1.5,2)","empty"})~"},
      {"numrange[]", OG, R"({"[a,b]"})", ""},
      {"tstzrange[]", KB, R"~({"[\"2020-01-01 08:00:00+08\",)"})~",
       R"~(array:1:1;{"range:[\"2020-01-01T00:00:00Z\",)"})~", R"~({"[\"2020-01-01T00:00:00Z\",)"})~"},
  });
}

// Keys carry the bytes in base64, so one value has one key in whichever notation it was written.
// The bound text uses the notation of the column type: \x with lower-case digits for bytea, bare
// upper-case digits for raw, and 0x with upper-case digits for binary and varbinary.
TEST(PGArray, Binaries) {
  Check({
      // After the array escapes: \x41 and the escape form \101 are the byte 0x41.
      {"bytea[]", KB, R"({"\\x41"})", R"(array:1:1;{"x:QQ=="})", R"({"\\x41"})"},
      {"bytea[]", KB, R"({"\\X41"})", ""},
      {"bytea[]", KB, R"({"\\101"})", R"(array:1:1;{"x:QQ=="})", R"({"\\x41"})"},
      {"bytea[]", KB, R"({"\\400"})", ""},
      {"bytea[]", KB, R"({"\\377a\\\\"})", R"(array:1:1;{"x:/2Fc"})", R"({"\\xff615c"})"},
      {"bytea[]", KB, R"({"\\x4"})", ""},
      {"bytea[]", KB, R"({"\\12"})", ""},
      {"bytea[]", KB, R"({"\\9"})", ""},
      {"bytea[]", KB, R"({"\\x",ab})", R"(array:1:2;{"x:","x:YWI="})", R"({"\\x","\\x6162"})"},
      {"bytea[]", KB, R"({"\\x0A0b"})", R"(array:1:1;{"x:Cgs="})", R"({"\\x0a0b"})"},
      {"raw[]", OG, "{0aFF,NULL}", R"(array:1:2;{"x:Cv8=",NULL})", R"({"0AFF",NULL})"},
      {"raw[]", OG, R"({"\\x0a"})", ""},
      {"raw[]", OG, "{0a0}", ""},
      {"binary(2)[]", KB, "{0x0aff}", R"(array:1:1;{"x:Cv8="})", R"({"0x0AFF"})"},
      {"binary(2)[]", KB, "{0x0a}", ""},  // BINARY is fixed
      {"varbinary(2)[]", KB, "{0x0a}", R"(array:1:1;{"x:Cg=="})", R"({"0x0A"})"},
      {"varbinary(2)[]", KB, "{0x0a0b0c}", ""},
  });
}

// These element types accept an array's shape but no element content. An empty array or one made
// of nulls passes, and a single x is refused, so the nulls can still be carried over.
TEST(PGArray, EngineNativeElementsOnlyNull) {
  Check({
      {"pg_catalog.associative_array[]", KB, "{}", "array:1:0;{}", "{}"},
      {"pg_catalog.associative_array[]", KB, "{NULL}", ""},
      {"pg_catalog.varray[]", KB, "{NULL,NULL}", "array:1:2;{NULL,NULL}"},
      {"pg_catalog.varray[]", KB, "{x}", ""},
      {"\"tdigestdata\"[]", OG, "{NULL,NULL}", "array:1:2;{NULL,NULL}", "{NULL,NULL}"},
      {"\"tdigestdata\"[]", OG, "{x}", ""},
      {"gtsvector[]", OG, "{x}", ""},
      {"gtsvector[]", OG, "{NULL}", "array:1:1;{NULL}"},
      {"byteawithoutordercol[]", KB, "{NULL}", "array:1:1;{NULL}"},
      {"byteawithoutordercol[]", OG, "{x}", ""},
  });
}

// Reads the text by the rules of the source field and writes it by those of the target. The raw
// text 0AFF becomes the bytes 0a ff and leaves as \x0aff for bytea, under the same key x:Cv8= in
// each notation. Limits of the target apply as well.
TEST(PGArray, BetweenTwoFields) {
  // A row names two fields, which the shared Case cannot do. As there, an empty key means that the
  // conversion is refused.
  struct Conversion {
    std::string_view source;
    Engine sourceEngine;
    std::string_view target;
    Engine targetEngine;
    std::string text, key = {}, out = {};
  } cases[] = {
      {"integer[]", KB, "bigint[]", OG, "{1,NULL}", R"(array:1:2;{"n:1e0",NULL})", R"({"1",NULL})"},
      {"bytea[]", OG, "raw[]", OG, R"({"\\x0aff"})", R"(array:1:1;{"x:Cv8="})", R"({"0AFF"})"},
      {"raw[]", OG, "bytea[]", KB, "{0AFF}", R"(array:1:1;{"x:Cv8="})", R"({"\\x0aff"})"},
      {"bytea[]", KB, "varbinary(4)[]", KB, R"({"\\x0aff"})", R"(array:1:1;{"x:Cv8="})", R"({"0x0AFF"})"},
      {"binary(2)[]", KB, "bytea[]", OG, "{0x0AFF}", R"(array:1:1;{"x:Cv8="})", R"({"\\x0aff"})"},
      {"bytea[]", KB, "varbinary(1)[]", KB, R"({"\\x0aff"})"},  // two bytes do not fit the target
      // openGauss LINE elements have no KingbaseES counterpart: only nulls pass.
      {"line[]", OG, "line[]", KB, "{NULL}", "array:1:1;{NULL}", "{NULL}"},
      {"line[]", OG, "line[]", KB, R"({"{1,2,3}"})"},
      {"line[]", KB, "line[]", OG, R"({"{1,2,3}"})", R"(array:1:1;{"raw:{1,2,3}"})",
       R"({"{1,2,3}"})"},
      {"\"tdigestdata\"[]", OG, "\"tdigestdata\"[]", KB, R"({x})"},  // no null-element type on KingbaseES
      {"integer[]", OB, "integer[]", KB, "{1}"},
      {"pg_catalog.associative_array[]", KB, "text[]", OG, "{a}"},
      {"sys.bit[]", KB, "integer[]", OG, "{1}"},
  };
  for (const auto& c : cases) {
    auto s = F(c.source, c.sourceEngine), t = F(c.target, c.targetEngine);
    // Called directly, because valueFor takes a single field. The outcome has a plain text member
    // in place of the bound variant. Field kinds are not asserted before this call, so a refusal
    // row passes whether the fields or the value caused the refusal.
    auto r = pgArrayValueFor(c.text, s, t);
    std::string what = std::string(c.source) + " on " + std::string(domain::engineName(c.sourceEngine)) + " to " + std::string(c.target) +
                       " on " + std::string(domain::engineName(c.targetEngine)) + ", value " + c.text;
    if (c.key.empty()) {
      EXPECT_FALSE(r.ok) << what << " gave " << r.key;
      continue;
    }
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.key, c.key) << what;
    EXPECT_EQ(r.text, c.out) << what;
  }
}

// Covers the decoder alone, on text whose array escapes are already gone: the literal "\\x41" here
// is the four characters \x41.
TEST(PGArray, ByteaElementForms) {
  struct {
    std::string text;
    // No value means a malformed text, which differs from zero bytes: \x decodes to an empty
    // string, while a lone backslash gives nothing. The expected bytes of a\000b are built with an
    // explicit length of 3, since a string made from the bare literal would end at the zero byte.
    std::optional<std::string> bytes;
  } cases[] = {
      {"\\x", std::string()},  {"\\x41", "A"},         {"\\x4a4B", "JK"},     {"\\101", "A"},
      {"\\\\", "\\"},         {"a\\000b", std::string("a\0b", 3)}, {"\\377", "\xff"},    {"\\400", std::nullopt},
      {"\\", std::nullopt},    {"\\1", std::nullopt},   {"\\18", std::nullopt}, {"\\xg0", std::nullopt},
      {"plain", "plain"},
  };
  // Comparing the optionals checks both that decoding succeeded or failed as expected and which
  // bytes came out.
  for (const auto& c : cases) EXPECT_EQ(pgArrayBytea(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace zarn::transfer
