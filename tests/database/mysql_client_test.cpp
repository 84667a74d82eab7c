/*
 * Exercises the MySQL client from connecting to reading rows, against live MariaDB servers and
 * once against a scripted server in a thread. A test usually fills its settings with Options,
 * opens a session with MustConnect and reads single values with One. One distinction runs through
 * the tests: after a server error or a failing row sink the session stays usable, while a
 * deadline, a cancel or a read timeout leaves it Broken. Temporary tables exist only within their
 * session, so the tests that create them stay on that connection.
 */
#include "database/mysql/client.h"

#include <errmsg.h>
#include <mysql.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "support/fake_mysql_server.h"
#include "support/test_servers.h"

namespace zarn::database::mysql {
namespace {

using namespace std::chrono_literals;

ConnectOptions Options(const testing::ServerAddress& s) {
  ConnectOptions o;
  o.host = s.host;
  o.port = s.port;
  o.user = s.user;
  o.password = s.password;
  o.database = s.database;
  return o;
}

// Gives null after recording the failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers have to check the pointer before using it.
std::unique_ptr<Conn> MustConnect(const ConnectOptions& o) {
  auto c = Conn::Connect(Context::Background().WithTimeout(10s), o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

std::string One(Conn& c, std::string_view sql, const Args& args = {}) {
  auto r = c.Query(Context::Background(), sql, args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r || r->rows.empty() || !r->rows[0][0]) return "<none>";
  return *r->rows[0][0];
}

// Asks the server itself for the session's state, so the test sees what took effect and not merely
// what the client asked for.
TEST(MySQLClient, SessionSettings) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto c = MustConnect(Options(*s));
  ASSERT_TRUE(c);
  EXPECT_EQ(One(*c, "SELECT @@session.time_zone"), "+00:00");
  EXPECT_EQ(One(*c, "SELECT @@collation_connection"), "utf8mb4_general_ci");
  EXPECT_EQ(One(*c, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_EQ(One(*c, "SELECT DATABASE()"), s->database);
  EXPECT_FALSE(c->UsesTLS());
  EXPECT_NE(c->ServerVersion().find("MariaDB"), std::string::npos);
  // "localhost" still goes over TCP to the given port, never to a local socket.
  auto o = Options(*s);
  o.host = "localhost";
  auto lc = MustConnect(o);
  ASSERT_TRUE(lc);
  EXPECT_EQ(One(*lc, "SELECT @@port"), std::to_string(s->port));

  // No socket of ours leaks into a started process.
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  int sockets = 0;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, hence the zeroed buffer and the spare byte. Entries that are
    // not links, such as "." and "..", fail here and are skipped along with ordinary files.
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string_view(target).rfind("socket:", 0) != 0) continue;
    ++sockets;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  closedir(d);
  // Both connections are still open, so at least two sockets must be seen. Without this check the
  // loop would also pass if it had found none.
  EXPECT_GE(sockets, 2);
}

// Row 1 already holds v = 5, so the UPDATE changes nothing. MySQL by default reports changed rows,
// which would be 0 here; the client has to ask for matched rows to get 1, as callers may take 0 to
// mean that the row is gone.
TEST(MySQLClient, UpdateCountsMatchedRows) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto c = MustConnect(Options(*s));
  ASSERT_TRUE(c);
  Context ctx = Context::Background();
  ASSERT_TRUE(c->Exec(ctx, "CREATE TEMPORARY TABLE found_rows (id INT PRIMARY KEY, v INT)", {}));
  ASSERT_TRUE(c->Exec(ctx, "INSERT INTO found_rows VALUES (1, 5), (2, 6)", {}));
  // Empty arguments take the text protocol, {5, 1} a prepared statement; both must count alike.
  for (const Args& args : {Args{}, Args{5, 1}}) {
    auto r = args.empty() ? c->Exec(ctx, "UPDATE found_rows SET v = 5 WHERE id = 1", {})
                          : c->Exec(ctx, "UPDATE found_rows SET v = ? WHERE id = ?", args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rows_affected, 1) << "an unchanged row still counts as matched";
  }
}

// The same table read through the text protocol and as a prepared statement gives the
// same column types and the same cell texts.
TEST(MySQLClient, TextAndPreparedReadsAgree) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto c = MustConnect(Options(*s));
  ASSERT_TRUE(c);
  Context ctx = Context::Background();
  ASSERT_TRUE(c->Exec(ctx,
                      "CREATE TEMPORARY TABLE kinds (id INT PRIMARY KEY, i INT, u INT UNSIGNED, big BIGINT UNSIGNED,"
                      " t TINYINT, f FLOAT, d DOUBLE, n DECIMAL(20,4), dt DATETIME(3), dd DATE, tm TIME,"
                      " ts TIMESTAMP NULL, y YEAR, vc VARCHAR(20), vb VARBINARY(20), bl BLOB, tx TEXT, b BIT(10),"
                      " j JSON, e ENUM('a','b'), nul INT)",
                      {}));
  // Many values sit at the edge of their type: 18446744073709551615 is 2^64-1 and does not fit a
  // signed 64-bit integer, and -838:59:59 is the lowest TIME.
  ASSERT_TRUE(c->Exec(ctx,
                      "INSERT INTO kinds VALUES (1, -7, 4294967295, 18446744073709551615, -128, 0.1, 1e300,"
                      " '-12345.6789', '2024-02-29 23:59:58.125', '0001-01-01', '-838:59:59',"
                      " '2038-01-19 03:14:07', 2024, 'añ\\'x', X'00FF10', X'000102', 'text', b'1000000001',"
                      " '{\"k\": [1, 2]}', 'b', NULL)",
                      {}));
  auto text = c->Query(ctx, "SELECT * FROM kinds", {});
  // The argument is what sends this read through a prepared statement, where numbers and times
  // arrive in binary and the client has to write the text itself.
  auto prepared = c->Query(ctx, "SELECT * FROM kinds WHERE id = ?", {1});
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(text->rows.size(), 1u);
  ASSERT_EQ(prepared->rows.size(), 1u);

  struct Want {
    const char* type;
    std::optional<std::string> cell;
  };
  // FLOAT must be printed at single precision: 0.1 widened to a double would read
  // 0.10000000149011612. BIT(10) comes as raw bytes, high byte first: b'1000000001' is 513, or
  // 0x0201, hence "\x02\x01". Binary cells carry a length because they contain NULs.
  const std::vector<Want> want = {
      {"INT", "1"},
      {"INT", "-7"},
      {"UNSIGNED INT", "4294967295"},
      {"UNSIGNED BIGINT", "18446744073709551615"},
      {"TINYINT", "-128"},
      {"FLOAT", "0.1"},
      {"DOUBLE", "1e300"},
      {"DECIMAL", "-12345.6789"},
      {"DATETIME", "2024-02-29 23:59:58.125"},
      {"DATE", "0001-01-01"},
      {"TIME", "-838:59:59"},
      {"TIMESTAMP", "2038-01-19 03:14:07"},
      {"YEAR", "2024"},
      {"VARCHAR", "añ'x"},
      {"VARBINARY", std::string("\x00\xff\x10", 3)},
      {"BLOB", std::string("\x00\x01\x02", 3)},
      {"TEXT", "text"},
      {"BIT", std::string("\x02\x01", 2)},
      {"TEXT", "{\"k\": [1, 2]}"},  // MariaDB's JSON is LONGTEXT
      {"CHAR", "b"},
      {"INT", std::nullopt},
  };
  for (const auto* rs : {&*text, &*prepared}) {
    // The loop below indexes the columns by the size of want, so a different count has to end the
    // test here.
    ASSERT_EQ(rs->columns.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(rs->columns[i].name + (rs == &*text ? " (text)" : " (prepared)"));
      EXPECT_EQ(rs->columns[i].type, want[i].type);
      EXPECT_EQ(rs->rows[0][i], want[i].cell);
    }
  }
}

// Streamed rows, through the text protocol and a prepared statement, are the stored
// result's rows, values longer than a streamed fetch buffer included. A sink's failure
// ends the read with it and the session (here inside a transaction) reads on; a stop
// between rows ends the read and the connection.
TEST(MySQLClient, StreamedRowsAreTheStoredRows) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto c = MustConnect(Options(*s));
  ASSERT_TRUE(c);
  Context ctx = Context::Background();
  ASSERT_TRUE(c->Exec(ctx,
                      "CREATE TEMPORARY TABLE streamed (id INT PRIMARY KEY, u BIGINT UNSIGNED, f FLOAT, d DOUBLE,"
                      " n DECIMAL(20,4), dt DATETIME(6), tm TIME, vc VARCHAR(20), bl LONGBLOB, tx LONGTEXT, nul INT)",
                      {}));
  // Both values are longer than 65535 bytes. The second also has bytes that are not valid UTF-8
  // and ends in a NUL and a 1, so text conversion or reading up to a NUL would damage it.
  const std::string longText(200000, 'x');
  const std::string longBytes = std::string(70000, '\xfe') + std::string("\x00\x01", 2);
  // The order of the rows is deliberate for the read below: short values, then long ones, then
  // NULLs. Buffers must grow for row 2, and nothing left in them from row 2 may show up in row 3.
  ASSERT_TRUE(c->Exec(ctx,
                      "INSERT INTO streamed VALUES (1, 18446744073709551615, 0.1, -1e-7, '-12345.6789',"
                      " '2024-02-29 23:59:58.000125', '-838:59:59', 'añ', X'00FF', 'short', NULL),"
                      " (2, 0, 3.5, 2.25, '0', '0001-01-01 00:00:00', '00:00:00', '', ?, ?, 7),"
                      " (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
                      {Bytes{longBytes}, longText}));

  // Rebuilds a stored result from streamed rows. Each cell is copied into a string of its own, so
  // the collected rows do not depend on what a CellRef points to once the sink has returned.
  auto stream = [&](const Context& cx, std::string_view sql, const Args& args, ResultSet& out) {
    return c->QueryEach(cx, sql, args,
                        [&](const std::vector<ResultColumn>& cols, const std::vector<CellRef>& row) -> Status {
                          out.columns = cols;
                          auto& cells = out.rows.emplace_back();
                          for (const auto& cell : row) cells.push_back(cell ? Cell(std::string(*cell)) : std::nullopt);
                          return Ok();
                        });
  };
  // The second statement's "id > 0" matches the same three rows, so both protocols have to deliver
  // the same result.
  const struct {
    const char* sql;
    Args args;
  } reads[] = {{"SELECT * FROM streamed ORDER BY id", {}}, {"SELECT * FROM streamed WHERE id > ? ORDER BY id", {0}}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.sql);
    auto stored = c->Query(ctx, read.sql, read.args);
    ASSERT_TRUE(stored) << stored.error().message();
    ResultSet streamed;
    ASSERT_TRUE(stream(ctx, read.sql, read.args, streamed));
    ASSERT_EQ(streamed.rows.size(), 3u);
    EXPECT_EQ(streamed.rows, stored->rows);
    ASSERT_EQ(streamed.columns.size(), stored->columns.size());
    for (size_t i = 0; i < streamed.columns.size(); ++i) {
      EXPECT_EQ(streamed.columns[i].name, stored->columns[i].name);
      EXPECT_EQ(streamed.columns[i].type, stored->columns[i].type);
    }
    // The stored rows come from the same client, so a fault common to both reads would pass the
    // comparison above. These checks go back to the inserted values.
    EXPECT_EQ(streamed.rows[1][8], longBytes);
    EXPECT_EQ(streamed.rows[1][9], longText);
    // The fraction is 125 microseconds, so its leading zeros have to survive: ".000125", not
    // ".125".
    EXPECT_EQ(streamed.rows[0][5], "2024-02-29 23:59:58.000125");
  }

  ASSERT_TRUE(c->Begin(ctx, TxOptions{}));
  for (const auto& read : reads) {
    SCOPED_TRACE(read.sql);
    int calls = 0;
    // Fails on the first of three rows. One call in total means that the remaining rows are not
    // offered to a sink that has given up.
    auto st = c->QueryEach(ctx, read.sql, read.args, [&](const auto&, const auto&) -> Status {
      ++calls;
      return Fail("enough");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "enough");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(c->Broken());
    // The unread rows must be out of the way by now, or this query could not be answered on the
    // same connection. The COMMIT after the loop shows that the transaction was kept as well.
    EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM streamed"), "3");
  }
  ASSERT_TRUE(c->Commit(ctx));

  for (const auto& read : reads) {
    SCOPED_TRACE(read.sql);
    // Each pass needs a connection of its own, because the stop leaves it broken. The table can
    // reuse the name, since temporary tables of different sessions do not clash.
    auto conn = MustConnect(Options(*s));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec(ctx, "CREATE TEMPORARY TABLE streamed (id INT PRIMARY KEY)", {}));
    // MariaDB's sequence tables produce the numbers, here 1 to 1000, so plenty of rows are still
    // unread when the stop comes.
    ASSERT_TRUE(conn->Exec(ctx, "INSERT INTO streamed SELECT seq FROM seq_1_to_1000", {}));
    Context stoppable = Context::Background().WithCancel();
    int calls = 0;
    // The sink returns Ok even while cancelling, so the error can only come from the context.
    // Exactly two calls show that it is checked before the third row is handed over.
    auto st = conn->QueryEach(stoppable, read.sql, read.args, [&](const auto&, const auto&) -> Status {
      if (++calls == 2) stoppable.Cancel();
      return Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(conn->Broken());
  }
}

TEST(MySQLClient, ArgumentsRoundTrip) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto c = MustConnect(Options(*s));
  ASSERT_TRUE(c);
  // Four bytes: "a", NUL, "b" and 0xFF. HEX(?) makes them visible as 610062FF, which shows that
  // the length is sent and no character conversion happens.
  const std::string zeros("a\0b\xff", 4);
  // -9007199254740993 is -(2^53+1), which a double cannot hold; a detour through one would give
  // ...992. The unsigned value needs all 64 bits. The text with a quote and a DROP has to come
  // back unchanged, as data.
  auto r = c->Query(Context::Background(), "SELECT ?, ?, ?, ?, ?, ?, HEX(?), ?",
                    {nullptr, true, int64_t{-9007199254740993}, uint64_t{18446744073709551615ull}, 2.5,
                     "x'); DROP TABLE t; --", Bytes{zeros}, BinaryParameter{"bin"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  const auto& row = r->rows[0];
  EXPECT_EQ(row[0], std::nullopt);
  EXPECT_EQ(row[1], "1");
  EXPECT_EQ(row[2], "-9007199254740993");
  EXPECT_EQ(row[3], "18446744073709551615");
  EXPECT_EQ(row[4], "2.5");
  EXPECT_EQ(row[5], "x'); DROP TABLE t; --");
  EXPECT_EQ(row[6], "610062FF");
  EXPECT_EQ(row[7], "bin");

  // Two arguments for one placeholder are reported as Invalid, a different kind from the server's
  // own errors.
  auto wrong = c->Query(Context::Background(), "SELECT ?", {1, 2});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Invalid);
}

TEST(MySQLClient, ServerErrorsKeepNumberAndSession) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto o = Options(*s);
  {
    auto bad = o;
    // The prefix makes the password wrong whatever the real one is, and gives the search below a
    // non-empty text to look for.
    bad.password = "wrong-" + s->password;
    auto c = Conn::Connect(Context::Background().WithTimeout(10s), bad);
    ASSERT_FALSE(c);
    ASSERT_TRUE(c.error().Is(ErrorKind::MySQL));
    // MySQL's number for access denied; 1049 below is an unknown database and 1064 a syntax error.
    EXPECT_EQ(c.error().code(), 1045);
    EXPECT_EQ(c.error().message().find(bad.password), std::string::npos);
  }
  {
    auto bad = o;
    bad.database = "zarn_no_such_db";
    auto c = Conn::Connect(Context::Background().WithTimeout(10s), bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code(), 1049);
  }
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  // The plain statement fails when it is run, the one with a placeholder already when it is
  // prepared. Both must carry the same number and SQLSTATE and leave the session fit for the next
  // query.
  for (const Args& args : {Args{}, Args{1}}) {
    auto r = c->Query(Context::Background(), args.empty() ? "SELEC 1" : "SELEC ?", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::MySQL);
    EXPECT_EQ(r.error().code(), 1064);
    EXPECT_EQ(r.error().sqlstate(), "42000");
    EXPECT_FALSE(c->Broken());
  }
  EXPECT_EQ(One(*c, "SELECT 2"), "2");
}

TEST(MySQLClient, ContextEndsBlockedQuery) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  {
    auto c = MustConnect(Options(*s));
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    // The wait is far shorter than the 10 second sleep, so returning within 3 seconds shows that
    // the deadline ended the query; the margin is for slow machines.
    auto r = c->Query(Context::Background().WithTimeout(300ms), "SELECT SLEEP(10)", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The answer to the interrupted query is still outstanding, and a later query could mistake it
    // for its own, so the connection must not be used again.
    EXPECT_TRUE(c->Broken());
    EXPECT_FALSE(c->Alive());
  }
  {
    auto c = MustConnect(Options(*s));
    ASSERT_TRUE(c);
    Context ctx = Context::Background().WithCancel();
    // The thread holds a copy of the context, and cancelling the copy has to reach the query
    // waiting on the original. The jthread joins at the end of the block.
    std::jthread stopper([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = c->Query(ctx, "SELECT SLEEP(?)", {10});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(c->Broken());
  }
}

TEST(MySQLClient, OwnReadLimitEndsSilentServer) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto o = Options(*s);
  // The context here has no deadline, so this limit is the only thing that can end the wait.
  o.read_timeout = std::chrono::milliseconds(1000);
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Query(Context::Background(), "SELECT SLEEP(5)", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Deadline) << r.error().message();
  // The lower bound shows that the client waited for its limit, with 100 ms of slack, instead of
  // failing at once. The upper bound lies below the 5 second sleep, so the result cannot be the
  // server's late answer.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(c->Broken());
}

TEST(MySQLClient, LivenessNoticesClosedSession) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto victim = MustConnect(Options(*s));
  auto killer = MustConnect(Options(*s));
  ASSERT_TRUE(victim && killer);
  // Alive has to be true first, or the false seen later would prove nothing.
  EXPECT_TRUE(victim->Alive());
  std::string id = One(*victim, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(killer->Exec(Context::Background(), "KILL CONNECTION " + id, {}));
  bool dead = false;
  // The kill takes effect a little after the statement returns, so poll up to 50 times at 20 ms,
  // about one second in all.
  for (int i = 0; i < 50 && !dead; ++i) {
    dead = !victim->Alive();
    if (!dead) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dead);
}

TEST(MySQLClient, TLSModesAgainstPlainServer) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto o = Options(*s);
  // The lambda is called on the spot, so has_tls is a plain bool. It is asked before o.tls is
  // changed below.
  auto has_tls = [&] {
    auto c = MustConnect(o);
    return c && One(*c, "SELECT @@have_ssl") == "YES";
  }();
  if (has_tls) GTEST_SKIP() << "the test server offers TLS";
  o.tls = TLSMode::Preferred;
  auto c = MustConnect(o);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->UsesTLS());
  // Both modes demand TLS. Against a server without it they must fail with the connector's own
  // error and not go on in the clear, as Preferred does above.
  for (TLSMode mode : {TLSMode::SkipVerify, TLSMode::Verify}) {
    o.tls = mode;
    auto r = Conn::Connect(Context::Background().WithTimeout(10s), o);
    ASSERT_FALSE(r) << TLSModeName(mode);
    EXPECT_EQ(r.error().code(), CR_SSL_CONNECTION_ERROR) << r.error().message();
  }
}

TEST(MySQLClient, TLSModesAgainstTLSServer) {
  auto s = testing::MariaDBTLSServer();
  ZARN_NEED_SERVER(s);
  auto o = Options(*s);
  struct Case {
    TLSMode mode;
    bool tls;
  };
  // Off has to stay plain although this server offers TLS, and Preferred has to make use of the
  // offer.
  for (const Case& c : {Case{TLSMode::Off, false}, Case{TLSMode::Preferred, true}, Case{TLSMode::SkipVerify, true}}) {
    SCOPED_TRACE(std::string(TLSModeName(c.mode)));
    o.tls = c.mode;
    auto conn = MustConnect(o);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->UsesTLS(), c.tls);
    // A second opinion from the server's side: the status row holds name and value, and the value
    // is empty for a session without encryption.
    auto r = conn->Query(Context::Background(), "SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
    ASSERT_TRUE(r && r->rows.size() == 1);
    EXPECT_EQ(r->rows[0][1].value_or("").empty(), !c.tls);
  }
  // The test certificate is self-signed: checking it against the system's roots fails.
  o.tls = TLSMode::Verify;
  auto r = Conn::Connect(Context::Background().WithTimeout(10s), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::IO) << r.error().message();
  EXPECT_EQ(r.error().message().find(o.password), std::string::npos);
}

// Password methods: ed25519 is answered; PAM's "dialog" exchange, which hands the
// password over in the clear, is refused before anything is sent.
TEST(MySQLClient, AuthenticationMethods) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  auto admin = MustConnect(Options(*s));
  ASSERT_TRUE(admin);
  Context ctx = Context::Background();
  for (const char* plugin : {"auth_ed25519", "auth_pam"}) {
    auto r = admin->Exec(ctx, std::string("INSTALL SONAME '") + plugin + "'", {});
    // Error 1968 means that the plugin is already installed, for instance by an earlier run, and
    // is fine. Any other failure skips the test, since the server may lack the plugin.
    if (!r && r.error().code() != 1968) GTEST_SKIP() << "cannot install " << plugin << ": " << r.error().message();
  }
  // Accounts belong to the server and outlive the session, so leftovers would make CREATE USER
  // fail.
  ASSERT_TRUE(admin->Exec(ctx, "DROP USER IF EXISTS 'zarn_ed'@'127.0.0.1', 'zarn_pam'@'127.0.0.1'", {}));
  ASSERT_TRUE(admin->Exec(ctx, "CREATE USER 'zarn_ed'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('ed-secret-1')", {}));
  ASSERT_TRUE(admin->Exec(ctx, "CREATE USER 'zarn_pam'@'127.0.0.1' IDENTIFIED VIA pam", {}));

  auto o = Options(*s);
  // The new accounts have no rights on the test database, and naming it would make the login fail
  // for a reason that has nothing to do with the password method.
  o.database.clear();
  o.user = "zarn_ed";
  o.password = "ed-secret-1";
  auto ed = Conn::Connect(Context::Background().WithTimeout(10s), o);
  EXPECT_TRUE(ed) << ed.error().message();

  o.user = "zarn_pam";
  o.password = "pam-secret-1";
  auto pam = Conn::Connect(Context::Background().WithTimeout(10s), o);
  ASSERT_FALSE(pam);
  EXPECT_EQ(pam.error().code(), CR_PLUGIN_NOT_ALLOWED) << pam.error().message();
  EXPECT_FALSE(pam.error().Is(ErrorKind::MySQL)) << "the connector's own refusal, not the server's";
  EXPECT_EQ(pam.error().message().find(o.password), std::string::npos);
  (void)admin->Exec(ctx, "DROP USER 'zarn_ed'@'127.0.0.1', 'zarn_pam'@'127.0.0.1'", {});
}

// From a fuzzer's find: a scripted server prepares a statement without result columns,
// then answers its execution with NULL-typed columns whose values are present. The
// connector then reports the largest length there is as their longest value.
TEST(MySQLClient, ServerRowsDoNotSizeFetchBuffers) {
  int port = 0;
  int listener = testing::LoopbackListener(port);
  ASSERT_GE(listener, 0);
  std::thread server([listener] {
    using namespace testing::mysql_wire;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Packets io(fd);
    std::string cmd;
    if (SendHandshake(io, "5.7.25-OceanBase-v4.2.1")) {
      // Serves one command at a time until the client goes away or sends 0x01, the protocol's quit
      // command.
      while (io.Read(cmd) && !cmd.empty() && cmd[0] != 0x01) {
        switch (static_cast<uint8_t>(cmd[0])) {
          case 0x16: {  // prepare: one parameter, no result columns
            // The prepare answer in wire order: status 0, statement id 1, no result columns, one
            // parameter, a filler byte and no warnings. Announcing no columns here and three on
            // execution is the contradiction the test is after.
            std::string p(1, '\0');
            Int(p, 1, 4);
            Int(p, 0, 2);
            Int(p, 1, 2);
            p.push_back('\0');
            Int(p, 0, 2);
            io.Send(p);
            io.Send(ColumnDefinition("?", 63, 0, MYSQL_TYPE_LONG));
            io.Send(EOFPacket(2));
            break;
          }
          case 0x17: {  // execute: three NULL-typed columns, the first two with values
            std::string count;
            LenEnc(count, 3);
            io.Send(count);
            for (int i = 0; i < 3; ++i) io.Send(ColumnDefinition("n", 33, 0x3e3e3e3e, MYSQL_TYPE_NULL, 0x3e3e, 0x15));
            io.Send(EOFPacket(2));
            // In a binary row the null bitmap starts at bit 2, so the third column, index 2, has
            // bit 2+2 = 4, which is 0x10. The first two bits are clear, so their values follow
            // although the columns are typed NULL.
            std::string row = {'\0', '\x10'};  // row header, null bitmap: the third is null
            LenStr(row, std::string(80, '\xff'));
            LenStr(row, "x");
            io.Send(row);
            io.Send(EOFPacket(2));
            break;
          }
          case 0x19: break;  // close statement: no answer
          // Anything else, such as statements the client sends to set up its session, just gets an
          // OK.
          default: io.Send(OK());
        }
        io.Flush();
      }
    }
    ::close(fd);
  });

  ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.user = "u";
  o.password = "p";
  auto c = MustConnect(o);
  if (c) {
    // The argument makes the client prepare and execute, which leads it into the two scripted
    // branches above. The time limit keeps a misread answer from hanging the test.
    auto r = c->Query(Context::Background().WithTimeout(10s), "SELECT n FROM t WHERE n = ?", {Arg(std::string("x"))});
    // Any clear outcome will do; the buffers are what is tested.
    if (r) {
      ASSERT_EQ(r->rows.size(), 1u);
      EXPECT_EQ(r->rows[0].size(), r->columns.size());
    }
    // Closing ends the server's read loop; with the connection left open, the join below would
    // wait for a thread that is still reading.
    c->Close();
  }
  server.join();
  ::close(listener);
}

// Boolean words are accepted only in certain spellings, so "TRUE" passes and "tRUE" does not,
// while "skip-verify" also matches in mixed case. Unknown and empty text gives nullopt and not
// Off, so a caller can tell a bad setting from TLS being switched off.
TEST(MySQLClient, ParseTLSMode) {
  struct Case {
    const char* text;
    std::optional<TLSMode> want;
  };
  for (const Case& c : std::vector<Case>{{"true", TLSMode::Verify},
                                         {"1", TLSMode::Verify},
                                         {"TRUE", TLSMode::Verify},
                                         {"false", TLSMode::Off},
                                         {"0", TLSMode::Off},
                                         {"skip-verify", TLSMode::SkipVerify},
                                         {"Skip-Verify", TLSMode::SkipVerify},
                                         {"preferred", TLSMode::Preferred},
                                         {"tRUE", std::nullopt},
                                         {"custom", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(ParseTLSMode(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zarn::database::mysql
