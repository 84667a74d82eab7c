/*
 * Runs real database adapters through a proxy that can cut the link around a COMMIT, and checks
 * which rows are there afterwards. Through points a connection at the proxy instead of the server,
 * a cut is armed just before each commit, and Count then reads the table through the same adapter.
 * The order matters: arm after the INSERT, commit, and only then look at the table.
 */
#include "support/cut_proxy.h"

#include <gtest/gtest.h>

#include "database/adapter.h"
#include "domain/records.h"
#include "support/test_servers.h"

namespace zarn::database {
namespace {

using testing::CutProxy;

domain::Connection Through(const testing::ServerAddress& s, std::string engine, int port) {
  domain::Connection c;
  c.ID = "t";
  c.Engine = std::move(engine);
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = s.user;
  c.Databases = {s.database};
  return c;
}

// Returns "?" on an error or a NULL cell. No count reads like that, so the caller's comparison
// fails too instead of the test crashing.
std::string Count(Adapter& a, const std::string& table) {
  auto r = a.QueryRowContext(Context::Background(), "SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r && r->cells[0] ? *r->cells[0] : "?";
}

// Each protocol both ways: the COMMIT reaches the server and the answer is lost, or
// the COMMIT never leaves; the client sees the same failure either way.
TEST(CutProxy, CommitCutBothWaysOnBothProtocols) {
  struct Case {
    const char* engine;
    CutProxy::Protocol protocol;
    std::optional<testing::ServerAddress> server;
  };
  Case cases[] = {
      {"KingbaseES", CutProxy::Protocol::Postgres, testing::PostgresServer()},
      {"OceanBase", CutProxy::Protocol::MySQL, testing::MariaDBServer()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.engine);
    ZARN_NEED_SERVER(c.server);
    CutProxy proxy(c.protocol, c.server->host, c.server->port);
    // Nothing can connect to port 0, so there is no point in going on.
    ASSERT_NE(proxy.port(), 0);
    auto opened = Open(Context::Background(), c.server->password, "", Through(*c.server, c.engine, proxy.port()));
    ASSERT_TRUE(opened) << opened.error().message();
    Adapter a = std::move(*opened);
    auto ctx = Context::Background();
    std::string table = a.Qualified("", "cut_proxy_t");
    // Clears what a run that stopped halfway may have left behind, since the table is an ordinary
    // one that outlives its session.
    ASSERT_TRUE(a.ExecContext(ctx, "DROP TABLE IF EXISTS " + table));
    ASSERT_TRUE(a.ExecContext(ctx, "CREATE TABLE " + table + " (id INT PRIMARY KEY)"));

    // An ASSERT in a lambda leaves only the lambda, so after a failed step the test goes on and
    // the checks on fired and the row count fail as well.
    auto commitOne = [&](int id, CutProxy::Cut cut) {
      auto tx = a.BeginTx(ctx, {IsolationLevel::Serializable, false});
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE((*tx)->ExecContext(ctx, "INSERT INTO " + table + " VALUES (" + std::to_string(id) + ")"));
      proxy.arm(cut);
      auto done = (*tx)->Commit();
      EXPECT_FALSE(done) << "commit answered through a cut link";
    };
    commitOne(1, CutProxy::Cut::AfterCommit);
    commitOne(2, CutProxy::Cut::BeforeCommit);
    // Shows that both commits failed because of the proxy's cuts and not for some other reason.
    EXPECT_EQ(proxy.fired(), 2);

    // The pool comes back through the proxy; only the forwarded COMMIT took effect.
    EXPECT_EQ(Count(a, table), "1");
    // The count alone would also be 1 if the wrong row had survived; the id proves it is the one
    // whose COMMIT was forwarded.
    auto one = a.QueryRowContext(ctx, "SELECT id FROM " + table);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->cells[0].value_or(""), "1");

    // Unarmed, a COMMIT passes.
    auto tx = a.BeginTx(ctx, {});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->ExecContext(ctx, "INSERT INTO " + table + " VALUES (3)"));
    EXPECT_TRUE((*tx)->Commit());
    // Rows 1 and 3.
    EXPECT_EQ(Count(a, table), "2");
    EXPECT_TRUE(a.ExecContext(ctx, "DROP TABLE " + table));
  }
}

}  // namespace
}  // namespace zarn::database
