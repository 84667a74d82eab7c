/*
 * Runs Open and the Adapter it returns against live MariaDB and PostgreSQL servers, and against
 * two in-process peers: a fake PostgreSQL server and a socket that stays silent. Tests build a
 * connection record with From, open it through Open or MustOpen, and often read a single value
 * back with Cell. Tests that must hold for several engines loop over kEngines, where two engine
 * labels share one PostgreSQL server. Tests that create tables keep them in a scratch schema, put
 * the engine label in the table name, and drop leftovers before they start.
 */
#include "database/adapter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "database/pg/client.h"
#include "domain/records.h"
#include "support/fake_pg_server.h"
#include "support/test_servers.h"

namespace zarn::database {
namespace {

using namespace std::chrono_literals;

// The password is left out because Open takes it as a separate argument. The single entry in
// Databases is what an open with an empty database name ends up on. Host and port come from the
// server address, so a connection string such as "u@tcp(h:1)/d?tls=preferred" still reaches the
// test server and matters here for its options.
domain::Connection From(const testing::ServerAddress& s, std::string engine, std::string cs = "") {
  domain::Connection c;
  c.ID = "t";
  c.Engine = std::move(engine);
  c.Host = s.host;
  c.Port = s.port;
  c.Username = s.user;
  c.Databases = {s.database};
  c.ConnectionString = std::move(cs);
  return c;
}

// A failed open is recorded as a non-fatal failure and yields a default Adapter, since gtest's
// ASSERT macros cannot be used in a function that returns a value. Tests that expect a refusal
// call Open directly.
Adapter MustOpen(const testing::ServerAddress& s, const domain::Connection& c, std::string_view db = "") {
  auto a = Open(Context::Background(), s.password, db, c);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? std::move(*a) : Adapter();
}

// Returns the first cell of the first row as text. SQL NULL, a row without cells and a failed
// query all come back as "<null>"; the failed query also marks the test as failed.
std::string Cell(Adapter& a, std::string_view sql, const Args& args = {}) {
  auto r = a.QueryRowContext(Context::Background(), sql, args);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
  return r && !r->cells.empty() && r->cells[0] ? *r->cells[0] : "<null>";
}

TEST(AdapterMySQL, OpenInfoAndSession) {
  auto s = testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  Adapter a = MustOpen(*s, From(*s, "OceanBase"));
  auto info = a.Info(Context::Background());
  ASSERT_TRUE(info) << info.error().message();
  // Engine repeats the label from the connection record, while Version is what the server says, so
  // "OceanBase" appears next to a MariaDB version here.
  EXPECT_EQ(info->Engine, "OceanBase");
  EXPECT_EQ(info->Protocol, "mysql");
  EXPECT_EQ(info->Mode, "MySQL");
  EXPECT_NE(info->Version.find("MariaDB"), std::string::npos) << info->Version;
  EXPECT_EQ(info->Database, s->database);
  EXPECT_EQ(info->Schema, s->database);
  EXPECT_EQ(info->User, s->user + "@" + s->host);
  EXPECT_EQ(a.database(), s->database);
  // An empty schema falls back to the adapter's database on this engine.
  EXPECT_EQ(a.Qualified("", "t"), "`" + s->database + "`.`t`");
  // A backtick inside a name is doubled, so t`x is written as `t``x` and cannot end the quoted
  // name early.
  EXPECT_EQ(a.Qualified("s", "t`x"), "`s`.`t``x`");
  EXPECT_EQ(Cell(a, "SELECT @@session.time_zone"), "+00:00");

  // No database anywhere: the session has no default database.
  auto bare = From(*s, "OceanBase");
  // MustOpen also passes an empty name, so Open finds a database in neither place. Qualified then
  // has nothing to prefix and returns the bare quoted table.
  bare.Databases.clear();
  Adapter b = MustOpen(*s, bare);
  auto bi = b.Info(Context::Background());
  ASSERT_TRUE(bi) << bi.error().message();
  EXPECT_EQ(bi->Database, "");
  EXPECT_EQ(b.Qualified("", "t"), "`t`");
}

// The openGauss open asks for protocol 3.51, which PostgreSQL negotiates down to 3.0.
TEST(AdapterPostgres, OpenInfoBothEngines) {
  auto s = testing::PostgresServer();
  ZARN_NEED_SERVER(s);
  for (const char* engine : {"KingbaseES", "openGauss"}) {
    SCOPED_TRACE(engine);
    Adapter a = MustOpen(*s, From(*s, engine));
    auto info = a.Info(Context::Background());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Engine, engine);
    EXPECT_EQ(info->Protocol, "postgresql");
    EXPECT_EQ(info->Mode, "") << "neither mode setting exists here, and that is no failure";
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(info->Version.rfind("PostgreSQL 15", 0), 0u) << info->Version;
    EXPECT_EQ(info->Database, s->database);
    EXPECT_EQ(info->Schema, "public");
    EXPECT_EQ(info->User, s->user);
    EXPECT_EQ(Cell(a, "SHOW TimeZone"), "UTC");
    // 3 is the highest setting PostgreSQL accepts; it keeps float values from losing digits when
    // they are sent as text.
    EXPECT_EQ(Cell(a, "SHOW extra_float_digits"), "3");
    // Unlike on the MySQL side, an empty schema adds no prefix, even though Info reports "public".
    // The embedded double quote is doubled: t"x becomes "t""x".
    EXPECT_EQ(a.Qualified("", "t\"x"), "\"t\"\"x\"");
    EXPECT_EQ(a.Qualified("s", "t"), "\"s\".\"t\"");
  }
}

TEST(AdapterPostgres, OnlyOpenGaussAsksForProtocol351) {
  for (const auto& [engine, want] : {std::pair{"openGauss", "3.51"}, std::pair{"KingbaseES", "3.0"}}) {
    SCOPED_TRACE(engine);
    // mu and seen are declared before peer, so they outlive it: the handler refers to both, and
    // peer is destroyed first.
    std::mutex mu;
    std::vector<std::string> seen;
    testing::FakePgServer peer([&](testing::FakePgSession& session) {
      uint32_t version = 0;
      std::map<std::string, std::string> params;
      if (!session.ReadStartup(version, params)) return;
      {
        std::lock_guard lock(mu);
        // The startup version packs the major number in the high 16 bits and the minor in the low
        // 16. 196659 is 3 * 65536 + 51 and gives "3.51"; 196608 gives "3.0".
        seen.push_back(std::to_string(version >> 16) + "." + std::to_string(version & 0xffff));
      }
      // Refusing each session makes Open fail by design; the test needs just the version that was
      // asked for.
      session.SendError("28000", "refused");
    });
    testing::ServerAddress s{peer.host(), peer.port(), "u", "secret-password", "d"};
    auto r = Open(Context::Background().WithTimeout(5s), s.password, "", From(s, engine));
    ASSERT_FALSE(r);
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // Open may connect more than once, so every recorded attempt has to carry the same version,
    // not just the first.
    for (const auto& v : seen) EXPECT_EQ(v, want);
  }
}

// The test server has TLS off, which is what KingbaseES's fall-back is about.
TEST(AdapterPostgres, KingbaseTLSFallBack) {
  auto s = testing::PostgresServer();
  ZARN_NEED_SERVER(s);
  // With no sslmode, or with prefer, the open must end in a plain session. The host x in two of
  // these strings is not where the connection goes.
  for (const char* cs : {"", "host=x", "sslmode=prefer", "postgresql://x/y?sslmode=prefer"}) {
    SCOPED_TRACE(cs);
    auto a = Open(Context::Background(), s->password, "", From(*s, "KingbaseES", cs));
    ASSERT_TRUE(a) << a.error().message();
    // pg_stat_ssl has a row for each backend; the one for this session proves that the connection
    // really is unencrypted.
    EXPECT_EQ(Cell(*a, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "false");
  }
  // The same demand in several spellings: spaces around the equals sign, a quoted value and a URI.
  // If one were not recognised, the open would fall back to plain text and succeed, and the
  // assertion below would catch it.
  for (const char* cs : {"sslmode=require", "sslmode = require", "sslmode='verify-full'",
                         "postgresql://x/y?sslmode=verify-ca"}) {
    SCOPED_TRACE(cs);
    for (const char* engine : {"KingbaseES", "openGauss"}) {
      auto a = Open(Context::Background(), s->password, "", From(*s, engine, cs));
      ASSERT_FALSE(a) << engine;
      EXPECT_EQ(a.error().message().rfind("连接数据库失败: ", 0), 0u) << a.error().message();
      // The prefix alone would fit any failed open. IsTLSRefused looks for the specific cause and
      // must still find it after the error has been wrapped.
      EXPECT_TRUE(pg::IsTLSRefused(a.error())) << a.error().message();
    }
  }
  // openGauss keeps prefer as it is: the driver itself falls back.
  auto og = Open(Context::Background(), s->password, "", From(*s, "openGauss", "sslmode=prefer"));
  EXPECT_TRUE(og) << og.error().message();
}

TEST(AdapterErrors, ClassifiableAndWithoutPassword) {
  auto my = testing::MariaDBServer();
  auto pgs = testing::PostgresServer();
  ZARN_NEED_SERVER(my);
  ZARN_NEED_SERVER(pgs);
  // The added prefix keeps this text wrong and non-empty even if the server's password is empty.
  // An empty needle would be found in any message and defeat the leak check below.
  const std::string bad = "not-the-password-" + my->password;
  {
    auto r = Open(Context::Background(), bad, "", From(*my, "OceanBase"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("连接数据库失败: ", 0), 0u);
    // The outer error is Open's wrapper, so Find is used to reach the MySQL error that carries the
    // server's number. 1045 is access denied; 1049, further down, is unknown database.
    const Error* e = r.error().Find(ErrorKind::MySQL);
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->code(), 1045);
    EXPECT_EQ(r.error().message().find(bad), std::string::npos);
  }
  {
    auto r = Open(Context::Background(), my->password, "zarn_missing_db", From(*my, "OceanBase"));
    ASSERT_FALSE(r);
    const Error* e = r.error().Find(ErrorKind::MySQL);
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->code(), 1049);
  }
  {
    // The test MariaDB has no TLS: a connection string that asks for it is refused.
    auto r = Open(Context::Background(), my->password, "", From(*my, "OceanBase", "u@tcp(h:1)/d?tls=skip-verify"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("连接数据库失败: ", 0), 0u);
    // The same server without TLS accepts preferred, which shows that the refusal above comes from
    // the demand and not from having a tls option at all.
    auto plain = Open(Context::Background(), my->password, "", From(*my, "OceanBase", "u@tcp(h:1)/d?tls=preferred"));
    EXPECT_TRUE(plain) << plain.error().message();
  }
  for (const char* engine : {"KingbaseES", "openGauss"}) {
    SCOPED_TRACE(engine);
    const std::string pgbad = "not-the-password-" + pgs->password;
    auto r = Open(Context::Background(), pgbad, "", From(*pgs, engine));
    ASSERT_FALSE(r);
    // On the PostgreSQL side the SQLSTATE can be read straight from the wrapped error: 28P01 for a
    // wrong password, 3D000 for a database that does not exist.
    EXPECT_EQ(r.error().sqlstate(), "28P01") << r.error().message();
    EXPECT_EQ(r.error().message().find(pgbad), std::string::npos);
    auto missing = Open(Context::Background(), pgs->password, "zarn_missing_db", From(*pgs, engine));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sqlstate(), "3D000") << missing.error().message();
  }
  {
    // Nothing listens there: a network failure, still wrapped.
    auto c = From(*my, "OceanBase");
    c.Port = 1;
    auto r = Open(Context::Background(), my->password, "", c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("连接数据库失败: ", 0), 0u);
    // Is looks through the wrapper, so callers can tell a network failure from a server's refusal.
    EXPECT_TRUE(r.error().Is(ErrorKind::IO)) << r.error().message();
  }
}

TEST(AdapterMySQL, ConnectionStringTLS) {
  auto s = testing::MariaDBTLSServer();
  ZARN_NEED_SERVER(s);
  // The status row is a name and a value, and an empty value means no TLS. A failed query gives
  // "<error>" so that it cannot pass for an unencrypted session.
  auto cipher = [](Adapter& a) {
    auto r = a.QueryContext(Context::Background(), "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    return r && r->rows.size() == 1 ? r->rows[0][1].value_or("") : std::string("<error>");
  };
  // Neither mode verifies the certificate, so both get an encrypted session from a server with a
  // self-signed one.
  for (const char* cs : {"u@tcp(h:1)/d?tls=skip-verify", "u@tcp(h:1)/d?tls=preferred"}) {
    Adapter a = MustOpen(*s, From(*s, "OceanBase", cs));
    EXPECT_NE(cipher(a), "") << cs;
  }
  // TLS is used only on request: without a connection string the session stays plain although this
  // server offers it.
  for (const char* cs : {"", "u@tcp(h:1)/d?tls=false"}) {
    Adapter a = MustOpen(*s, From(*s, "OceanBase", cs));
    EXPECT_EQ(cipher(a), "") << cs;
  }
  auto verify = Open(Context::Background(), s->password, "", From(*s, "OceanBase", "u@tcp(h:1)/d?tls=true"));
  ASSERT_FALSE(verify) << "a self-signed certificate does not pass verification";
  EXPECT_EQ(verify.error().message().rfind("连接数据库失败: ", 0), 0u);
}

// Tables of these tests live in a schema of their own (a database on OceanBase), out of
// the way of tests that list the default one.
std::string ScratchTable(Adapter& a, const std::string& name) {
  (void)a.ExecContext(Context::Background(), "CREATE SCHEMA IF NOT EXISTS zarn_adapter_scratch");
  // The result of CREATE SCHEMA is dropped on purpose. If the schema cannot be made, the CREATE
  // TABLE that each caller asserts fails instead.
  return a.Qualified("zarn_adapter_scratch", name);
}

// Settings go to the drivers as separate values: text in a database or user name that
// would mean something in a connection string stays part of the name.
TEST(AdapterOpen, SettingsStaySeparate) {
  auto pgs = testing::PostgresServer();
  auto my = testing::MariaDBServer();
  ZARN_NEED_SERVER(pgs);
  ZARN_NEED_SERVER(my);
  {
    // Were it spliced into a key=value string, this name would turn TLS off and connect.
    auto c = From(*pgs, "KingbaseES", "sslmode=require");
    auto r = Open(Context::Background(), pgs->password, pgs->database + " sslmode=disable", c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(pg::IsTLSRefused(r.error())) << r.error().message();
  }
  {
    auto c = From(*pgs, "openGauss", "sslmode=disable");
    // In a quoted key=value string this name would close the quote and switch the user. 3D000
    // shows that the server looked up the whole text as one database name. TLS is disabled so that
    // the open gets as far as that lookup.
    auto r = Open(Context::Background(), pgs->password, pgs->database + "' user='postgres", c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate(), "3D000") << r.error().message();
  }
  {
    auto r = Open(Context::Background(), my->password, my->database + "?tls=false&x=1", From(*my, "OceanBase"));
    ASSERT_FALSE(r);
    const Error* e = r.error().Find(ErrorKind::MySQL);
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->code(), 1049);
    // The server's message quotes the name it looked up, so finding the full text there proves
    // that nothing after the question mark was split off as an option.
    EXPECT_NE(r.error().message().find(my->database + "?tls=false&x=1"), std::string::npos) << r.error().message();
  }
}

// One engine label with what a test needs to run against it. server is a function pointer, so the
// address is looked up when a test runs and not during static initialisation. MySQL placeholders
// are bare question marks bound in order, while PostgreSQL's are numbered.
struct EngineCase {
  const char* engine;
  std::optional<testing::ServerAddress> (*server)();
  const char* ph1;  // placeholder texts
  const char* ph2;
};
const EngineCase kEngines[] = {
    {"OceanBase", testing::MariaDBServer, "?", "?"},
    {"KingbaseES", testing::PostgresServer, "$1", "$2"},
    {"openGauss", testing::PostgresServer, "$1", "$2"},
};

TEST(AdapterTx, ReadOnlyCommitRollback) {
  for (const EngineCase& ec : kEngines) {
    SCOPED_TRACE(ec.engine);
    auto s = ec.server();
    ZARN_NEED_SERVER(s);
    Adapter a = MustOpen(*s, From(*s, ec.engine));
    Context ctx = Context::Background();
    std::string table = ScratchTable(a, std::string("adapter_tx_") + ec.engine);
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
    ASSERT_TRUE(a.ExecContext(ctx, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v VARCHAR(10))"));
    {
      // The options are the isolation level and then the read-only flag.
      auto tx = a.BeginTx(ctx, {IsolationLevel::RepeatableRead, true});
      ASSERT_TRUE(tx) << tx.error().message();
      auto w = (*tx)->ExecContext(ctx, "INSERT INTO " + table + " VALUES (1, 'x')");
      ASSERT_FALSE(w) << "a read-only transaction refuses writes";
      // Which kind appears depends on the driver: MySQL errors carry a number, PostgreSQL errors a
      // SQLSTATE.
      EXPECT_TRUE(w.error().Is(ErrorKind::MySQL) || w.error().Is(ErrorKind::SQLState)) << w.error().message();
      EXPECT_TRUE((*tx)->Rollback());
      EXPECT_FALSE((*tx)->Commit()) << "an ended transaction takes nothing more";
    }
    {
      auto tx = a.BeginTx(ctx, {IsolationLevel::ReadCommitted, false});
      ASSERT_TRUE(tx) << tx.error().message();
      auto w = (*tx)->ExecContext(ctx, std::string("INSERT INTO ") + table + " VALUES (" + ec.ph1 + ", " + ec.ph2 + ")",
                                  {1, "kept"});
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->rows_affected, 1);
      ASSERT_TRUE((*tx)->Commit());
    }
    {
      auto tx = a.BeginTx(ctx);
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE((*tx)->ExecContext(ctx, "INSERT INTO " + table + " VALUES (2, 'dropped')"));
      auto seen = (*tx)->QueryContext(ctx, "SELECT COUNT(*) FROM " + table);
      ASSERT_TRUE(seen);
      // The transaction sees the committed row 1 and its own uncommitted row 2. Cells are text,
      // hence "2" and not a number.
      EXPECT_EQ(seen->rows[0][0], "2");
      // Destroyed without Commit: rolled back.
    }
    EXPECT_EQ(Cell(a, "SELECT COUNT(*) FROM " + table), "1");
    auto none = a.QueryRowContext(ctx, "SELECT v FROM " + table + " WHERE id = 99");
    ASSERT_FALSE(none);
    // QueryRowContext reports an empty result as an error of its own kind, so a missing row is not
    // confused with a NULL cell.
    EXPECT_EQ(none.error().kind(), ErrorKind::NoRows);
    // Guarded update of an unchanged value still reports its matched row.
    auto same = a.ExecContext(ctx, std::string("UPDATE ") + table + " SET v = " + ec.ph1 + " WHERE id = " + ec.ph2,
                              {"kept", 1});
    ASSERT_TRUE(same) << same.error().message();
    // MySQL by default counts changed rows, which would give 0 here because v is already 'kept'.
    // Expecting 1 fixes matched rows as the rule on all engines, so a guarded update can read 0 as
    // "no such row".
    EXPECT_EQ(same->rows_affected, 1);
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE " + table));
  }
}

TEST(AdapterTx, EndedContextIsNotCommitted) {
  for (const EngineCase& ec : kEngines) {
    SCOPED_TRACE(ec.engine);
    auto s = ec.server();
    ZARN_NEED_SERVER(s);
    Adapter a = MustOpen(*s, From(*s, ec.engine));
    Context ctx = Context::Background();
    std::string table = ScratchTable(a, std::string("adapter_txctx_") + ec.engine);
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
    ASSERT_TRUE(a.ExecContext(ctx, "CREATE TABLE " + table + " (id INT)"));
    // Only BeginTx gets the cancellable context. The insert runs on ctx, so what is cancelled
    // below is the transaction itself and not a statement in flight.
    Context short_ctx = ctx.WithCancel();
    auto tx = a.BeginTx(short_ctx);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE((*tx)->ExecContext(ctx, "INSERT INTO " + table + " VALUES (1)"));
    short_ctx.Cancel();
    // Commit takes no context; it has to check the one the transaction was begun with.
    auto st = (*tx)->Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
    // An error from Commit alone would not prove the row is gone. Counting through the pool shows
    // that the work was rolled back.
    EXPECT_EQ(Cell(a, "SELECT COUNT(*) FROM " + table), "0");
    // tx is still alive here, so this drop would wait if the transaction still held its locks on
    // the table.
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE " + table));
  }
}

// A listener that accepts at the TCP level and never says a word.
class SilentPeer {
 public:
  // accept is never called: the kernel completes the handshake for connections in the backlog, so
  // a client connects and then waits for bytes that do not come. The zero port in the bind address
  // lets the system pick a free one, and getsockname reads it back.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AdapterOpen, CallersDeadlineEndsASilentServer) {
  SilentPeer peer;
  testing::ServerAddress s{"127.0.0.1", peer.port(), "u", "secret-password", "d"};
  for (const char* engine : {"OceanBase", "KingbaseES", "openGauss"}) {
    SCOPED_TRACE(engine);
    auto start = std::chrono::steady_clock::now();
    // The connect succeeds, so the 300 ms have to cut off the wait for the server's first bytes.
    // The 2 s bound below leaves room for a slow machine and still catches an open that ignores
    // the deadline.
    auto r = Open(Context::Background().WithTimeout(300ms), s.password, "", From(s, engine));
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.error().message().rfind("连接数据库失败: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().IsContextEnd()) << r.error().message();
  }
}

TEST(AdapterPool, ParallelReadsShareFourConnections) {
  for (const EngineCase& ec : kEngines) {
    SCOPED_TRACE(ec.engine);
    auto s = ec.server();
    ZARN_NEED_SERVER(s);
    Adapter a = MustOpen(*s, From(*s, ec.engine));
    // A second pool watches the server for sessions running the readers' statement.
    Adapter watch = MustOpen(*s, From(*s, ec.engine));
    const bool ocean = std::string_view(ec.engine) == "OceanBase";
    // The extra text column makes this statement unique to the test, so the watcher does not count
    // a sleep from another test on the same server.
    const std::string sleep = ocean ? "SELECT SLEEP(0.3), 'four at once'" : "SELECT pg_sleep(0.3), 'four at once'";
    // Matches the full text of running statements. The sleep text is passed as an argument, so the
    // watcher's own statement differs from it and is not counted.
    const std::string running =
        ocean ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = ?"
              : "SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE state = 'active' AND query = $1";
    std::atomic<int> ok{0};
    std::atomic<int> done{0};
    int most = 0;
    auto start = std::chrono::steady_clock::now();
    {
      // Leaving this block joins the threads, so the time taken below covers every reader.
      std::vector<std::jthread> readers;
      for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
          if (a.QueryContext(Context::Background().WithTimeout(10s), sleep)) ++ok;
          // Counts failed reads too; otherwise one failure would leave the polling loop waiting
          // for ever.
          ++done;
        });
      }
      while (done.load() < 8) {
        // Samples the server about every 2 ms and keeps the peak. most needs no lock because only
        // this thread touches it.
        most = std::max(most, std::stoi(Cell(watch, running, {Arg(sleep)})));
        std::this_thread::sleep_for(2ms);
      }
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ok.load(), 8);
    // Eight reads of 0.3 s on four connections need two rounds, about 600 ms; 550 ms leaves some
    // slack. With eight connections it would take about 300 ms.
    EXPECT_GE(took, 550ms) << "at most four run at once";
    EXPECT_EQ(most, 4) << "four do run at once";
  }
}

TEST(AdapterPool, DeadlineDiscardsOnlyThatConnection) {
  for (const EngineCase& ec : kEngines) {
    SCOPED_TRACE(ec.engine);
    auto s = ec.server();
    ZARN_NEED_SERVER(s);
    Adapter a = MustOpen(*s, From(*s, ec.engine));
    const char* sleep = std::string_view(ec.engine) == "OceanBase" ? "SELECT SLEEP(5)" : "SELECT pg_sleep(5)";
    auto start = std::chrono::steady_clock::now();
    auto r = a.QueryContext(Context::Background().WithTimeout(200ms), sleep);
    ASSERT_FALSE(r);
    // Query errors carry the kind directly, without the prefix that Open adds.
    EXPECT_EQ(r.error().kind(), ErrorKind::Deadline) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The server may still be busy with the 5 s sleep on the old connection, so a right answer
    // here shows that the adapter moved on without it.
    EXPECT_EQ(Cell(a, "SELECT 7"), "7");
  }
}

TEST(AdapterArgs, ByteStringsPerEngine) {
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. The other bytes include invalid UTF-8, a quote and a backslash, which would break if the
  // value were handled as text or spliced into SQL.
  const std::string bytes("\x00\x01\xfe\xff'\\", 6);
  for (const EngineCase& ec : kEngines) {
    SCOPED_TRACE(ec.engine);
    auto s = ec.server();
    ZARN_NEED_SERVER(s);
    Adapter a = MustOpen(*s, From(*s, ec.engine));
    Context ctx = Context::Background();
    bool ocean = std::string_view(ec.engine) == "OceanBase";
    std::string table = ScratchTable(a, std::string("adapter_bytes_") + ec.engine);
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
    ASSERT_TRUE(a.ExecContext(ctx, "CREATE TABLE " + table + " (id INT, b " + (ocean ? "BLOB" : "BYTEA") + ")"));
    ASSERT_TRUE(a.ExecContext(ctx, std::string("INSERT INTO ") + table + " VALUES (1, " + ec.ph1 + ")", {Bytes{bytes}}));
    ASSERT_TRUE(a.ExecContext(ctx, std::string("INSERT INTO ") + table + " VALUES (2, " + ec.ph1 + ")",
                              {BinaryParameter{bytes}}));
    auto rs = a.QueryContext(ctx, "SELECT b FROM " + table + " ORDER BY id");
    ASSERT_TRUE(rs) << rs.error().message();
    ASSERT_EQ(rs->rows.size(), 2u);
    EXPECT_EQ(rs->columns[0].type, ocean ? "BLOB" : "BYTEA");
    // The cell holds the raw bytes, not the hex form PostgreSQL uses when it prints a bytea. Both
    // argument types must store the same six bytes.
    EXPECT_EQ(rs->rows[0][0], bytes);
    EXPECT_EQ(rs->rows[1][0], bytes);
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE " + table));
  }
}

// A streamed read hands on the cells and column types the whole result has, on the pool
// and in a transaction, including a type the connection has not named before; a sink's
// failure ends the read with that failure and the adapter reads on.
TEST(AdapterStream, SameRowsAsTheWholeResult) {
  const std::string bytes("\x00\x01\xfe\xff'\\", 6);
  for (const EngineCase& ec : kEngines) {
    SCOPED_TRACE(ec.engine);
    auto s = ec.server();
    ZARN_NEED_SERVER(s);
    Adapter a = MustOpen(*s, From(*s, ec.engine));
    Context ctx = Context::Background();
    const bool ocean = std::string_view(ec.engine) == "OceanBase";
    const std::string table = ScratchTable(a, std::string("adapter_stream_") + ec.engine);
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
    std::string moodType = "VARCHAR(4)";
    // A freshly created enum is a type the connection cannot know in advance, so its name has to
    // be looked up during the read. The table is dropped first because PostgreSQL will not drop a
    // type that a column still uses.
    if (!ocean) {
      const std::string type = a.Qualified("zarn_adapter_scratch", std::string("stream_mood_") + ec.engine);
      ASSERT_TRUE(a.ExecContext(ctx, "DROP TYPE IF EXISTS " + type));
      ASSERT_TRUE(a.ExecContext(ctx, "CREATE TYPE " + type + " AS ENUM ('ok')"));
      moodType = type;
    }
    ASSERT_TRUE(a.ExecContext(ctx, "CREATE TABLE " + table + " (id INT, b " + (ocean ? "BLOB" : "BYTEA") +
                                       ", t VARCHAR(10), m " + moodType + ")"));
    ASSERT_TRUE(a.ExecContext(ctx, std::string("INSERT INTO ") + table + " VALUES (1, " + ec.ph1 + ", 'x', 'ok')",
                              {Bytes{bytes}}));
    ASSERT_TRUE(a.ExecContext(ctx, std::string("INSERT INTO ") + table + " VALUES (2, NULL, NULL, NULL)"));
    const std::string select = "SELECT id, b, t, m FROM " + table + " ORDER BY id";

    // Takes the queryer interface so that the same code reads through the pool and through a
    // transaction.
    auto collect = [&](queryer& q, ResultSet& out) {
      return q.QueryEachContext(ctx, select, {},
                                [&](const std::vector<ResultColumn>& cols, const std::vector<CellRef>& row) -> Status {
                                  out.columns = cols;
                                  auto& cells = out.rows.emplace_back();
                                  // Copies each cell so that the collected rows own their text
                                  // after the callback returns. database::Cell is spelled out
                                  // because the helper function Cell above hides the type.
                                  for (const auto& c : row) cells.push_back(c ? database::Cell(std::string(*c)) : std::nullopt);
                                  return Ok();
                                });
    };
    ResultSet streamed;
    // The streamed read goes first, so it is the one that meets the new enum type. After a whole
    // read the name might already be known and the case would go untested.
    ASSERT_TRUE(collect(a, streamed));
    auto whole = a.QueryContext(ctx, select);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(streamed.columns.size(), whole->columns.size());
    for (size_t i = 0; i < whole->columns.size(); ++i) {
      EXPECT_EQ(streamed.columns[i].name, whole->columns[i].name);
      EXPECT_EQ(streamed.columns[i].type, whole->columns[i].type);
    }
    EXPECT_EQ(streamed.rows, whole->rows);
    ASSERT_EQ(streamed.rows.size(), 2u);
    EXPECT_EQ(streamed.rows[0][1], bytes);
    if (!ocean) {
      // The type is reported without its schema and in upper case: stream_mood_openGauss becomes
      // STREAM_MOOD_OPENGAUSS.
      EXPECT_EQ(streamed.columns[3].type, text::ToUpperASCII(std::string("stream_mood_") + ec.engine));
    }

    auto tx = a.BeginTx(ctx, TxOptions{IsolationLevel::RepeatableRead, true});
    ASSERT_TRUE(tx) << tx.error().message();
    ResultSet inTx;
    ASSERT_TRUE(collect(**tx, inTx));
    EXPECT_EQ(inTx.rows, whole->rows);
    ASSERT_TRUE((*tx)->Commit());

    int calls = 0;
    auto stopped = a.QueryEachContext(ctx, select, {}, [&](const auto&, const auto&) -> Status {
      ++calls;
      return Fail("enough");
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "enough");
    // The table has two rows, so one call means that the sink was not called again after it
    // failed.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Cell(a, "SELECT 'still fine'"), "still fine");
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE " + table));
    if (!ocean) {
      // The type goes after the table that uses it.
      ASSERT_TRUE(a.ExecContext(ctx, "DROP TYPE " + moodType));
    }
  }
}

}  // namespace
}  // namespace zarn::database
