/*
 * Pins the exact text that the float, Base64, hex, UTF-8, trimming, quoting and integer helpers
 * give, and the inputs that the decoders and parsers refuse. The two UTF-8 tests build on each
 * other: a short table fixes the repair rule, then a sweep plants similar sequences at each
 * position of plain text. HexEncode, tested here too, makes the bad bytes readable in that sweep's
 * failures.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace zarn::text {
namespace {

TEST(TextFloat, MessageFormAtBothWidths) {
  struct Case {
    double d;
    const char* out;
  };
  // Plain digits hold from 0.0001 up to 123456; 1e-5 and 1e6 already take an exponent, written
  // with a sign and at least two digits.
  const Case cases[] = {{1e6, "1e+06"},     {100000, "100000"}, {0.0001, "0.0001"},  {1e-5, "1e-05"},
                        {123456, "123456"}, {1234567, "1.234567e+06"}, {-0.5, "-0.5"}, {0, "0"},
                        {1e100, "1e+100"},  {1.5e-300, "1.5e-300"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloatText(c.d), c.out) << c.out;
  EXPECT_EQ(FormatFloat32Text(0.1f), "0.1");
  // Widening 0.1f keeps the float's rounding error, so the shortest text that reads back as the
  // same double needs 17 digits. The 32-bit form above needs just one.
  EXPECT_EQ(FormatFloatText(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(FormatFloat32Text(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(FormatFloatText(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatFloatText(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloatText(-0.0), "-0");
}

TEST(TextBase64, StrictStandardPadded) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  // The bits left over before padding must be zero: "f" gives 011001 100000, which is "Zg==",
  // while "Zh==" ends in 100001 and is refused although its first byte is the same.
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", "Z===", "Zm-v", "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(TextHex, LowerCaseOut) {
  EXPECT_EQ(HexEncode("\x00\xab\xff"), "");  // string literal stops at the NUL
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(TextUTF8, ValidationRepairAndCounting) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // Repair writes one U+FFFD for each bad byte, not one for each broken sequence. U+FFFD in the
  // input is itself valid, so finding it in a text does not show that the text was invalid.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"é中😀", true, "é中😀"},
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},
      {"a\x80z", false, "a\xef\xbf\xbdz"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {"\xe4\xb8", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(RepairUTF8(c.in), c.repaired) << c.in;
  }
  EXPECT_EQ(RuneCount("é中😀"), 3u);
}

// Every place of a bad sequence in ASCII texts of 1 to 70 bytes, so that the wide
// ASCII steps meet it at each alignment and at the end; and the same text with a
// valid sequence there instead.
TEST(TextUTF8, BadBytesAtEveryOffset) {
  const std::string bad[] = {
      "\x80", "\xbf", "\xc0", "\xc1", "\xf5", "\xff",  // never a lead byte
      "\xe4\xb8", "\xf0\x9f\x98", "\xc3",            // cut short
      "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",  // overlong
      "\xed\xa0\x80", "\xed\xbf\xbf",                // surrogates
      "\xf4\x90\x80\x80", "\xf7\xbf\xbf\xbf",      // above U+10FFFF
  };
  // Edges of the valid ranges: U+0080, U+07FF, U+0800, U+D7FF just below the surrogates, U+FFFD,
  // U+10000 and U+10FFFF.
  const std::string good[] = {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbd",
                              "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"};
  for (size_t len = 1; len <= 70; ++len) {
    const std::string filler(len, 'a');
    EXPECT_TRUE(ValidUTF8(filler)) << len;
    for (size_t at = 0; at < len; ++at) {
      for (const auto& b : bad) {
        std::string in = filler;
        // One filler byte gives way to the whole sequence, so the text grows: with len 16 and at
        // 15, a three-byte sequence fills bytes 15 to 17 and crosses a 16-byte edge.
        in.replace(at, 1, b);
        std::string repaired = filler;
        std::string marks;
        for (size_t k = 0; k < b.size(); ++k) marks += "\xef\xbf\xbd";
        repaired.replace(at, 1, marks);
        EXPECT_FALSE(ValidUTF8(in)) << len << " " << at << " " << HexEncode(b);
        EXPECT_EQ(RepairUTF8(in), repaired) << len << " " << at << " " << HexEncode(b);
      }
      for (const auto& g : good) {
        std::string in = filler;
        in.replace(at, 1, g);
        EXPECT_TRUE(ValidUTF8(in)) << len << " " << at << " " << HexEncode(g);
        EXPECT_EQ(RepairUTF8(in), in);
      }
    }
  }
}

TEST(TextTrim, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\u3000name\u00a0\n"), "name");
  EXPECT_EQ(TrimSpace("\u2003 a b \u2029"), "a b");
  EXPECT_EQ(TrimSpace("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(TextQuote, MessageQuoting) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("tab\tnl\n"), R"("tab\tnl\n")");
  EXPECT_EQ(Quote("中文"), "\"中文\"");
  EXPECT_EQ(Quote("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(Quote("\u2028"), R"("\u2028")");
}

TEST(TextInt, WholeTextOnly) {
  // The lowest value has a magnitude one above INT64_MAX, so the sign must count before overflow
  // is judged.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt64("9223372036854775808"));
  EXPECT_FALSE(ParseInt64("12a"));
  EXPECT_FALSE(ParseInt64(""));
  EXPECT_FALSE(ParseUint64("-1"));
  EXPECT_EQ(ParseInt64("+7"), 7);
  // One leading plus is accepted, but stripping it and passing the rest to a signed parser would
  // wrongly read "+-5" as -5.
  for (std::string bad : {"+-5", "++5", "-+5", "--5", "-", "+", " 5", "5 "}) {
    EXPECT_FALSE(ParseInt64(bad)) << bad;
    EXPECT_FALSE(ParseUint64(bad)) << bad;
  }
}

}  // namespace
}  // namespace zarn::text
