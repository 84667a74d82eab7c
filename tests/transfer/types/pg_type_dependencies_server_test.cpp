// User-type columns read from PostgreSQL 15 (under the KingbaseES label) by the
// catalog reader: their dependencies classify as the planner needs and a planned
// column reuses a compatible target namesake.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "database/adapter.h"
#include "database/catalog.h"
#include "transfer/round_trip.h"
#include "support/test_servers.h"
#include "transfer/types/pg_type_dependencies.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

// Every call starts a new 60 second limit, so a slow statement does not use up the time of later
// ones, and the final schema drop gets its own.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

TEST(PGTypeDependenciesServer, ReadColumnsReuseCompatibleTargetTypes) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  std::string error;
  auto server = testing::OpenRoundTripServer(Engine::KingbaseES, "", error);
  ASSERT_TRUE(server) << error;
  auto& db = *server->adapter;

  // Four random bytes give eight hex digits, which keeps runs that share a server out of each
  // other's schema.
  auto random = crypto::RandomBytes(4);
  ASSERT_TRUE(random.has_value());
  const std::string schema = "zarn_dep_" + text::HexEncode(*random);
  ASSERT_TRUE(db.ExecContext(ctx(), "CREATE SCHEMA " + schema));
  // Drops the schema on every way out, including the early return of a failed ASSERT. It holds a
  // reference to the adapter, so it must be declared after server: locals are destroyed in reverse
  // order and the connection is still open when the drop runs.
  struct cleanup {
    database::Adapter& db;
    std::string sql;
    ~cleanup() { (void)db.ExecContext(ctx(), sql); }
  } drop{db, "DROP SCHEMA " + schema + " CASCADE"};
  for (std::string sql : {
           "CREATE TYPE S.mood AS ENUM ('sad', 'ok')",
           "CREATE TYPE S.feeling AS ENUM ('sad', 'ok')",
           "CREATE TYPE S.reordered AS ENUM ('ok', 'sad')",
           "CREATE DOMAIN S.money_d AS numeric(10,2)",
           "CREATE DOMAIN S.amount AS numeric(10,2)",
           "CREATE DOMAIN S.wide AS numeric(12,2)",
           "CREATE DOMAIN S.d_text AS text",
           "CREATE TABLE S.src (e S.mood, m S.money_d, t S.d_text, es S.mood[])",
           "CREATE TABLE S.same (e S.feeling, m S.amount, t S.d_text, es S.feeling[])",
           "CREATE TABLE S.other (e S.reordered, m S.wide, t text, es S.feeling[])",
       }) {
    // Replaces only the letter and keeps the dot. The loop ends because the schema name holds no
    // capital S, so a replacement never creates a new match.
    for (size_t at; (at = sql.find("S.")) != std::string::npos;) sql.replace(at, 1, schema);
    auto done = db.ExecContext(ctx(), sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }
  auto src = database::Table(ctx(), db, schema, "src");
  auto same = database::Table(ctx(), db, schema, "same");
  auto other = database::Table(ctx(), db, schema, "other");
  ASSERT_TRUE(src && same && other);

  domain::PlanConfig own, plan;
  own.TargetEngine = std::string(domain::kKingbaseES);
  plan.TargetEngine = std::string(domain::kOpenGauss);
  plan.TargetMode = "A";

  // A domain takes the kind, size and scale of its base type, which makes money_d a decimal(10,2).
  // The domain over text and the enum array come out as unsupported.
  const auto fields = dataColumns(*src->Columns, Engine::KingbaseES, "");
  EXPECT_EQ(kindName(fields.at("e").kind), "pg-enum");
  EXPECT_EQ(kindName(fields.at("m").kind), "decimal");
  EXPECT_EQ(fields.at("m").size, 10);
  EXPECT_EQ(fields.at("m").scale, 2);
  EXPECT_EQ(kindName(fields.at("t").kind), "unsupported");
  EXPECT_EQ(kindName(fields.at("es").kind), "unsupported");

  // Reuse needs equal labels in equal order for the enum and an equal base type for the domain.
  // Columns t and es are never reused, even where the target column has the very same type, as
  // with d_text in table same.
  struct Case {
    std::string column;
    bool withSame, withOther;
  } cases[] = {{"e", true, false}, {"m", true, false}, {"t", false, false}, {"es", false, false}};
  for (const auto& c : cases) {
    const domain::Column* planned = nullptr;
    for (const auto& col : *src->Columns)
      if (col.Name == c.column) planned = &col;
    // Guards the dereferences below and confirms that the catalog reader attached a dependency to
    // the column.
    ASSERT_TRUE(planned && planned->PGType) << c.column;
    auto [reused, ok] = existingPGDependencyColumn(*planned, *same, own, plan);
    EXPECT_EQ(ok, c.withSame) << c.column;
    if (ok) {
      // The names must differ, which shows that the target's own type was taken over and not the
      // planned one echoed back.
      EXPECT_NE(reused.Type, planned->Type) << c.column;
      EXPECT_NE(reused.PGType->Name, planned->PGType->Name) << c.column;
    } else {
      EXPECT_EQ(reused, *planned);
    }
    EXPECT_EQ(existingPGDependencyColumn(*planned, *other, own, plan).second, c.withOther) << c.column;
  }
}

}  // namespace
}  // namespace zarn::transfer
