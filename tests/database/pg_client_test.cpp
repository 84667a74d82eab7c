// The PostgreSQL-protocol client against the PostgreSQL 15 test server.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/pg/client.h"
#include "database/pg/transport.h"
#include "support/test_servers.h"

namespace zarn::database::pg {
namespace {

using namespace std::chrono_literals;

// Session defaults shared by the tests in this file. The expected texts depend on both startup
// parameters: TimeZone=UTC fixes how timestamptz values are printed, and a positive
// extra_float_digits makes the server print floats in their shortest exact form, so 0.1 comes back
// as "0.1".
ConnectOptions Options(const testing::ServerAddress& a, TLSMode tls = TLSMode::Disable) {
  ConnectOptions o;
  o.host = a.host;
  o.port = a.port;
  o.user = a.user;
  o.password = a.password;
  o.database = a.database;
  o.tls = tls;
  o.parameters = {{"extra_float_digits", "3"}, {"TimeZone", "UTC"}};
  return o;
}

// A failed connect is recorded as a non-fatal failure and returned as nullptr, because a fatal
// assertion cannot be used in a function that returns a value. Callers therefore have to ASSERT
// the pointer before they dereference it.
std::unique_ptr<Connection> MustConnect(const ConnectOptions& o) {
  auto c = Connect(Context::Background().WithTimeout(10s), o);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Returns the first cell of the first row as text. A failed query, an empty result and an SQL NULL
// all give "<null>", so a comparison with a real value fails cleanly instead of dereferencing
// something empty; only the failed query also records its error message. The tests use it after an
// error to prove that the session still answers.
std::string One(Connection& c, std::string_view sql, const std::vector<Param>& params = {}) {
  auto r = c.QueryRow(Context::Background().WithTimeout(10s), sql, params);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || r->rows.empty() || r->rows[0].empty() || !r->rows[0][0]) return "<null>";
  return *r->rows[0][0];
}

TEST(PgClient, AuthenticatesWithScramAndMD5InThePlainModes) {
  auto scram = testing::PostgresServer();
  ZARN_NEED_SERVER(scram);
  auto md5 = testing::PostgresMD5Server();
  // The test server has no TLS: "prefer" and "allow" end up in plain text.
  for (TLSMode mode : {TLSMode::Disable, TLSMode::Allow, TLSMode::Prefer}) {
    for (const auto& server : {*scram, *md5}) {
      SCOPED_TRACE(std::string(TLSModeName(mode)) + " " + server.user);
      auto c = MustConnect(Options(server, mode));
      ASSERT_TRUE(c);
      EXPECT_FALSE(c->UsesTLS());
      // Asking the server who is logged in shows that the exchange finished for this server's own
      // user, not merely that a socket was opened.
      EXPECT_EQ(One(*c, "SELECT current_user"), server.user);
      // The server reports this setting back, so the startup parameters from Options() really
      // reached it.
      EXPECT_EQ(c->ServerParameter("TimeZone"), "UTC");
      EXPECT_EQ(c->ServerParameter("client_encoding"), "UTF8");
      EXPECT_NE(c->BackendPID(), 0);
    }
  }
  // Asking for the minor version openGauss needs: PostgreSQL negotiates down to 3.0.
  auto o = Options(*scram);
  o.protocol_minor = 51;
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  // A full round trip after the negotiation shows that the session is in step, not just that the
  // connect call returned.
  EXPECT_EQ(One(*c, "SELECT 'negotiated'"), "negotiated");
}

TEST(PgClient, ConnectFailuresKeepTheirCause) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  // One deadline covers all the connects in this test, so 10 seconds is the budget for the whole
  // sequence.
  auto ctx = Context::Background().WithTimeout(10s);

  auto wrong = Options(*server);
  // Appending to the configured password makes it wrong whatever its value is. SQLSTATE 28P01 is
  // the server's code for a rejected password.
  wrong.password += "x";
  auto r = Connect(ctx, wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::SQLState));
  EXPECT_EQ(r.error().sqlstate(), "28P01");

  auto nodb = Options(*server);
  nodb.database = "no_such_database";
  r = Connect(ctx, nodb);
  ASSERT_FALSE(r);
  // 3D000 means that the database does not exist. The login itself was accepted here, so this
  // failure must stay distinguishable from the wrong password above.
  EXPECT_EQ(r.error().sqlstate(), "3D000");
  EXPECT_NE(r.error().message().find("no_such_database"), std::string::npos);

  // These three modes insist on TLS, which this server does not offer, so the connect must fail
  // instead of falling back to plain text as Allow and Prefer do.
  for (TLSMode mode : {TLSMode::Require, TLSMode::VerifyCA, TLSMode::VerifyFull}) {
    r = Connect(ctx, Options(*server, mode));
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsTLSRefused(r.error())) << r.error().message();
    // Callers put context in front of an error, so the classification has to survive wrapping and
    // cannot depend on the message being unchanged.
    EXPECT_TRUE(IsTLSRefused(r.error().Wrap("连接数据库失败: ")));
  }
  EXPECT_FALSE(IsTLSRefused(Error("x")));

  auto nul = Options(*server);
  // The explicit length keeps the NUL inside the name: four letters, the NUL and "x" make 6.
  // Without it the string would end at "zarn" and the connect would be tried with an ordinary
  // name. Strings in the startup message are NUL-terminated, so such a name cannot be sent as it
  // stands.
  nul.user = std::string("zarn\0x", 6);
  r = Connect(ctx, nul);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
}

TEST(PgClient, ReadsCommonTypesWithTheirNames) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(10s);
  struct Case {
    std::string expr, type_name;
    // nullopt stands for SQL NULL, which must stay distinct from an empty string.
    std::optional<std::string> text;
  };
  // Values are chosen where a conversion would show. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold; the numeric keeps its trailing digits; char(3) pads "ab" to "ab "; and
  // 03:04:05+02 becomes 01:04:05+00 in UTC. The negative int4 needs its parentheses because ::
  // binds tighter than the minus sign, and 2147483648 alone is out of range for int4.
  const std::vector<Case> cases = {
      {"true", "BOOL", "t"},
      {"32767::int2", "INT2", "32767"},
      {"(-2147483648)::int4", "INT4", "-2147483648"},
      {"9007199254740993::int8", "INT8", "9007199254740993"},
      {"0.1::float4", "FLOAT4", "0.1"},
      {"0.1::float8", "FLOAT8", "0.1"},
      {"'NaN'::float8", "FLOAT8", "NaN"},
      {"12345678901234567890.000123::numeric", "NUMERIC", "12345678901234567890.000123"},
      {"'héllo'::text", "TEXT", "héllo"},
      {"'ab'::varchar(5)", "VARCHAR", "ab"},
      {"'ab'::char(3)", "BPCHAR", "ab "},
      {"'\\x00ff'::bytea", "BYTEA", "\\x00ff"},
      {"'2024-01-02'::date", "DATE", "2024-01-02"},
      {"'03:04:05.5'::time", "TIME", "03:04:05.5"},
      {"'2024-01-02 03:04:05.123456'::timestamp", "TIMESTAMP", "2024-01-02 03:04:05.123456"},
      {"'2024-01-02 03:04:05+02'::timestamptz", "TIMESTAMPTZ", "2024-01-02 01:04:05+00"},
      {"'1 day 02:00'::interval", "INTERVAL", "1 day 02:00:00"},
      {"'{\"a\": 1}'::jsonb", "JSONB", "{\"a\": 1}"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "UUID", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"B'0101'::bit(4)", "BIT", "0101"},
      {"ARRAY[1,NULL,3]::int4[]", "_INT4", "{1,NULL,3}"},
      {"NULL::text", "TEXT", std::nullopt},
  };
  // All expressions go into one SELECT as columns c0, c1 and so on, so column i of the single row
  // belongs to cases[i].
  std::string sql = "SELECT ";
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += cases[i].expr + " AS c" + std::to_string(i);
  }
  // The same statement runs through both query protocols, and the checks below are shared, so
  // names, types and texts must not depend on the path taken.
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "simple" : "extended");
    ResultSet rs;
    if (simple) {
      auto all = c->SimpleQuery(ctx, sql);
      ASSERT_TRUE(all) << all.error().message();
      // SimpleQuery returns one result set per statement, and this text holds a single statement.
      ASSERT_EQ(all->size(), 1u);
      rs = std::move((*all)[0]);
    } else {
      auto r = c->Query(ctx, sql);
      ASSERT_TRUE(r) << r.error().message();
      rs = std::move(*r);
    }
    ASSERT_EQ(rs.columns.size(), cases.size());
    ASSERT_EQ(rs.rows.size(), 1u);
    EXPECT_EQ(rs.command_tag, "SELECT 1");
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].expr);
      EXPECT_EQ(rs.columns[i].name, "c" + std::to_string(i));
      EXPECT_EQ(rs.columns[i].type_name, cases[i].type_name);
      // Both sides are optionals, so a NULL cell matches only the nullopt case and never an empty
      // text.
      EXPECT_EQ(rs.rows[0][i], cases[i].text);
    }
  }
  auto bytes = DecodeByteaText("\\x00ff41");
  ASSERT_TRUE(bytes);
  // The literal is split because "\xffA" would be read as one longer hex escape. The length 3 is
  // needed as the value starts with a NUL byte.
  EXPECT_EQ(*bytes, std::string("\x00\xff" "A", 3));
  // This is the older escape format: a doubled backslash stands for one, and a backslash with
  // three octal digits for one byte. The input a\\b\001 therefore decodes to the four bytes a, \,
  // b and 0x01.
  EXPECT_EQ(*DecodeByteaText("a\\\\b\\001"), std::string("a\\b\x01", 4));
  // Malformed input is an error, not a partial result: here half a hex pair, and below a backslash
  // that starts neither a doubled backslash nor an octal triple.
  EXPECT_FALSE(DecodeByteaText("\\x0"));
  EXPECT_FALSE(DecodeByteaText("\\9"));
}

TEST(PgClient, TypeNamesOutsideTheBuiltinTableComeFromTheServer) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(10s);
  // The leading DROP clears a type left by a run that ended before its own cleanup, so the test
  // can be repeated on the same server.
  ASSERT_TRUE(c->SimpleQuery(ctx, "DROP TYPE IF EXISTS pg_client_mood; CREATE TYPE pg_client_mood AS ENUM ('ok')"));
  auto r = c->Query(ctx, "SELECT 'ok'::pg_client_mood AS m, 1 AS n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->columns[0].type_name, "PG_CLIENT_MOOD");
  // A builtin and a server-defined type in the same row: looking up the one must not disturb the
  // name of the other.
  EXPECT_EQ(r->columns[1].type_name, "INT4");
  // The name is cached for streamed reads.
  std::string seen;
  ASSERT_TRUE(c->QueryEach(ctx, "SELECT 'ok'::pg_client_mood", {},
                           [&](const std::vector<Column>& cols, const std::vector<CellView>&) {
                             // The name is copied out, so the check after the read does not depend
                             // on how long the column data handed to the callback lives.
                             seen = cols[0].type_name;
                             return Ok();
                           }));
  EXPECT_EQ(seen, "PG_CLIENT_MOOD");
  ASSERT_TRUE(c->SimpleQuery(ctx, "DROP TYPE pg_client_mood"));
}

TEST(PgClient, ParametersInTextAndBinaryFormat) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(10s);
  // The bytes include a NUL and values that are not valid UTF-8, so they only survive if the
  // parameter travels with its length and without any text conversion.
  std::string raw("\x00\x01\xfe\xff", 4);
  // Binary int4 is big-endian, so 00 00 01 00 is 256 and the query answers 257; read in the other
  // byte order it would be 65536. $1 is used twice but supplied once. The results come back as
  // text even though two of the parameters are binary.
  auto r = c->Query(ctx, "SELECT $1::bytea, $2::int4 + 1, $3::text, $4::text IS NULL, octet_length($1)",
                    {Param::Binary(raw, oid::kBytea), Param::Binary(std::string("\x00\x00\x01\x00", 4), oid::kInt4),
                     Param::Text("O'Brien \"x\""), Param::Null()});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0], "\\x0001feff");
  EXPECT_EQ(r->rows[0][1], "257");
  // Quotes arrive unchanged because the value is sent apart from the SQL text, so nothing has to
  // be escaped.
  EXPECT_EQ(r->rows[0][2], "O'Brien \"x\"");
  EXPECT_EQ(r->rows[0][3], "t");
  EXPECT_EQ(r->rows[0][4], "4");
  // A parameter type given by OID decides how an untyped placeholder is read.
  EXPECT_EQ(One(*c, "SELECT pg_typeof($1)::text", {Param::Text("5", oid::kInt8)}), "bigint");

  // A NUL byte in the query text is refused, never cut off.
  auto bad = c->Query(ctx, std::string("SELECT 1\0; DROP TABLE x", 23));
  // The length 23 counts the NUL and the 14 characters after it. Were the text cut at the NUL, a
  // harmless "SELECT 1" would run and the query would succeed, which is what this check rules out.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);
  // The refusal concerns only this call; the connection remains usable for the next one.
  EXPECT_FALSE(c->Broken());
  // The simple protocol must apply the same rule, even when the NUL is the last character and
  // nothing follows it.
  EXPECT_FALSE(c->SimpleQuery(ctx, std::string("SELECT 1\0", 9)));
}

TEST(PgClient, ResultsErrorsAndNoRows) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(10s);
  ASSERT_TRUE(c->SimpleQuery(ctx,
                             "DROP TABLE IF EXISTS pg_client_t; "
                             "CREATE TABLE pg_client_t (id int PRIMARY KEY, v text)"));
  // The parameters carry no type, so the server derives int and text from the target columns. One
  // statement inserting two rows must be counted as 2.
  auto n = c->Exec(ctx, "INSERT INTO pg_client_t VALUES ($1, $2), ($3, $4)",
                   {Param::Text("1"), Param::Text("a"), Param::Text("2"), Param::Null()});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*c->Exec(ctx, "UPDATE pg_client_t SET v = 'b'"), 2);

  auto none = c->QueryRow(ctx, "SELECT v FROM pg_client_t WHERE id = $1", {Param::Text("9")});
  ASSERT_FALSE(none);
  // QueryRow reports an empty result as an error of its own kind, so code that gets a success may
  // read rows[0] without checking for it.
  EXPECT_EQ(none.error().kind(), ErrorKind::NoRows);
  auto first = c->QueryRow(ctx, "SELECT id FROM pg_client_t ORDER BY id");
  ASSERT_TRUE(first);
  // Two rows match but QueryRow hands over just the first one. The ORDER BY makes it certain which
  // one that is.
  EXPECT_EQ(first->rows.size(), 1u);
  EXPECT_EQ(first->rows[0][0], "1");

  auto dup = c->Exec(ctx, "INSERT INTO pg_client_t VALUES (1, 'x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::SQLState);
  EXPECT_EQ(dup.error().sqlstate(), "23505");
  EXPECT_NE(dup.error().message().find("pg_client_t_pkey"), std::string::npos);
  // The detail is a separate field of the server's error. The message names the violated
  // constraint, while the offending key appears only here.
  EXPECT_EQ(dup.error().detail(), "Key (id)=(1) already exists.");
  EXPECT_FALSE(c->Broken());

  auto multi = c->SimpleQuery(ctx, "SELECT 1; ; DELETE FROM pg_client_t WHERE id = 2; SELECT 'z' AS z");
  ASSERT_TRUE(multi) << multi.error().message();
  // The empty statement between the two semicolons yields no result set, so there are three and
  // not four, and the DELETE is at index 1.
  ASSERT_EQ(multi->size(), 3u);
  EXPECT_EQ((*multi)[1].command_tag, "DELETE 1");
  EXPECT_EQ((*multi)[1].rows_affected, 1);
  EXPECT_EQ((*multi)[2].columns[0].name, "z");
  auto syntax = c->SimpleQuery(ctx, "SELECT 1; SELEC 2");
  // The server parses the whole string before it runs any of it, so the error in the second
  // statement fails the call and no result of the first is returned.
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().sqlstate(), "42601");

  // A failing row handler stops the read but leaves the connection usable.
  int calls = 0;
  // The handler fails on the third of 100 rows. Its error must reach the caller unchanged, it must
  // not be called again, and the unread rows must not turn up in the answer to the next query.
  auto st = c->QueryEach(ctx, "SELECT g FROM generate_series(1, 100) g", {},
                         [&](const std::vector<Column>&, const std::vector<CellView>& row) -> Status {
                           if (++calls == 3) return Fail("stop here");
                           EXPECT_FALSE(row[0].null);
                           return Ok();
                         });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(One(*c, "SELECT 'still fine'"), "still fine");
  ASSERT_TRUE(c->SimpleQuery(ctx, "DROP TABLE pg_client_t"));
}

TEST(PgClient, PipelinedInsertsInATransaction) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(60s);
  ASSERT_TRUE(c->SimpleQuery(ctx,
                             "DROP TABLE IF EXISTS pg_client_p; "
                             "CREATE TABLE pg_client_p (id int PRIMARY KEY, v text, b bytea)"));
  // Enough rows for many chunks, and wide rows so that the bytes bound applies too.
  std::vector<std::vector<Param>> rows;
  // Every seventh row carries 3000 characters and the others 10. The bytea column cycles through
  // all byte values, including 0, so that the sums below reveal a lost, swapped or truncated
  // parameter.
  for (int i = 0; i < 5000; ++i) {
    rows.push_back({Param::Text(std::to_string(i)), Param::Text(std::string(i % 7 == 0 ? 3000 : 10, 'v')),
                    Param::Binary(std::string(1, static_cast<char>(i % 256)), oid::kBytea)});
  }
  ASSERT_TRUE(c->Begin(ctx, {IsolationLevel::ReadCommitted, false}));
  // The status letters are the server's own: 'T' inside a transaction, 'I' idle, and 'E' in a
  // transaction that has failed and accepts nothing but its end.
  EXPECT_EQ(c->TxStatus(), 'T');
  auto counts = c->ExecBatch(ctx, "INSERT INTO pg_client_p VALUES ($1, $2, $3)", rows);
  ASSERT_TRUE(counts) << counts.error().message();
  ASSERT_EQ(counts->size(), rows.size());
  for (int64_t n : *counts) ASSERT_EQ(n, 1);
  auto mixed = c->Pipeline(ctx, {{"UPDATE pg_client_p SET v = 'w' WHERE id < $1", {Param::Text("10")}},
                                 {"DELETE FROM pg_client_p WHERE id >= 4990", {}},
                                 {"SELECT 1", {}}});
  ASSERT_TRUE(mixed) << mixed.error().message();
  // Ids 0 to 9 are updated, ids 4990 to 4999 are deleted, and a SELECT counts the rows it
  // returned, which gives 10, 10 and 1 in the order of the statements.
  EXPECT_EQ(*mixed, (std::vector<int64_t>{10, 10, 1}));
  ASSERT_TRUE(c->Commit(ctx));
  EXPECT_EQ(c->TxStatus(), 'I');
  // 4990 rows remain. 713 of them have an id divisible by 7, but 0 and 7 were overwritten with
  // "w", so the lengths are 711 * 3000 + 4269 * 10 + 10 * 1 = 2175700. The bytes are 19 full
  // cycles of 32640 plus 0 + 1 + ... + 125 = 7875, together 628035.
  EXPECT_EQ(One(*c, "SELECT count(*) || ':' || sum(length(v)) || ':' || sum(get_byte(b, 0)) FROM pg_client_p"),
            "4990:2175700:628035");

  // A failing statement fails the batch and leaves the transaction failed.
  ASSERT_TRUE(c->Begin(ctx));
  std::vector<std::vector<Param>> dup;
  for (int i = 0; i < 2000; ++i) dup.push_back({Param::Text(std::to_string(10000 + (i == 1500 ? 0 : i)))});
  // The bad key sits at index 1500 of 2000, with valid inserts both before and after it, so a
  // batch that kept its earlier part would show in the row count.
  dup[1500][0] = Param::Text("1");  // already present
  auto failed = c->ExecBatch(ctx, "INSERT INTO pg_client_p (id) VALUES ($1)", dup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlstate(), "23505");
  EXPECT_EQ(c->TxStatus(), 'E');
  EXPECT_FALSE(c->Broken());
  // The server answers COMMIT in a failed transaction with a rollback and not with an error. The
  // client has to report that as a failure, or the caller would believe the rows were stored. The
  // session is idle again either way.
  auto commit = c->Commit(ctx);
  EXPECT_FALSE(commit);
  EXPECT_EQ(c->TxStatus(), 'I');
  EXPECT_EQ(One(*c, "SELECT count(*) FROM pg_client_p"), "4990");

  // Outside a transaction a batch is one implicit transaction as well.
  failed = c->ExecBatch(ctx, "INSERT INTO pg_client_p (id) VALUES ($1)", dup);
  ASSERT_FALSE(failed);
  // The 1500 inserts ahead of the duplicate are undone too, so the count has not moved from 4990.
  EXPECT_EQ(One(*c, "SELECT count(*) FROM pg_client_p"), "4990");
  // The statement left behind by a failed batch does not stand in the next one's way.
  auto after = c->ExecBatch(ctx, "INSERT INTO pg_client_p (id) VALUES ($1)", {{Param::Text("-1")}, {Param::Text("-2")}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(One(*c, "SELECT count(*) FROM pg_client_p"), "4992");
  ASSERT_TRUE(c->SimpleQuery(ctx, "DROP TABLE pg_client_p"));
}

TEST(PgClient, PipelineWithLargeAnswersDoesNotDeadlock) {
  // Each statement answers with far more than it sends: the server's output fills the
  // socket while our requests are still going out.
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  // 3000 statements with two rows of 20000 characters each make about 120 MB of answers. A client
  // that sent everything before reading would wait on a server that is itself waiting for its
  // output to be read; the 60-second deadline turns such a hang into a failure.
  std::vector<BatchItem> items(3000, BatchItem{"SELECT repeat('x', 20000) FROM generate_series(1, $1::int)",
                                                {Param::Text("2")}});
  auto counts = c->Pipeline(Context::Background().WithTimeout(60s), items);
  ASSERT_TRUE(counts) << counts.error().message();
  ASSERT_EQ(counts->size(), items.size());
  EXPECT_EQ(counts->front(), 2);
  EXPECT_EQ(One(*c, "SELECT 'after'"), "after");
}

// Declared ahead because the cancel test for checked batches uses it before its definition further
// down.
bool BackendActive(Connection& observer, int32_t pid);

// A checked batch stops at its first failure, names that statement, and the
// transaction it ran in is rolled back whole.
TEST(PgClient, CheckedPipelineStopsAtTheFailingStatement) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(60s);
  ASSERT_TRUE(c->SimpleQuery(ctx,
                             "DROP TABLE IF EXISTS pg_client_k; "
                             "CREATE TABLE pg_client_k (id int PRIMARY KEY, v text)"));
  constexpr size_t kCount = 3000;
  // Three places where a statement can fail: the server rejects it, the caller's check refuses its
  // count although the server ran it, or the client cannot send its text at all.
  enum class Fault { Server, Count, Unsendable };
  struct Case {
    std::string name;
    Fault fault;
    size_t at;
  };
  for (const Case& tc : std::vector<Case>{{"duplicate key", Fault::Server, 1777},
                                          {"refused count", Fault::Count, 2100},
                                          {"NUL in the text", Fault::Unsendable, 2500},
                                          {"first statement", Fault::Server, 0}}) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c->Begin(ctx));
    std::string insert = "INSERT INTO pg_client_k VALUES ($1, $2)";
    // The NUL is appended as a char, since appending it as a string literal would add nothing.
    // Both texts are declared outside the callback because it only hands out views of them.
    std::string bad = insert + '\0';
    std::vector<size_t> checked;
    auto out = c->CheckedPipeline(
        ctx, kCount,
        [&](size_t i, std::string_view& sql, std::vector<Param>& params) -> Status {
          sql = tc.fault == Fault::Unsendable && i == tc.at ? std::string_view(bad) : std::string_view(insert);
          // A key used twice makes the server fail the statement.
          size_t id = tc.fault == Fault::Server && i == tc.at && tc.at > 0 ? 1 : i + 1;
          // At the first statement: a text the server cannot parse.
          if (tc.fault == Fault::Server && tc.at == 0 && i == 0) sql = "INSERT INTO pg_client_k VALUES ($1, $2, 3)";
          // Statement i normally inserts id i + 1. In the duplicate case statement 1777 uses id 1
          // instead, which statement 0 has already inserted in the same transaction.
          params = {Param::Text(std::to_string(id)), Param::Text(std::string(200, 'w'))};
          return Ok();
        },
        [&](size_t i, int64_t affected) -> Status {
          // The index is recorded before the count is judged, so a refused statement is in this
          // list although it is missing from out.counts. For the refusal at 2100 that means 2101
          // checks but 2100 counts.
          checked.push_back(i);
          if (affected != 1) return Fail("count " + std::to_string(affected));
          if (tc.fault == Fault::Count && i == tc.at) return Fail("refused " + std::to_string(i));
          return Ok();
        });
    ASSERT_TRUE(out.error);
    // The number of accepted counts is also the index of the failing statement, which is how a
    // caller finds out which one it was.
    EXPECT_EQ(out.counts.size(), tc.at);
    switch (tc.fault) {
      case Fault::Server:
        // The first-statement case supplies three values for two columns, which the server reports
        // as 42601, a syntax error. The duplicate key gives 23505.
        EXPECT_EQ(out.error->sqlstate(), tc.at == 0 ? "42601" : "23505") << out.error->message();
        EXPECT_EQ(c->TxStatus(), 'E');
        break;
      case Fault::Count:
        EXPECT_EQ(out.error->message(), "refused " + std::to_string(tc.at));
        break;
      case Fault::Unsendable:
        EXPECT_EQ(out.error->kind(), ErrorKind::Invalid) << out.error->message();
        break;
    }
    // Every answer up to the failing one was checked once, in order, and none after it.
    size_t last_checked = tc.fault == Fault::Count ? tc.at + 1 : tc.at;
    ASSERT_EQ(checked.size(), last_checked);
    for (size_t i = 0; i < checked.size(); ++i) ASSERT_EQ(checked[i], i);
    EXPECT_FALSE(c->Broken());
    // The transaction is ended whatever the fault was. The next case inserts the same ids again
    // and depends on the table being empty.
    ASSERT_TRUE(c->Rollback(ctx));
    EXPECT_EQ(One(*c, "SELECT count(*) FROM pg_client_k"), "0");
  }
  // A whole batch goes through and the session carries on with other statements.
  ASSERT_TRUE(c->Begin(ctx));
  auto out = c->CheckedPipeline(
      ctx, 3,
      [&](size_t i, std::string_view& sql, std::vector<Param>& params) -> Status {
        // The third statement gets 3 as its parameter, but only ids 1 and 2 exist, so its count is
        // 2. It also switches to a different text in the middle of the batch.
        sql = i == 2 ? "UPDATE pg_client_k SET v = 'u' WHERE id <= $1" : "INSERT INTO pg_client_k VALUES ($1, 'x')";
        params = {Param::Text(std::to_string(i + 1))};
        return Ok();
      },
      [](size_t, int64_t) { return Ok(); });
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.counts, (std::vector<int64_t>{1, 1, 2}));
  ASSERT_TRUE(c->Commit(ctx));
  EXPECT_EQ(One(*c, "SELECT string_agg(id || v, ',' ORDER BY id) FROM pg_client_k"), "1u,2u");
  ASSERT_TRUE(c->SimpleQuery(ctx, "DROP TABLE pg_client_k"));
}

// Texts that take turns in a batch, more of them than the session keeps prepared at
// once, with failures in between: every statement runs with its own text, a failed batch
// does not stand in the way of the next one with the same texts, and a finished batch
// leaves no prepared statement behind.
TEST(PgClient, CheckedPipelineWithTextsTakingTurns) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(60s);
  ASSERT_TRUE(c->SimpleQuery(ctx,
                             "DROP TABLE IF EXISTS pg_client_t; "
                             "CREATE TABLE pg_client_t (id int PRIMARY KEY, v int)"));
  constexpr size_t kCount = 1500;
  struct Case {
    std::string name;
    size_t texts;
    size_t fail_at;       // SIZE_MAX: none
    bool parse_failure;   // the failing statement has a text of its own that the server refuses
    std::string sqlstate;
  };
  // All cases run on one connection, and their order matters: a batch that failed is followed by
  // one using some of the same texts, so anything left over from the failure would disturb it.
  for (const Case& tc : std::vector<Case>{{"duplicate key", 3, 700, false, "23505"},
                                          {"two texts", 2, SIZE_MAX, false, ""},
                                          {"more texts than names", 11, SIZE_MAX, false, ""},
                                          {"refused text", 11, 900, true, "42601"},
                                          {"three texts after a refused one", 3, SIZE_MAX, false, ""},
                                          {"one text", 1, SIZE_MAX, false, ""}}) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c->Begin(ctx));
    std::vector<std::string> texts;
    // Each text writes its own number k into v, so every row records which text inserted it.
    for (size_t k = 0; k < tc.texts; ++k) texts.push_back("INSERT INTO pg_client_t VALUES ($1, " + std::to_string(k) + ")");
    const std::string refused = "INSERT INTO pg_client_t VALUES ($1, 1, 2)";
    auto out = c->CheckedPipeline(
        ctx, kCount,
        [&](size_t i, std::string_view& sql, std::vector<Param>& params) -> Status {
          sql = tc.parse_failure && i == tc.fail_at ? std::string_view(refused) : std::string_view(texts[i % tc.texts]);
          // The duplicate-key case gives statement 700 the id 0, already taken by statement 0.
          // With fail_at at SIZE_MAX the index never matches and every id is simply i.
          params = {Param::Text(std::to_string(!tc.parse_failure && i == tc.fail_at ? 0 : i))};
          return Ok();
        },
        [](size_t, int64_t affected) -> Status { return affected == 1 ? Ok() : Fail("miscounted"); });
    if (tc.fail_at != SIZE_MAX) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->sqlstate(), tc.sqlstate) << out.error->message();
      EXPECT_EQ(out.counts.size(), tc.fail_at);
      EXPECT_FALSE(c->Broken());
      ASSERT_TRUE(c->Rollback(ctx));
      EXPECT_EQ(One(*c, "SELECT count(*) FROM pg_client_t"), "0");
      // The rollback has already emptied the table, so the checks and the TRUNCATE for a
      // successful batch are skipped.
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(out.counts, std::vector<int64_t>(kCount, 1));
    ASSERT_TRUE(c->Commit(ctx));
    // Row i carries the number of the text it was written with.
    EXPECT_EQ(One(*c, "SELECT count(*) FILTER (WHERE v = id % " + std::to_string(tc.texts) + ") FROM pg_client_t"),
              std::to_string(kCount));
    EXPECT_EQ(One(*c, "SELECT count(*) FROM pg_catalog.pg_prepared_statements"), "0");
    // This batch was committed, so its ids must be removed before the next case inserts them
    // again.
    ASSERT_TRUE(c->SimpleQuery(ctx, "TRUNCATE pg_client_t"));
  }
  ASSERT_TRUE(c->SimpleQuery(ctx, "DROP TABLE pg_client_t"));
}

// Far more statements than the socket buffers hold in either direction, all with one
// text: every count arrives and the rows are all there.
TEST(PgClient, CheckedPipelineLargerThanTheSocketBuffers) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(240s);
  ASSERT_TRUE(c->SimpleQuery(ctx,
                             "DROP TABLE IF EXISTS pg_client_w; "
                             "CREATE TABLE pg_client_w (id int PRIMARY KEY, a text, b text)"));
  constexpr size_t kCount = 100000;
  ASSERT_TRUE(c->Begin(ctx));
  int64_t sum = 0;
  auto out = c->CheckedPipeline(
      ctx, kCount,
      [&](size_t i, std::string_view& sql, std::vector<Param>& params) -> Status {
        sql = "INSERT INTO pg_client_w VALUES ($1, $2, $3)";
        // The two texts hold 700 characters plus i % 100 per row. Over 100000 rows that is
        // 70000000 + 1000 * 4950 = 74950000, the sum checked at the end.
        params = {Param::Text(std::to_string(i)), Param::Text(std::string(400 + i % 100, 'a')),
                  Param::Text(std::string(300, static_cast<char>('a' + i % 26)))};
        return Ok();
      },
      [&](size_t, int64_t affected) -> Status {
        // Summing here shows that the callback itself saw every count, independently of the list
        // that the call returns.
        sum += affected;
        return Ok();
      });
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.counts.size(), kCount);
  EXPECT_EQ(sum, static_cast<int64_t>(kCount));
  ASSERT_TRUE(c->Commit(ctx));
  EXPECT_EQ(One(*c, "SELECT count(*) || ':' || sum(length(a) + length(b)) FROM pg_client_w"), "100000:74950000");
  ASSERT_TRUE(c->SimpleQuery(ctx, "DROP TABLE pg_client_w"));
}

// A stop or a deadline in the middle of a long batch ends it at once: the statement
// running on the server is cancelled and nothing of the batch stays.
TEST(PgClient, CheckedPipelineStopsOnCancelAndDeadline) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  // A second session does the looking, because the one running the batch is unusable afterwards
  // and cannot report on itself.
  auto observer = MustConnect(Options(*server));
  ASSERT_TRUE(observer);
  ASSERT_TRUE(observer->SimpleQuery(Context::Background().WithTimeout(10s),
                                    "DROP TABLE IF EXISTS pg_client_c; CREATE TABLE pg_client_c (id int)"));
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "deadline");
    auto c = MustConnect(Options(*server));
    ASSERT_TRUE(c);
    int32_t pid = c->BackendPID();
    // BEGIN has its own time limit, so the deadline under test applies to the batch alone.
    ASSERT_TRUE(c->Begin(Context::Background().WithTimeout(10s)));
    Context ctx = by_stop ? Context::Background().WithCancel() : Context::Background().WithTimeout(1500ms);
    // Declared inside the loop so that it is joined at the end of each round; in the deadline
    // round it stays empty and there is nothing to join.
    std::jthread stopper;
    if (by_stop) {
      stopper = std::jthread([ctx] {
        std::this_thread::sleep_for(1500ms);
        ctx.Cancel();
      });
    }
    // Each statement sleeps a little, so the batch is still running when its time is up.
    auto start = std::chrono::steady_clock::now();
    auto out = c->CheckedPipeline(
        ctx, 200000,
        [&](size_t i, std::string_view& sql, std::vector<Param>& params) -> Status {
          // Every hundredth statement sleeps 50 ms. The 200000 statements would sleep for 100
          // seconds in total, far past the 1.5 seconds allowed, while many inserts still finish
          // before then.
          sql = i % 100 == 99 ? "SELECT pg_sleep(0.05)" : "INSERT INTO pg_client_c VALUES ($1)";
          if (i % 100 != 99) params = {Param::Text(std::to_string(i))};
          return Ok();
        },
        [](size_t, int64_t) { return Ok(); });
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), by_stop ? ErrorKind::Cancelled : ErrorKind::Deadline) << out.error->message();
    EXPECT_GT(out.counts.size(), 0u);
    EXPECT_LT(out.counts.size(), 200000u);
    // The lower bound, with 100 ms of slack, shows that the batch ended because of the stop or
    // deadline and not through an earlier error; the upper one shows that it did not run on.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(c->Broken());
    bool active = true;
    // The cancel reaches the server separately from the batch's return, so the backend may still
    // be active for a moment. It is polled for up to about 5 seconds.
    for (int i = 0; i < 100 && active; ++i) {
      active = BackendActive(*observer, pid);
      if (active) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(active);
    // The transaction was never committed, so another session must see none of its rows.
    EXPECT_EQ(One(*observer, "SELECT count(*) FROM pg_client_c"), "0");
  }
  ASSERT_TRUE(observer->SimpleQuery(Context::Background().WithTimeout(10s), "DROP TABLE pg_client_c"));
}

TEST(PgClient, TransactionOptions) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  auto ctx = Context::Background().WithTimeout(10s);
  // The second option asks for a read-only transaction. The settings are read back from the
  // server, which shows that they took effect there.
  ASSERT_TRUE(c->Begin(ctx, {IsolationLevel::RepeatableRead, true}));
  EXPECT_EQ(One(*c, "SHOW transaction_isolation"), "repeatable read");
  EXPECT_EQ(One(*c, "SHOW transaction_read_only"), "on");
  auto w = c->Exec(ctx, "CREATE TEMP TABLE pg_client_ro (x int)");
  ASSERT_FALSE(w);
  // 25006 is the server's refusal to write in a read-only transaction. It leaves the transaction
  // failed, so the rollback below is needed before another can begin.
  EXPECT_EQ(w.error().sqlstate(), "25006");
  ASSERT_TRUE(c->Rollback(ctx));
  ASSERT_TRUE(c->Begin(ctx, {IsolationLevel::Serializable, false}));
  EXPECT_EQ(One(*c, "SHOW transaction_isolation"), "serializable");
  ASSERT_TRUE(c->Commit(ctx));
}

// True while the backend with `pid` still runs a statement.
bool BackendActive(Connection& observer, int32_t pid) {
  auto r = observer.QueryRow(Context::Background().WithTimeout(5s),
                             "SELECT state FROM pg_stat_activity WHERE pid = $1", {Param::Text(std::to_string(pid))});
  // QueryRow treats a missing row as an error, so a backend that has gone gives false, as does a
  // failed lookup. The observer must be a different session: a session asking about its own pid
  // would find itself active.
  return r && r->rows[0][0] == "active";
}

TEST(PgClient, DeadlineAndStopCancelTheStatementAndDiscardTheConnection) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto observer = MustConnect(Options(*server));
  ASSERT_TRUE(observer);
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "deadline");
    auto c = MustConnect(Options(*server));
    ASSERT_TRUE(c);
    int32_t pid = c->BackendPID();
    Context ctx = by_stop ? Context::Background().WithCancel() : Context::Background().WithTimeout(300ms);
    std::jthread stopper;
    if (by_stop) {
      stopper = std::jthread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    // The sleep is far longer than the 5 seconds allowed below, so returning in time is only
    // possible if the wait was interrupted.
    auto r = c->QueryRow(ctx, "SELECT pg_sleep(30)");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), by_stop ? ErrorKind::Cancelled : ErrorKind::Deadline);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(c->Broken());
    // Even with a fresh context the broken connection refuses work, so an answer belonging to the
    // abandoned statement can never be taken for the result of a new one.
    EXPECT_FALSE(c->Query(Context::Background(), "SELECT 1"));
    // The server stopped the statement rather than sleeping on.
    bool active = true;
    for (int i = 0; i < 50 && active; ++i) {
      active = BackendActive(*observer, pid);
      if (active) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(active);
  }
}

TEST(PgClient, ExplicitCancelEndsTheStatementAndKeepsTheSession) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto c = MustConnect(Options(*server));
  ASSERT_TRUE(c);
  // Cancel is called from another thread while QueryRow is still blocked on the same connection,
  // so it has to work alongside a running query.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c->Cancel(Context::Background().WithTimeout(5s)));
  });
  auto r = c->QueryRow(Context::Background().WithTimeout(20s), "SELECT pg_sleep(30)");
  // Joining first ensures that the cancel call has finished before the connection is used again.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate(), "57014");
  // Here the query's own context never ended. The server's answer, 57014 for a cancelled query,
  // was read like any other error, so the session survives, unlike after a deadline or stop.
  EXPECT_FALSE(c->Broken());
  EXPECT_EQ(One(*c, "SELECT 'usable'"), "usable");
}

TEST(PgClient, CallerSuppliedDialerIsUsedForSessionsAndCancels) {
  auto server = testing::PostgresServer();
  ZARN_NEED_SERVER(server);
  auto o = Options(*server);
  std::atomic<int> dials{0};
  std::string dialled_host;
  // The .invalid domain is reserved and never resolves, so a connect that bypassed the dialer
  // would fail.
  o.host = "db.invalid";  // only the dialer knows where the server is
  // The server address is copied into the callback, while the counter and the host string are
  // captured by reference; both are declared before the connection and so outlive it.
  o.dialer = [&, real = *server](const Context& ctx, const std::string& host, int port) -> Result<int> {
    ++dials;
    dialled_host = host + ":" + std::to_string(port);
    return DialTCP(ctx, real.host, real.port);
  };
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(dialled_host, "db.invalid:" + std::to_string(server->port));
  EXPECT_EQ(One(*c, "SELECT 1"), "1");
  // The short deadline makes the client send a cancel request, which PostgreSQL expects on a
  // connection of its own, hence the second dial.
  auto r = c->QueryRow(Context::Background().WithTimeout(200ms), "SELECT pg_sleep(10)");
  ASSERT_FALSE(r);
  EXPECT_EQ(dials.load(), 2);  // the cancel request went through the dialer too

  o.dialer = [](const Context&, const std::string&, int) -> Result<int> { return Fail(Error::IO("no route")); };
  auto failed = Connect(Context::Background().WithTimeout(5s), o);
  ASSERT_FALSE(failed);
  // The dialer's error comes back with its message unchanged, so the caller sees the real cause.
  EXPECT_EQ(failed.error().message(), "no route");
}

}  // namespace
}  // namespace zarn::database::pg
