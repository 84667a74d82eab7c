// The reader's fast paths: strings scanned many bytes at a time, containers built
// in place with a capacity guessed from their neighbours.
#include <gtest/gtest.h>

#include "base/json.h"

namespace zarn::json {
namespace {

// Every special byte at every offset around the scanner's block edges, with
// the string placed at every alignment and also at the very end of the text.
TEST(JsonReaderScan, SpecialBytesAtEveryOffset) {
  struct Piece {
    std::string raw;      // as written inside the quotes
    std::string decoded;  // the value it gives
  };
  const Piece pieces[] = {
      {"", ""},
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\u003c", "<"},
      {"\\ud83d\\ude00", "😀"},
      {"\\ud83d", "\xEF\xBF\xBD"},
      {"é", "é"},
      {"中", "中"},
      {"\xff", "\xEF\xBF\xBD"},
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& piece : pieces) {
    for (size_t before = 0; before < 36; ++before) {
      for (size_t after : {size_t(0), size_t(1), size_t(7), size_t(15), size_t(16), size_t(17), size_t(33)}) {
        std::string body = std::string(before, 'a') + piece.raw + std::string(after, 'b');
        std::string want = std::string(before, 'a') + piece.decoded + std::string(after, 'b');
        for (size_t pad = 0; pad < 17; pad += 4) {
          std::string text = "[" + std::string(pad, ' ') + "\"" + body + "\"," + "\"" + body + "\"]";
          auto v = Parse(text);
          ASSERT_TRUE(v) << text;
          ASSERT_EQ(v->as_array().size(), 2u);
          EXPECT_EQ(v->as_array()[0].as_string(), want) << text;
          EXPECT_EQ(v->as_array()[1].as_string(), want) << text;
        }
        auto key = Parse("{\"" + body + "\":\"" + body + "\"}");
        ASSERT_TRUE(key) << body;
        EXPECT_EQ(key->as_object()[0].first, want);
        EXPECT_EQ(key->as_object()[0].second.as_string(), want);
        auto last = Parse("\"" + body + "\"");
        ASSERT_TRUE(last) << body;
        EXPECT_EQ(last->as_string(), want);
      }
    }
  }
}

TEST(JsonReaderScan, BrokenStringsAreRefusedWhereTheyBreak) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"\"abc", "JSON 格式错误: 字符串没有结束 (位置 4)"},
      {"\"" + std::string(40, 'x'), "JSON 格式错误: 字符串没有结束 (位置 41)"},
      {"\"" + std::string(20, 'x') + "\\", "JSON 格式错误: 字符串没有结束 (位置 21)"},
      {"\"" + std::string(20, 'x') + "\\n" + std::string(20, 'y'), "JSON 格式错误: 字符串没有结束 (位置 43)"},
      {"\"" + std::string(20, 'x') + "\n\"", "JSON 格式错误: 字符串中有控制字符 (位置 21)"},
      {"\"" + std::string(17, 'x') + "\\ny\x01\"", "JSON 格式错误: 字符串中有控制字符 (位置 21)"},
      {"\"ab\x1f\"", "JSON 格式错误: 字符串中有控制字符 (位置 3)"},
      {"\"" + std::string(30, 'x') + "\\q\"", "JSON 格式错误: 无效的转义字符 (位置 32)"},
      {"\"\\u12\"", "JSON 格式错误: 无效的 \\u 转义 (位置 3)"},
      {"{\"a\" 1}", "JSON 格式错误: 缺少冒号 (位置 5)"},
      {"{\"a\":1,}", "JSON 格式错误: 缺少成员名 (位置 7)"},
      {"[1,2", "JSON 格式错误: 内容不完整 (位置 4)"},
      {"[1 2]", "JSON 格式错误: 缺少逗号或右方括号 (位置 3)"},
      {"{\"a\":1 \"b\"}", "JSON 格式错误: 缺少逗号或右花括号 (位置 7)"},
      {"[-]", "JSON 格式错误: 无效的数字 (位置 2)"},
      {"[01]", "JSON 格式错误: 无效的数字 (位置 2)"},
      {"[1.]", "JSON 格式错误: 无效的数字 (位置 3)"},
      {"[1e+]", "JSON 格式错误: 无效的数字 (位置 4)"},
      {"[tru]", "JSON 格式错误: 无效的值 (位置 1)"},
      {"nul", "JSON 格式错误: 无效的值 (位置 0)"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Containers of very different sizes side by side at one depth come back whole
// and in order, whatever capacity the previous one suggested.
TEST(JsonReaderBuild, NeighboursOfDifferentSizes) {
  auto object = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
  };
  auto array = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    return s + "]";
  };
  std::string text = "[";
  int sizes[] = {20, 1, 0, 300, 2, 20, 0, 5, 1000, 1};
  for (int i = 0; i < 10; ++i) {
    if (i) text += ",";
    text += "[" + object(sizes[i]) + "," + array(sizes[9 - i]) + ",{\"x\":" + object(sizes[i] / 2) + "}]";
  }
  text += "]";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v), text);
  const auto& rows = v->as_array();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[3].as_array()[0].as_object().size(), 300u);
  EXPECT_EQ(rows[3].as_array()[0].Find("k299")->AsInt64(), 299);
  EXPECT_EQ(rows[8].as_array()[1].as_array().size(), 1u);

  // A parsed value is an ordinary value: copies live on their own.
  Value copy = rows[0];
  v = Value();
  EXPECT_EQ(Write(copy), "[" + object(20) + "," + array(1) + ",{\"x\":" + object(10) + "}]");
}

// Long strings and numbers share the document's text arena: it must outlive every
// value that views it, however the read ends and in whatever order they go.
TEST(JsonReaderBuild, ArenaTextsOutliveTheReadHoweverItEnds) {
  const std::string text = "\"" + std::string(40, 't') + "\"";
  const std::string number = "12345678901234567890.123456789";
  const std::string failing[] = {
      "[" + text + "," + number + "] x",
      "[" + text + "," + number,
      "{\"a\":" + text + ",\"b\":" + number + ",",
      "[" + text + ",\"" + std::string(30, 'e') + "\\q\"]",
      text + " " + text,
  };
  for (const auto& f : failing) EXPECT_FALSE(Parse(f)) << f;

  auto v = Parse("[" + text + "," + number + ",{\"k\":" + text + "}]");
  ASSERT_TRUE(v);
  Value first = std::move(v->as_array()[0]);
  Value inner = std::move(v->as_array()[2]);
  v = Value();
  EXPECT_EQ(std::as_const(first).as_string(), std::string(40, 't'));
  inner.as_object()[0].second.as_string() += "!";
  EXPECT_EQ(inner.Find("k")->as_string(), std::string(40, 't') + "!");
}

}  // namespace
}  // namespace zarn::json
