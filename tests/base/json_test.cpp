#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarn::json {
namespace {

TEST(JsonWriter, EscapesAsTheStandardTextSays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"中文 ✓", "\"中文 ✓\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(Value(c.in)), c.out) << c.in;
}

// Long texts are scanned many bytes at a time: every escape must be found at every
// offset of a block, at both ends, side by side, and after long plain runs.
TEST(JsonWriter, QuotesLongTextsAtEveryOffset) {
  struct Special {
    std::string in;
    std::string out;
  };
  const Special specials[] = {
      {"\"", "\\\""},          {"\\", "\\\\"},        {"<", "\\u003c"},      {">", "\\u003e"},
      {"&", "\\u0026"},        {"\n", "\\n"},         {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},     {"\xff", "\\ufffd"},   {"\xe2\x80\xa8", "\\u2028"},
      {"中", "中"},            {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},     {" ", " "},
  };
  for (size_t len : {15u, 16u, 17u, 33u, 70u}) {
    for (const auto& sp : specials) {
      for (size_t at = 0; at < len; ++at) {
        const std::string before(at, 'a'), after(len - at, 'b');
        std::string out = "x";
        AppendQuoted(out, before + sp.in + after);
        EXPECT_EQ(out, "x\"" + before + sp.out + after + "\"") << len << " " << at << " " << sp.out;
        // Two side by side, and one at each end.
        out.clear();
        AppendQuoted(out, sp.in + before + sp.in + sp.in + after + sp.in);
        EXPECT_EQ(out, "\"" + sp.out + before + sp.out + sp.out + after + sp.out + "\"") << len << " " << at;
      }
    }
  }
  // A lead byte cut off at the end, and a text of nothing but escapes.
  std::string out;
  AppendQuoted(out, std::string(20, 'z') + "\xe4\xb8");
  EXPECT_EQ(out, "\"" + std::string(20, 'z') + "\\ufffd\\ufffd\"");
  out.clear();
  AppendQuoted(out, std::string(40, '"'));
  std::string want = "\"";
  for (int i = 0; i < 40; ++i) want += "\\\"";
  EXPECT_EQ(out, want + "\"");
}

// Texts written straight into room of their own (rows written in one go) come out as
// AppendQuoted gives them, with every escape at every offset of a block.
TEST(JsonWriter, PutQuotedMatchesAppendQuoted) {
  const std::string specials[] = {"\"", "\\", "<", "&", "\n", std::string(1, '\0'), "\x1f", "\xff",
                                  "\xe2\x80\xa8", "\xe2\x80\xa9", "中", "\xc3\xa9", "\x7f", "\xe4\xb8"};
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 33u}) {
    for (const auto& sp : specials) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string text = std::string(at, 'a') + sp + std::string(len - at, 'b') + sp;
        std::string want;
        AppendQuoted(want, text);
        std::string room(QuotedRoom(text.size()), '\0');
        room.resize(static_cast<size_t>(PutQuoted(room.data(), text) - room.data()));
        EXPECT_EQ(room, want) << len << " " << at;
      }
    }
  }
}

// Writer texts that may be repeated are escaped a slice at a time when the text has
// no room to spare: characters and escapes that straddle a slice's edge, written into
// a string without room and into one with room, the first time and again.
TEST(JsonWriter, QuotesTextsAcrossSlices) {
  const std::string tail[] = {"中", "\xe2\x80\xa8", "\"", "\xe4\xb8", "\x01", "é<"};
  for (size_t edge : {1022u, 1023u, 1024u, 1025u, 2047u, 2048u}) {
    for (const auto& t : tail) {
      const std::string text = std::string(edge, 'a') + t + "b";
      std::string want = "[";
      AppendQuoted(want, text);
      want += ",";
      AppendQuoted(want, text + "c");
      want += "]";
      for (size_t room : {size_t{0}, size_t{1} << 20}) {
        std::string out;
        out.reserve(room);
        Writer w(out);
        w.BeginArray();
        w.String(text);
        w.String(text + "c");
        w.EndArray();
        EXPECT_EQ(out, want) << edge << " " << room;
      }
    }
  }
}

// A list of texts that repeat a prefix of the one before (statements naming the same
// quoted columns) comes out exactly as each text quoted on its own, wherever the
// shared part ends: inside an escape's run, on a character cut in two, beside invalid
// bytes, or at no byte at all.
TEST(JsonWriter, RepeatedPrefixesAreQuotedAsAlone) {
  const std::string head = "INSERT INTO \"public\".\"road\" (\"id\", \"c1\", \"c2\", \"<x>\") VALUES (";
  const std::vector<std::string> texts = {
      head + "1, 'a')",
      head + "2, 'b')",
      head + "2, 'b')",  // the same again
      head + "1\xe4\xb8\xad, '\"')",
      head + "1\xe4\xb8\xae, '\"')",  // the shared part ends inside a character
      head + "1\xe4" "A \xe2\x80\xa8",
      head + "1\xe4\xb8\xad\xe2\x80\xa9",
      head.substr(0, 30),  // too short to be remembered
      head + "3\xff\"",
      std::string(5000, '"'),  // too long to be remembered
      head + "3\xff\"\"",
      head.substr(0, 70),  // shorter than the one before, ending in an escape's run
      head.substr(0, 69),
      head.substr(0, 72) + "\\",
      std::string(64, 'q') + head,
      std::string(64, 'q') + "\"" + head,
      std::string(200, '\n') + "x",
      std::string(199, '\n') + "\xe2\x80",
      std::string(64, 'q'),
      std::string(64, 'q') + "\xf0\x9f\x98\x80\xf0\x9f\x98",
      std::string(64, 'q') + "\xf0\x9f\x98\x80\xf0\x9f\x98\x81",
  };
  std::string out;
  Writer w(out);
  w.BeginArray();
  std::string want = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    w.String(texts[i]);
    if (i != 0) want += ",";
    AppendQuoted(want, texts[i]);
  }
  w.EndArray();
  EXPECT_EQ(out, want + "]");
}

TEST(JsonWriter, NullListsEmptyListsAndIndentation) {
  Value o = Value::MakeObject();
  o.Set("absent", Value());
  o.Set("empty", Value::MakeArray());
  o.Set("obj", Value::MakeObject());
  Value list = Value::MakeArray();
  list.Push(1);
  list.Push("x");
  o.Set("list", list);
  EXPECT_EQ(Write(o), R"({"absent":null,"empty":[],"obj":{},"list":[1,"x"]})");
  EXPECT_EQ(Write(o, true),
            "{\n  \"absent\": null,\n  \"empty\": [],\n  \"obj\": {},\n  \"list\": [\n    1,\n    \"x\"\n  ]\n}");
}

// A drained document is the same text, given out in pieces no larger than the chunk
// and one value.
TEST(JsonWriter, DrainedTextIsTheWholeText) {
  Value o = Value::MakeObject();
  Value list = Value::MakeArray();
  for (int i = 0; i < 200; ++i) {
    Value row = Value::MakeObject();
    row.Set("id", i);
    row.Set("name", "<row " + std::to_string(i) + ">");
    list.Push(row);
  }
  o.Set("rows", list);
  o.Set("empty", Value::MakeArray());
  for (bool indent : {false, true}) {
    std::string whole = Write(o, indent);
    std::string out, drained;
    size_t pieces = 0;
    Writer w(out, indent);
    w.DrainTo(
        [&](std::string& text) {
          EXPECT_LT(text.size(), 64u + 40u);
          drained += text;
          text.clear();
          ++pieces;
        },
        64);
    w.Write(o);
    EXPECT_EQ(drained + out, whole) << indent;
    EXPECT_GT(pieces, 10u);
  }
}

TEST(JsonReader, NumbersComeBackExactly) {
  for (std::string text : {"12345678901234567890.5", "-0", "1E400", "0.1", "-1.5e-7", "9007199254740993"}) {
    auto v = Parse("[" + text + "]");
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(Write(*v), "[" + text + "]");
  }
  auto v = Parse(R"({"a":1,"b":[true,false,null],"c":"s"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("a")->AsInt64(), 1);
  EXPECT_EQ(Write(*v), R"({"a":1,"b":[true,false,null],"c":"s"})");
}

TEST(JsonReader, StrictLenientAndRefusals) {
  EXPECT_TRUE(Parse(" {\"a\":1} \n"));
  EXPECT_FALSE(Parse("{\"a\":1} x"));
  EXPECT_FALSE(Parse("{\"a\":1}{}"));
  EXPECT_TRUE(Parse("{\"a\":1} x", {.strict = false}));
  for (std::string bad : {"", "   ", "{", "[1,]", "{'a':1}", "01", "NaN", "[1 2]", "\"\\x\""}) {
    auto r = Parse(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    }
  }
}

TEST(JsonReader, NestingLimitAndBadUTF8) {
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(Parse(ok));
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("10000"), std::string::npos);
  // Far deeper input fails the same way without exhausting the stack.
  std::string very(1000000, '[');
  EXPECT_FALSE(Parse(very));

  auto s = Parse("\"a\xff\xfe" "b\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as_string(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  auto e = Parse(R"("\u00e9\ud83d\ude00")");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->as_string(), "é😀");
}

TEST(JsonValue, MemberLookupIsExactThenCaseInsensitive) {
  auto v = Parse(R"({"Name":1,"name":2,"ID":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("name")->AsInt64(), 2);
  EXPECT_EQ(v->Find("NAME")->AsInt64(), 1);
  EXPECT_EQ(v->Find("id")->AsInt64(), 3);
  EXPECT_EQ(v->Find("missing"), nullptr);
}

// Long strings and numbers of a parsed document live in its text arena: values moved
// out of it outlive it, copies and changes own their text, and repairs that make the
// text longer than the document's still fit.
TEST(JsonValue, ParsedTextsOutliveTheirDocumentAndChangeAlone) {
  const std::string longText = "a string longer than any inline one, <&> 中文";
  const std::string longNumber = "-12345678901234567890.1234567890e-300";
  const std::string doc = R"({"s":")" + longText + R"(","n":)" + longNumber +
                          R"(,"short":"x","list":[")" + longText + R"(",7]})";
  Value moved, copied;
  {
    auto v = Parse(doc);
    ASSERT_TRUE(v);
    EXPECT_EQ(Write(*v), R"({"s":"a string longer than any inline one, \u003c\u0026\u003e 中文","n":)" + longNumber +
                             R"(,"short":"x","list":["a string longer than any inline one, \u003c\u0026\u003e 中文",7]})");
    EXPECT_EQ(*v->Find("s"), Value(longText));
    moved = std::move(*v->Find("list"));
    copied = *v->Find("n");
  }
  EXPECT_EQ(moved.as_array()[0].as_string(), longText);
  EXPECT_EQ(copied.number_text(), longNumber);
  Value again = moved;
  moved.as_array()[0].as_string() += "!";
  EXPECT_EQ(std::as_const(moved).as_array()[0].as_string(), longText + "!");
  EXPECT_EQ(std::as_const(again).as_array()[0].as_string(), longText);

  auto n = Parse("[" + longNumber + "]");
  ASSERT_TRUE(n);
  n->as_array()[0].number_text().replace(0, 1, "");
  EXPECT_EQ(Write(*n), "[" + longNumber.substr(1) + "]");

  // Each bad byte becomes three: the repaired texts outgrow the document's own size.
  const std::string bad(5000, '\xff');
  std::string repaired;
  for (int i = 0; i < 5000; ++i) repaired += "\xEF\xBF\xBD";
  auto r = Parse("[\"" + bad + "\",\"" + bad + "\",\"" + bad + "\"]");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->as_array().size(), 3u);
  for (const auto& e : std::as_const(*r).as_array()) EXPECT_EQ(e.as_string(), repaired);
}

// Escapes decode alike wherever they fall in a string, however long it gets.
TEST(JsonReader, LongEscapedStringsDecodeWhole) {
  std::string text = "\"", want;
  for (int i = 0; i < 3000; ++i) {
    text += "ab\\u00e9\\n\\ud83d\\ude00\\\"\\/" + std::string(i % 70, 'x') + "\\ud800";
    want += "ab\xC3\xA9\n\xF0\x9F\x98\x80\"/" + std::string(i % 70, 'x') + "\xEF\xBF\xBD";
  }
  text += "\"";
  auto v = Parse("[" + text + "," + text + "]");
  ASSERT_TRUE(v);
  for (const auto& e : std::as_const(*v).as_array()) EXPECT_TRUE(e.as_string() == want);
}

TEST(JsonFloat, ShortestRoundTripForms) {
  struct Case {
    double d;
    const char* out;
  };
  const Case cases[] = {{1e6, "1000000"},   {100000, "100000"},  {0.0001, "0.0001"}, {1e-6, "0.000001"},
                        {1e-7, "1e-7"},     {1e21, "1e+21"},     {1e20, "100000000000000000000"},
                        {0.1, "0.1"},       {-2.5, "-2.5"},      {0, "0"},           {123456789.125, "123456789.125"},
                        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat64(c.d), c.out) << c.out;
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat64(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(Write(Value::Float64(std::numeric_limits<double>::infinity())), "null");

  // A writer notes a non-finite float written as null, so digests can refuse it.
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Float64(1.5);
  EXPECT_FALSE(w.WroteNonFinite());
  w.Float32(std::numeric_limits<float>::quiet_NaN());
  w.EndArray();
  EXPECT_TRUE(w.WroteNonFinite());
  EXPECT_EQ(out, "[1.5,null]");
}

}  // namespace
}  // namespace zarn::json
