// Array values written into PostgreSQL 15 with SQL, read with the row reader, bound
// as their rewritten array text into a twin column and read back under the same key,
// under the KingbaseES and openGauss labels.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "database/rows.h"
#include "domain/wire_value.h"
#include "support/test_servers.h"
#include "transfer/engine_text.h"
#include "transfer/types/pg_array.h"
#include "transfer/round_trip.h"
#include "transfer/types/value.h"

namespace zarn::testing {
namespace {

using transfer::fieldKind;

// Sends array values through a real PostgreSQL server and checks that their keys survive. A table
// of array types, each with SQL literals and sometimes wire texts, is run once under each of two
// engine labels, and any failure the round trip collects is reported. Two further tests pin the
// exact key text for simple arrays and convert arrays read from one column for a column of another
// type. The conversion test writes its own target table and matches rows to expected keys by id.
domain::WireValue T(std::string s) { return domain::WireValue::Text(std::move(s)); }

// The table is built on the first call and returned by reference, so both engine runs share the
// same cases.
const std::vector<roundTripCase>& arrayCases() {
  // Rows aim at places where array text is ambiguous. Unquoted NuLl is a NULL element, while
  // "NULL" in quotes or \NULL is the word. Lower bounds other than 1 must be kept, as in
  // [0:1]={5,6}. The bytea wire text gives one byte, 65, in both its octal and its hexadecimal
  // escape. box is written with ARRAY because PostgreSQL separates box elements with semicolons,
  // not commas.
  static const std::vector<roundTripCase> cases = {
      {"integer[]",
       {"'{1,2,NULL}'", "'{}'", "'{{1,2},{3,4}}'", "'[0:1]={5,6}'", "'[-2:-1][3:4]={{1,2},{3,4}}'",
        "'{{{{{{7}}}}}}'", "ARRAY[NULL]::integer[]"},
       {T("{\"2\",+3}"), T("[1:2]={7,8}")}},
      {"bigint[]", {"'{-9223372036854775808,9223372036854775807}'"}},
      {"smallint[][]", {"'{{1},{2}}'"}},
      {"numeric(6,2)[]", {"'{1.5,-0.25,NULL}'"}, {T("{1.50,\"0.10\"}")}},
      {"numeric[]", {"'{1e-20,123456789012345678901234567890.5}'"}},
      {"real[]", {"'{0.1,3.4e38,-0}'"}},
      {"double precision[]", {"'{0.1,1e300,1000000}'"}},
      {"boolean[]", {"'{t,f,NULL}'"}, {T("{true,FALSE,1}")}},
      {"text[]",
       {"E'{\"a,b\",\"q\\\\\"x\",\"back\\\\\\\\slash\",NULL,\"NULL\",\"\",\"{x}\",\" lead\"}'",
        "ARRAY['汉字', 'tab\there', 'null', 'a b']"},
       {T("{a,NuLl,\\NULL}")}},
      {"varchar(5)[]", {"ARRAY['abc','abcde']"}},
      {"char(3)[]", {"ARRAY['ab','abc']"}, {T("{ab,\"ab \"}")}},
      {"bytea[]",
       {"ARRAY['\\x00ff'::bytea, ''::bytea, '\\x5c22'::bytea, NULL]"},
       {T("{\"\\\\101\",\"\\\\x41\"}")}},
      {"date[]", {"'{2020-02-29,0001-01-01}'"}},
      {"time(3)[]", {"'{23:59:59.999,00:00:00}'"}},
      {"timestamp[]", {"'{\"2020-01-01 08:00:00.123456\",\"1999-12-31 23:59:59\"}'"}},
      {"timestamp with time zone[]",
       {"'{\"2020-01-01 08:00:00+08\",\"1970-01-01 00:00:00.5Z\"}'"},
       {T("{\"2020-01-01T00:00:00Z\"}")}},
      {"uuid[]", {"'{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}'"}},
      {"json[]", {"ARRAY['{\"b\":1, \"a\":[1E2]}'::json, '[]'::json]"}},
      {"jsonb[]", {"ARRAY['{\"b\":1, \"a\":[1E2,1.50]}'::jsonb]"}},
      {"numrange[]", {"ARRAY['[1.50,2)'::numrange, 'empty', '(,)']"}},
      {"tstzrange[]", {"ARRAY['[\"2020-01-01 08:00:00+08\",)'::tstzrange]"}},
      {"box[]", {"ARRAY['((0,0),(1,1))'::box, '((2,2),(3,3))'::box]"}},
      {"point[]", {"ARRAY['(1,2)'::point]"}},
      {"inet[]", {"'{10.0.0.1/32,::1}'"}},
  };
  return cases;
}

// Makes a name stem free of punctuation: numeric(6,2)[] becomes arrnumeric_6_2___.
std::string stemOf(const std::string& type) {
  std::string s = "arr";
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : type) s.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return s;
}

// One connection serves all cases. A failing case is recorded and the loop goes on; only a server
// that cannot be opened ends the run.
void runAll(domain::Engine engine, std::string_view mode) {
  std::string error;
  auto server = OpenRoundTripServer(engine, mode, error);
  ASSERT_NE(server, nullptr) << error;
  for (const auto& c : arrayCases()) {
    auto outcome = RunRoundTrip(*server, stemOf(c.type), c);
    // Checked apart from the failures, so a column classified as something other than an array
    // shows up even if its values come back unchanged.
    EXPECT_EQ(outcome.field.kind, fieldKind::array) << c.type << " on " << engine;
    for (const auto& f : outcome.failures) ADD_FAILURE() << engine << " " << f;
  }
}

TEST(PGArrayRoundTrip, PostgreSQLAsKingbaseES) {
  ZARN_NEED_SERVER(PostgresServer());
  runAll(domain::Engine::KingbaseES, "pg");
}

TEST(PGArrayRoundTrip, PostgreSQLAsOpenGauss) {
  ZARN_NEED_SERVER(PostgresServer());
  runAll(domain::Engine::openGauss, "PG");
}

// Values of one column read back under the key that the reader's own text gave,
// whether written from the server's text or from the rewritten one.
TEST(PGArrayRoundTrip, KeysOfServerTexts) {
  ZARN_NEED_SERVER(PostgresServer());
  std::string error;
  auto server = OpenRoundTripServer(domain::Engine::KingbaseES, "pg", error);
  ASSERT_NE(server, nullptr) << error;
  auto outcome = RunRoundTrip(*server, "arrkeys",
                              {"integer[]", {"'{1,2,NULL}'", "'[0:1]={5,6}'"}});
  // front() is evaluated only when the assertion fails, and then the list is not empty.
  ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  ASSERT_EQ(outcome.values.size(), 2u);
  // The key gives lower bound and size before the elements: 1:3 here, and 0:2 below for the
  // subscripts 0 to 1. Numbers are normalised and quoted, so a NULL element stays distinct as a
  // bare word.
  EXPECT_EQ(outcome.values[0].key, R"(array:1:3;{"n:1e0","n:2e0",NULL})");
  EXPECT_EQ(outcome.values[1].key, R"(array:0:2;{"n:5e0","n:6e0"})");
}


// A source array value converted for another array column is written as its
// converted text and reads back under the target's field with the same key.
TEST(PGArrayRoundTrip, ConvertedForAnotherColumn) {
  ZARN_NEED_SERVER(PostgresServer());
  struct conversion {
    domain::Engine sourceEngine, targetEngine;
    roundTripCase source;
    std::string target;
  } cases[] = {
      {domain::Engine::openGauss, domain::Engine::KingbaseES, {"smallint[]", {"'{{1,2},{3,NULL}}'", "'[0:0]={-32768}'", "'{}'"}}, "bigint[]"},
      {domain::Engine::KingbaseES, domain::Engine::openGauss, {"timestamp with time zone[]", {"'{\"2020-01-01 08:00:00+08\",NULL}'"}},
       "timestamp(3) with time zone[]"},
      {domain::Engine::openGauss, domain::Engine::KingbaseES, {"bytea[]", {"ARRAY['\\x0aff'::bytea, ''::bytea]"}}, "bytea[]"},
      {domain::Engine::KingbaseES, domain::Engine::openGauss, {"varchar(3)[]", {"ARRAY['ab', NULL]"}}, "text[]"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto from = OpenRoundTripServer(c.sourceEngine, "", error);
    ASSERT_NE(from, nullptr) << error;
    auto to = OpenRoundTripServer(c.targetEngine, "", error);
    ASSERT_NE(to, nullptr) << error;
    auto outcome = RunRoundTrip(*from, "arrconv", c.source);
    for (const auto& f : outcome.failures) ADD_FAILURE() << f;
    // The target field comes from the declaration, and the same field serves both the conversion
    // and the reading back, so the two keys are comparable.
    auto target = transfer::classifyTarget(c.target, c.targetEngine, "");
    ASSERT_EQ(target.kind, fieldKind::array) << c.target;

    const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    database::Adapter& a = *to->adapter;
    // The process id keeps test processes running at the same time off each other's table.
    const std::string name = "zv_arrconv_dst_" + std::to_string(::getpid());
    const std::string q = a.Qualified("public", name);
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE IF EXISTS " + q));
    ASSERT_TRUE(a.ExecContext(ctx, "CREATE TABLE " + q + " (id integer PRIMARY KEY, v " + c.target + ")"));
    std::vector<std::string> keys;
    for (size_t i = 0; i < outcome.values.size(); ++i) {
      const auto& source = outcome.values[i].source;
      ASSERT_TRUE(source.is_text()) << ShowWire(source);
      // Both fields are needed: the text is read by the source column's rules and rewritten for
      // the target's.
      auto converted = transfer::pgArrayValueFor(source.as_text(), outcome.field, target);
      ASSERT_TRUE(converted.ok) << c.source.type << " to " << c.target << ": " << source.as_text();
      // Pushed once per value, so the position in keys equals the id inserted below.
      keys.push_back(converted.key);
      database::Args args{int64_t(i), converted.text};
      auto w = a.ExecContext(ctx, "INSERT INTO " + q + " (id, v) VALUES ($1, $2)", args);
      // A failed insert does not stop the loop; the missing row also shows in the size check after
      // reading back.
      EXPECT_TRUE(w) << converted.text << ": " << w.error().message();
    }
    auto back = database::Rows(ctx, to->reader(), "public", name, 1000, 0);
    (void)a.ExecContext(ctx, "DROP TABLE IF EXISTS " + q);
    // The table is already dropped, so a failed read does not leave it on the server.
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), keys.size());
    // Rows are matched by id, so the order in which the reader returns them does not matter.
    for (const auto& row : *back) {
      auto id = row.at("id").as_int();
      auto r = transfer::valueFor(row.at("v"), target);
      ASSERT_TRUE(r.ok) << ShowWire(row.at("v"));
      EXPECT_EQ(r.key, keys.at(static_cast<size_t>(id))) << c.source.type << " to " << c.target;
    }
  }
}

}  // namespace
}  // namespace zarn::testing
