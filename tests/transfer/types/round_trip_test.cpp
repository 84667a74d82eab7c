// Values written into PostgreSQL 15 (under the KingbaseES and openGauss labels) and
// MariaDB 10.11 (under the OceanBase label) come back with the key they were written
// with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/wire_value.h"
#include "support/test_servers.h"
#include "transfer/engine_text.h"
#include "transfer/round_trip.h"
#include "transfer/types/value.h"

namespace zarn::testing {
namespace {

using transfer::fieldKind;

// Wire values handed over as another engine's reader or a snapshot gives them.
domain::WireValue T(std::string s) { return domain::WireValue::Text(std::move(s)); }
// Takes the number as decimal text, so spellings such as "1E+2" or "-0.0" reach the conversion
// without passing through a double.
domain::WireValue N(std::string s) { return domain::WireValue::Number(std::move(s)); }
domain::WireValue I(int64_t i) { return domain::WireValue::Int(i); }
domain::WireValue F64(double d) { return domain::WireValue::Float64(d); }

const std::vector<roundTripCase>& pgCases() {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a bigint that
  // passes through floating point comes back as ...992. 99999999.9999 fills all 12 digits of
  // numeric(12,4), and 5e-324 is the smallest positive double.
  static const std::vector<roundTripCase> cases = {
      {"smallint", {"-32768", "32767", "0"}},
      {"integer", {"-2147483648", "2147483647"}},
      {"bigint", {"-9223372036854775808", "9223372036854775807", "9007199254740993", "-9007199254740991"}},
      {"numeric(12,4)", {"12.5000", "-0.0001", "99999999.9999", "0"}},
      {"numeric", {"1e-20", "123456789012345678901234567890.123", "-5.50"}, {N("1E+2"), I(42), N("-0.0")}},
      {"real", {"3.4e38", "1.17549435e-38", "0.1", "'-0'", "1e6"}, {F64(0.1), T("1e-3")}},
      {"double precision", {"1e308", "5e-324", "0.1", "1000000", "-2.5"}},
      {"boolean", {"true", "false"}, {I(1), T("f"), T("TRUE")}},
      {"varchar(10)", {"'abc'", "'汉字'", "''", "E'tab\\there'"}},
      {"char(5)", {"'ab'", "'abcde'"}},
      {"text", {"E'line\\nbreak'", "'quote''s <&>'"}},
      {"bytea", {"'\\x00ff10'::bytea", "''::bytea"}, {T("AAEC")}},
      {"bit(8)", {"B'00000101'", "B'11111111'"}, {T("b64:BQ=="), T("bit-value:101")}},
      {"bit varying(8)", {"B'101'", "B''"}},
      {"date", {"'2020-02-29'", "'0001-01-01'", "'9999-12-31'"}},
      {"time(3)", {"'23:59:59.999'", "'00:00:00'", "'12:30:00.5'"}, {T("12:30:00.500")}},
      {"time with time zone", {"'12:00:00+05:30'", "'01:02:03.5-08'", "'00:00:00Z'"}, {T("12:00:00+05")}},
      {"timestamp", {"'2020-01-01 08:00:00.123456'", "'1999-12-31 23:59:59'"}, {T("2020-01-01 08:00:00.000000")}},
      {"timestamp with time zone",
       {"'2020-01-01 08:00:00+08'", "'1970-01-01 00:00:00.5Z'", "'2024-06-30 23:59:59.999999-03:30'"},
       {T("2020-01-01 08:00:00+08:00"), T("2020-01-01T00:00:00.5Z")}},
      {"uuid", {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'"}, {T("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A12")}},
      {"json", {"'{\"b\":1, \"a\":[1E2,\"x\"]}'", "'[]'"}},
      {"jsonb",
       {"'{\"b\":1, \"a\":[1E2,\"x\", 1.50, -0, 0.0001e3]}'", "'\"\\u00e9\"'", "'{\"a\":1,\"a\":2}'"},
       // Texts from elsewhere: the server rewrites their numbers and white space.
       {T("{\"b\": 1E2, \"a\": [1.0e1, -0, 0.5E-1, 12345678901234567890]}"), T("{\"a\":1,\"a\":2.50}")}},
      {"numrange", {"'[1.50,2)'", "'empty'", "'(,)'", "'(-5e-3,1e3]'"}},
      {"tstzrange", {"'[\"2020-01-01 08:00:00+08\",\"2020-01-02 00:00:00+00\")'", "'[,infinity)'"}},
      {"inet", {"'10.0.0.1/32'", "'::1'"}},
      {"point", {"'(1,2)'"}},
  };
  return cases;
}

const std::vector<roundTripCase>& oceanCases() {
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer. The decimal(65,30)
  // literal uses all 65 digits, 35 before the point and 30 after. For float, 0.1 and
  // 0.10000000149011612 are different doubles that narrow to the same single-precision value. The
  // time literals of 838:59:59 are the ends of the MariaDB TIME range.
  static const std::vector<roundTripCase> cases = {
      {"tinyint", {"-128", "127"}},
      {"tinyint unsigned", {"0", "255"}},
      {"smallint", {"-32768", "32767"}},
      {"mediumint", {"-8388608", "8388607"}},
      {"int", {"-2147483648", "2147483647"}},
      {"bigint", {"-9223372036854775808", "9223372036854775807", "9007199254740993"}},
      {"bigint unsigned", {"18446744073709551615", "0"}},
      {"decimal(12,4)", {"12.5000", "-0.0001", "99999999.9999"}, {N("12.50"), I(-7)}},
      {"decimal(65,30)", {"12345678901234567890123456789012345.123456789012345678901234567890"}},
      {"float", {"3.4e38", "0.1", "-1.5"}, {F64(0.1), F64(0.10000000149011612)}},
      {"double", {"1e308", "0.1", "1000000"}},
      {"varchar(10)", {"'汉字'", "''"}},
      {"char(5)", {"'ab'"}, {T("ab   ")}},
      {"text", {"'line\\nbreak'", "'quote''s'"}},
      {"blob", {"X'00FF10'", "X''"}},
      {"binary(3)", {"X'000102'"}},
      {"varbinary(8)", {"X'0A0B'"}},
      {"bit(8)", {"b'101'", "b'11111111'", "b'0'"}, {T("b64:AQ=="), T("bit-value:110")}},
      {"date", {"'2020-02-29'", "'1000-01-01'"}},
      {"time(3)",
       {"'-838:59:59'", "'838:59:59'", "'12:30:00.5'", "'-00:00:01'"},
       {T("-00:00:00"), T("-00:00:00.5")}},
      {"datetime(6)", {"'2020-01-01 08:00:00.123456'", "'1000-01-01 00:00:00'"}, {T("2020-01-01T08:00:00.5")}},
      {"timestamp(6)",
       {"'2020-01-01 08:00:00.5'", "'2038-01-19 03:14:07'"},
       {T("2020-01-01T08:00:00.5+08:00"), T("2020-01-01 00:00:00.123Z")}},
      {"year", {"1901", "2155", "0"}, {I(2000), T("1999"), F64(2001)}},
      {"uuid", {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'"}, {T("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A12")}},
      {"json", {"'{\"b\":1, \"a\":[1E2,\"x\"]}'"}},
      {"geometry", {"ST_GeomFromText('POINT(1 2)', 4326)", "ST_GeomFromText('LINESTRING(0 0,1 1)')"}},
      {"point", {"ST_GeomFromText('POINT(-1.5 2.25)')"}},
  };
  return cases;
}

// Makes a plain name from a type, for example "decimal(12,4)" becomes "decimal_12_4_". Each list
// needs types whose stems differ, as the stem is the only name handed to RunRoundTrip. The cast
// avoids undefined behavior in std::isalnum for negative char values.
std::string stemOf(const std::string& type) {
  std::string s;
  for (char c : type) s.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return s;
}

// Opens one server for the whole list and runs the cases in order. Only a failed connection stops
// the run. Everything later is reported without returning, so one bad type does not hide the
// results of the others.
void runAll(domain::Engine engine, std::string_view mode, const std::vector<roundTripCase>& cases) {
  std::string error;
  auto server = OpenRoundTripServer(engine, mode, error);
  ASSERT_NE(server, nullptr) << error;
  for (const auto& c : cases) {
    auto outcome = RunRoundTrip(*server, stemOf(c.type), c);
    // These cases carry no expected kind, so this only rules out a type that classification does
    // not support. The exact kinds of the interval and "char" types are compared in
    // pg_interval_char_round_trip_test.cpp.
    EXPECT_NE(outcome.field.kind, fieldKind::unsupported) << c.type << " on " << engine;
    // Each failure text gets the engine label in front, because the same PostgreSQL cases run
    // under two labels and would otherwise read alike.
    for (const auto& f : outcome.failures) ADD_FAILURE() << engine << " " << f;
  }
}

TEST(RoundTrip, PostgreSQLAsKingbaseES) {
  ZARN_NEED_SERVER(PostgresServer());
  runAll(domain::Engine::KingbaseES, "pg", pgCases());
}

// Repeats the KingbaseES list against the same server, so a difference between the two runs comes
// from the engine label or the mode and not from the data.
TEST(RoundTrip, PostgreSQLAsOpenGauss) {
  ZARN_NEED_SERVER(PostgresServer());
  runAll(domain::Engine::openGauss, "PG", pgCases());
}

// Uses its own list because the type names and the literal syntax differ from PostgreSQL, such as
// X'00FF10' in place of a bytea cast.
TEST(RoundTrip, MariaDBAsOceanBase) {
  ZARN_NEED_SERVER(MariaDBServer());
  runAll(domain::Engine::OceanBase, "MySQL", oceanCases());
}

// The same instant in a PostgreSQL timestamptz and a MariaDB TIMESTAMP gets one key.
TEST(RoundTrip, SameInstantAcrossServers) {
  ZARN_NEED_SERVER(PostgresServer());
  ZARN_NEED_SERVER(MariaDBServer());
  std::string error;
  auto pg = OpenRoundTripServer(domain::Engine::KingbaseES, "pg", error);
  ASSERT_NE(pg, nullptr) << error;
  auto ob = OpenRoundTripServer(domain::Engine::OceanBase, "MySQL", error);
  ASSERT_NE(ob, nullptr) << error;
  // 07:08:09.25 at offset +02 is 05:08:09.25 in UTC, the time written on the MariaDB side. That
  // literal names no zone and MariaDB reads it in the session time zone, so the shared key holds
  // only while that session runs at UTC.
  auto a = RunRoundTrip(*pg, "instant", {"timestamp(6) with time zone", {"'2024-05-06 07:08:09.25+02'"}});
  auto b = RunRoundTrip(*ob, "instant", {"timestamp(6)", {"'2024-05-06 05:08:09.25'"}});
  // Both runs must be free of failures before the keys are compared, and the size checks below
  // keep the indexing in bounds.
  ASSERT_TRUE(a.failures.empty() && b.failures.empty());
  ASSERT_EQ(a.values.size(), 1u);
  ASSERT_EQ(b.values.size(), 1u);
  // The key is written in UTC with a trailing Z and without padding: the columns keep six fraction
  // digits, but .25 stays .25.
  EXPECT_EQ(a.values[0].key, "ts:2024-05-06T05:08:09.25Z");
  EXPECT_EQ(a.values[0].key, b.values[0].key);
  // Each side's value also converts under the other side's field.
  EXPECT_EQ(transfer::valueFor(a.values[0].source, b.field).key, b.values[0].key);
  // Converting in both directions matters when rows are copied between the engines, as the value
  // read from one side is then interpreted under the field of the other and has to keep its key.
  EXPECT_EQ(transfer::valueFor(b.values[0].source, a.field).key, a.values[0].key);
}

}  // namespace
}  // namespace zarn::testing
