// Repeated member names in JSON texts.

#include <gtest/gtest.h>

#include <string>

#include "transfer/types/pg_json.h"

namespace zarn::transfer {
namespace {

TEST(DuplicateJSONMember, Cases) {
  struct Case {
    std::string text;
    bool repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"( {"a":1, "b":{"c":1}, "a":null} )", true},
      {R"({"a":{"x":1},"b":{"x":2}})", false},  // the same name in two objects
      {R"({"x":{"a":1},"a":{"x":2}})", false},
      {R"([{"a":1},{"a":2}])", false},
      {R"([1,{"k":[{"a":1,"a":1}]}])", true},  // inside an array element object
      {R"({"a":[{"b":1}],"b":{"c":{"d":1,"d":2}}})", true},
      {R"({"\u0061":1,"a":2})", true},  // compared after unescaping
      {R"({"a\"":1,"a\\":2})", false},
      {R"({"":1,"":2})", true},
      {R"({"A":1,"a":2})", false},
      {R"({"a":1,"b":2})", false},
      {R"({})", false},
      {R"("a")", false},
      {R"(1e400)", false},
      // Not exactly one JSON value.
      {R"({"a":1,"a":2} x)", false},
      {R"({"a":1,"a":2}{})", false},
      {R"({"a":1,"a":2} {"b":1})", false},
      {R"({"a":1,"a":})", false},
      {R"({"a":1,"a":2)", false},
      {R"(}{"a":1,"a":2})", false},
      {R"({"a":1,"a":2,})", false},
      {R"({a:1,a:2})", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(duplicateJSONMember(c.text), c.repeated) << c.text;
}

TEST(DuplicateJSONMember, DeepNestingIsNotRecursedInto) {
  // At the reader's depth limit the repeat is still found, without deep recursion.
  std::string inner = R"({"a":1,"a":2})";
  std::string deep = std::string(9999, '[') + inner + std::string(9999, ']');
  EXPECT_TRUE(duplicateJSONMember(deep));
  // A text the reader refuses as too deep is no JSON value.
  std::string deeper = std::string(200000, '[') + inner + std::string(200000, ']');
  EXPECT_FALSE(duplicateJSONMember(deeper));
}

}  // namespace
}  // namespace zarn::transfer
