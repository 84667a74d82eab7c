// Intervals and single-byte "char" values written into PostgreSQL 15 under the
// KingbaseES and openGauss labels come back with the key they were written with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/wire_value.h"
#include "support/test_servers.h"
#include "transfer/engine_text.h"
#include "transfer/types/pg_json.h"
#include "transfer/round_trip.h"
#include "transfer/types/value_types.h"

namespace zarn::testing {
namespace {

using domain::WireValue;
using transfer::fieldKind;

WireValue T(std::string s) { return WireValue::Text(std::move(s)); }
WireValue I(int64_t i) { return WireValue::Int(i); }

// Pairs a round trip case with the field kind its type must classify as. runAll compares the two,
// so a type that lands in another kind fails even when its values come back intact.
struct labelledCase {
  roundTripCase c;
  fieldKind kind;
};

const std::vector<labelledCase>& cases() {
  // The extreme literals sit on the storage limits. 2562047788 hours plus 54.775807 seconds is
  // 9223372036854775807 microseconds, the largest signed 64-bit count. 178956970 years and 7
  // months is 178956970 * 12 + 7 = 2147483647 months, the largest signed 32-bit count, and the
  // negative literal with 8 months reaches -2147483648.
  static const std::vector<labelledCase> all = {
      {{"interval",
        {"'1 year 2 mons 3 days 04:05:06.789'", "'-1 days +02:00:00'", "'0'", "'-00:00:01.5'", "'100 years 2 mons'",
         "'2562047788:00:54.775807'", "'-2562047788:00:54.775807'", "'-178956970 years -8 mons'",
         "'178956970 years 7 mons 2147483647 days'", "'1 mon -1 days 00:00:00.000001'"},
        // Canonical texts, as a snapshot of another server would carry them, bind as they are.
        {T("1 day"), T("+0 mons +0 days -00:00:01.500000"), T("-14 mons +3 days -04:05:06")}},
       fieldKind::nativeText},
      {{"interval day to second(3)", {"'1 day 12:00:00.123'", "'-3 days -00:00:00.5'"}}, fieldKind::nativeText},
      {{"interval year to month", {"'1 year 2 mons'", "'-7 mons'"}}, fieldKind::nativeText},
      {{"interval(0)", {"'25 hours'", "'1 day -1 hours'"}}, fieldKind::nativeText},
      // Array elements are intervals of the same canonical form.
      {{"interval[]",
        {"ARRAY['1 year 2 mons 3 days 04:05:06.789'::interval, '-1 days +02:00:00', NULL]", "'{}'",
         "'{{1 day},{00:00:00.5}}'"},
        {T("{\"+0 mons +1 days +00:00:00.000000\"}")}},
       fieldKind::array},
      {{"\"char\"",
        {"'A'", "''", "'5'", "'\\'", "'\"'", "'é'", "CAST(CAST(-128 AS int4) AS \"char\")",
         "CAST(CAST(127 AS int4) AS \"char\")"},
        {T("A"), T(""), T("5"), I(5), I(-128), T("\x7f")}},
       fieldKind::pgChar},
      {{"pg_catalog.\"char\"", {"'z'"}, {I(0)}}, fieldKind::pgChar},
      {{"\"char\"[]",
        {"'{a,b}'", "'{}'", "'{NULL,A}'", "'{{a},{b}}'", "'[0:1]={x,y}'", "ARRAY['é'::\"char\", ''::\"char\"]"},
        {T("{a,b}"), T("pg-char-array:{97,98}"), T("{\"\",\"\\\\\"}")}},
       fieldKind::pgCharArray},
  };
  return all;
}

// Replaces each byte that is not a letter or digit with an underscore, so "interval(0)" becomes
// "interval_0_". Types that differ only in punctuation would share a stem. The cast is needed
// because std::isalnum is undefined for negative char values.
std::string stemOf(const std::string& type) {
  std::string s;
  for (char c : type) s.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return s;
}

// Must return void, because the ASSERT macros leave the function with a plain return. A failed
// ASSERT here ends only this helper, which is enough since both tests call it last.
void runAll(domain::Engine engine, std::string_view mode) {
  std::string error;
  auto server = OpenRoundTripServer(engine, mode, error);
  ASSERT_NE(server, nullptr) << error;
  for (const auto& [c, kind] : cases()) {
    // The "ic_" prefix keeps these names apart from the bare stems that round_trip_test.cpp passes
    // for its own types.
    auto outcome = RunRoundTrip(*server, "ic_" + stemOf(c.type), c);
    EXPECT_EQ(outcome.field.kind, kind) << c.type << " on " << engine;
    // One value is expected for each literal and each wire value, so an entry that goes missing
    // without a reported failure is still noticed.
    EXPECT_EQ(outcome.values.size(), c.literals.size() + c.wires.size()) << c.type << " on " << engine;
    for (const auto& f : outcome.failures) ADD_FAILURE() << engine << " " << f;
  }

  // Keys that the server's own output fixes.
  auto interval = RunRoundTrip(*server, "ic_interval_keys",
                               {"interval", {"'1 year 2 mons 3 days 04:05:06.789'", "'-1 days +02:00:00'"}});
  ASSERT_TRUE(interval.failures.empty());
  // Years fold into months, 1 * 12 + 2 = 14, while days and clock stay separate groups. Each group
  // carries its own sign and the fraction is padded to six digits.
  EXPECT_EQ(interval.values[0].key, "interval:+14 mons +3 days +04:05:06.789000");
  EXPECT_EQ(interval.values[1].key, "interval:+0 mons -1 days +02:00:00.000000");
  auto chars = RunRoundTrip(*server, "ic_char_keys", {"\"char\"", {"'A'", "''", "'5'", "'é'"}});
  ASSERT_TRUE(chars.failures.empty());
  EXPECT_EQ(chars.values[0].key, "char:65");
  EXPECT_EQ(chars.values[1].key, "char:0");
  EXPECT_EQ(chars.values[2].key, "char:53");
  // The text starts with byte 0xC3, which is 195 unsigned and 195 - 256 = -61 as a signed byte.
  EXPECT_EQ(chars.values[3].key, "char:-61");  // the first byte of the UTF-8 text, as a signed code

  auto charArrays = RunRoundTrip(*server, "ic_char_array_keys", {"\"char\"[]", {"'{a,b}'"}, {T("{a,b}")}});
  ASSERT_TRUE(charArrays.failures.empty());
  ASSERT_TRUE(charArrays.values[0].source.is_text());
  EXPECT_EQ(charArrays.values[0].source.as_text(), "pg-char-array:{97,98}");
  // The header gives lower bound 1 and length 2, then each element is keyed by its numeric code.
  // The wire text "{a,b}" spells characters instead of codes and must still reach the same key.
  EXPECT_EQ(charArrays.values[0].key, R"(array:1:2;{"n:97e0","n:98e0"})");
  EXPECT_EQ(charArrays.values[1].key, charArrays.values[0].key);

  // json keeps repeated member names as written, jsonb keeps the last one only.
  const std::string repeated = "'{\"a\":1,\"b\":{\"c\":1,\"c\":2}}'";
  auto json = RunRoundTrip(*server, "ic_json", {"json", {repeated}});
  auto jsonb = RunRoundTrip(*server, "ic_jsonb", {"jsonb", {repeated}});
  ASSERT_EQ(json.values.size(), 1u);
  ASSERT_EQ(jsonb.values.size(), 1u);
  ASSERT_TRUE(json.values[0].source.is_text());
  ASSERT_TRUE(jsonb.values[0].source.is_text());
  // The repeated name is in the nested object, so the check has to look below the top level to
  // find it.
  EXPECT_TRUE(transfer::duplicateJSONMember(json.values[0].source.as_text()));
  EXPECT_FALSE(transfer::duplicateJSONMember(jsonb.values[0].source.as_text()));
}

TEST(RoundTrip, IntervalsAndCharsAsKingbaseES) {
  ZARN_NEED_SERVER(PostgresServer());
  runAll(domain::Engine::KingbaseES, "pg");
}

// Same server and same cases as the KingbaseES run. Only the engine label and the spelling of the
// mode differ.
TEST(RoundTrip, IntervalsAndCharsAsOpenGauss) {
  ZARN_NEED_SERVER(PostgresServer());
  runAll(domain::Engine::openGauss, "PG");
}

}  // namespace
}  // namespace zarn::testing
