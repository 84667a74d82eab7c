// The single-byte "char" type of the PG family.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "domain/wire_value.h"
#include "transfer/engine_text.h"
#include "transfer/types/pg_native_char.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;

// A text stands for the character it holds and a number stands for the code itself, so Text("5")
// gives 53 while Int(5) gives 5. An empty text is code 0, the same as a single zero byte.
TEST(PGCatalogCharValue, Codes) {
  struct Case {
    WireValue value;
    std::optional<int64_t> code;
  };
  // Numbers cover the signed byte range, -128 to 127. Texts reach only 0 to 127, because a lone
  // byte from 0x80 up is refused although its signed code would fit. Number("1.0") is refused for
  // its spelling, while the whole Float64 value 65 passes.
  const Case cases[] = {
      {WireValue::Text(""), 0},
      {WireValue::Text("A"), 65},
      {WireValue::Text("5"), 53},  // the character five
      {WireValue::Text(std::string(1, '\0')), 0},
      {WireValue::Text("\x7f"), 127},
      {WireValue::Int(5), 5},  // the code five
      {WireValue::Int(-128), -128},
      {WireValue::Int(127), 127},
      {WireValue::Int(128), std::nullopt},
      {WireValue::Int(-129), std::nullopt},
      {WireValue::Number("-128"), -128},
      {WireValue::Number("128"), std::nullopt},
      {WireValue::Number("1.0"), std::nullopt},
      {WireValue::Float64(65), 65},
      {WireValue::Text("AB"), std::nullopt},
      {WireValue::Text("\xc3\xa9"), std::nullopt},  // one character, two bytes
      {WireValue::Text("\x80"), std::nullopt},
      {WireValue::Text("\xff"), std::nullopt},
      {WireValue::Bool(true), std::nullopt},
  };
  for (Engine engine : {Engine::KingbaseES, Engine::openGauss}) {
    for (auto declaration : {"\"char\"", "pg_catalog.\"char\""}) {
      const fieldType field = classify(declaration, engine);
      // Checked before the values, so that a refusal below means the value was rejected and not
      // that the type failed to classify.
      ASSERT_EQ(field.kind, fieldKind::pgChar) << declaration;
      for (const auto& c : cases) {
        auto r = valueFor(c.value, field);
        if (!c.code) {
          EXPECT_FALSE(r.ok) << declaration << " gave " << r.key;
          continue;
        }
        ASSERT_TRUE(r.ok) << declaration << " code " << *c.code;
        EXPECT_EQ(r.key, "char:" + std::to_string(*c.code));
        // The bound argument carries the numeric code in a type of its own, which keeps code 53
        // distinct from the text "5".
        ASSERT_TRUE(std::holds_alternative<pgCharArgument>(r.bound));
        EXPECT_EQ(std::get<pgCharArgument>(r.bound).code, *c.code);
      }
    }
  }
}

// The prefixed form lists codes and the plain form lists characters. Both end in the same key, so
// an array compares equal whichever way it was spelled.
TEST(PGCatalogCharArrayValue, BothFormsKeyByCode) {
  struct Case {
    std::string text;
    std::string key;  // empty: refused
    // Left empty where a row does not pin the bound text. The loop then checks only the key and
    // the type of the argument.
    std::string bound = {};
  };
  const std::string ab = R"(array:1:2;{"n:97e0","n:98e0"})";
  // Lower bounds survive, so "[0:1]={a,b}" keys as array:0:2 and not array:1:2. Nested arrays list
  // one bound and length pair per dimension, and ragged ones are refused. Code 0 is keyed "n:0"
  // without an exponent, and NULL stays unquoted to differ from a text.
  const Case cases[] = {
      {"pg-char-array:{97,98}", ab, R"({"97","98"})"},
      {"{a,b}", ab, R"({"97","98"})"},
      {R"({"a","b"})", ab},
      {"pg-char-array:{200}", ""},
      {"pg-char-array:{-128,127,0}", R"(array:1:3;{"n:-128e0","n:127e0","n:0"})", R"({"-128","127","0"})"},
      {"pg-char-array:{-129}", ""},
      {"pg-char-array:{a}", ""},  // the code form holds numbers only
      {"pg-char-array:{}", "array:1:0;{}", "{}"},
      {"{}", "array:1:0;{}", "{}"},
      {"{NULL,a}", R"(array:1:2;{NULL,"n:97e0"})", R"({NULL,"97"})"},
      {R"({"",5})", R"(array:1:2;{"n:0","n:53e0"})", R"({"0","53"})"},
      {R"({"\\","\""})", R"(array:1:2;{"n:92e0","n:34e0"})"},
      {"{ab}", ""},
      {"{\xc3\xa9}", ""},
      {"[0:1]={a,b}", R"(array:0:2;{"n:97e0","n:98e0"})", R"([0:1]={"97","98"})"},
      {"pg-char-array:{{65},{66}}", R"(array:1:2;1:1;{{"n:65e0"},{"n:66e0"}})"},
      {"{{a},{b,c}}", ""},
      {"pg-char-array:", ""},
      {"pg-char-array:97", ""},
      {"a", ""},
  };
  for (Engine engine : {Engine::KingbaseES, Engine::openGauss}) {
    const fieldType field = classify("\"char\"[]", engine);
    ASSERT_EQ(field.kind, fieldKind::pgCharArray);
    for (const auto& c : cases) {
      auto r = valueFor(WireValue::Text(c.text), field);
      if (c.key.empty()) {
        EXPECT_FALSE(r.ok) << c.text << " gave " << r.key;
        continue;
      }
      ASSERT_TRUE(r.ok) << c.text << " on " << engine;
      EXPECT_EQ(r.key, c.key) << c.text;
      ASSERT_TRUE(std::holds_alternative<pgCharArrayArgument>(r.bound)) << c.text;
      if (!c.bound.empty()) {
        EXPECT_EQ(std::get<pgCharArrayArgument>(r.bound).text, c.bound) << c.text;
      }
    }
  }
  // Only array texts: a number is no array.
  EXPECT_FALSE(valueFor(WireValue::Int(5), classify("\"char\"[]", Engine::KingbaseES)).ok);
}

}  // namespace
}  // namespace zarn::transfer
