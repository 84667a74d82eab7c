// Rendered DDL and literals executed on the test servers: PostgreSQL 15 under the
// KingbaseES and openGauss labels, MariaDB 10.11 under the OceanBase label.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "database/adapter.h"
#include "domain/records.h"
#include "transfer/round_trip.h"
#include "support/test_servers.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

// Every call builds a new context with its own 60 seconds, so a slow CREATE TABLE takes no time
// from later statements and the drop at the end still gets a full limit.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// Type and default are raw declaration text for columnSQL to render. A nullopt default means the
// column has none, which is not the same as a blank one.
domain::Column col(std::string name, std::string type, std::optional<std::string> def = std::nullopt) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = true;
  c.DefaultValue = std::move(def);
  return c;
}

// An awkward name on purpose: both quote characters, a backslash and a statement end.
const std::string kText = "t\"x`y\\z'); DROP TABLE t; --";
// This is SQL source, not a plain value: the doubled quote keeps it one literal, which decodes to
// x'); DROP TABLE t; --. Were it cut at the inner quote, the DROP would run as a statement of its
// own.
const std::string kInjected = "'x''); DROP TABLE t; --'";

class PlanSQLServer : public ::testing::TestWithParam<Engine> {};

// Shared columns come first, then types that suit one engine family. A type that columnSQL refuses
// fails the test before any table is created, so add a column only where the engine accepts it.
std::vector<domain::Column> columnsFor(Engine engine) {
  domain::Column id = col("id", "BIGINT");
  id.PrimaryKey = true;
  id.Nullable = false;
  // With auto_increment the later INSERT can name no columns at all. On the other engines id has
  // neither identity nor default, so the INSERT has to supply 1.
  if (engine == Engine::OceanBase) id.Identity = "auto_increment";
  std::vector<domain::Column> out{
      id,
      col(kText, "VARCHAR(60)", kInjected),
      col("n", "NUMERIC(10,2)", "12.5"),
      col("f", "DOUBLE PRECISION", "1e3"),
      col("ts", engine == Engine::OceanBase ? "DATETIME(3)" : "TIMESTAMP(3)", "current_timestamp(3)"),
      col("q", "TEXT", "'it''s'"),
      col("b", "BOOLEAN", "true"),
      col("r", "REAL"),
      col("d", "DATE", "CURRENT_DATE"),
  };
  if (engine == Engine::OceanBase) {
    out.push_back(col("u", "INT(11) UNSIGNED ZEROFILL", "7"));
    out.push_back(col("tt", "TINYTEXT"));
    out.push_back(col("bits", "BIT(8)"));
  } else {
    out.push_back(col("tz", "TIMESTAMP(6) WITH TIME ZONE", "now()"));
    // The quoted name is PostgreSQL's one-byte catalogue type, not CHAR(1), so the quotes must
    // stay in the declaration.
    out.push_back(col("ch", "\"CHAR\"[]"));
    // VARCHAR(10 CHAR) is left out: PostgreSQL has no length units.
    out.push_back(col("arr", "INTEGER[][]"));
    out.push_back(col("bp", "BPCHAR"));
    // NULL is a default columnSQL accepts for REGCLASS; one that names an object, such as
    // 't'::regclass, is refused.
    out.push_back(col("rc", "REGCLASS", "NULL"));
    out.push_back(col("bytes", "BYTEA"));
    out.push_back(col("iv", "INTERVAL DAY TO SECOND(3)"));
    out.push_back(col("ra", "REAL[]"));
  }
  // KingbaseES gets no BIT column because columnSQL refuses that type there when PGType is not
  // set, as it is not here.
  if (engine == Engine::openGauss) {
    out.push_back(col("bits", "BIT(8)"));
    out.push_back(col("pb", "PG_CATALOG.BIT[]"));
  }
  return out;
}

TEST_P(PlanSQLServer, RenderedTableIndexAndLiteralsRun) {
  const Engine engine = GetParam();
  const bool ocean = engine == Engine::OceanBase;
  ZARN_NEED_SERVER(ocean ? testing::MariaDBServer() : testing::PostgresServer());
  std::string error;
  auto server = testing::OpenRoundTripServer(engine, "", error);
  ASSERT_TRUE(server) << error;
  auto& db = *server->adapter;

  domain::PlanConfig cfg;
  cfg.TargetEngine = std::string(domain::engineName(engine));
  // A schema of our own on PostgreSQL; MariaDB's test user keeps to its database.
  auto random = crypto::RandomBytes(4);
  ASSERT_TRUE(random.has_value());
  // Four random bytes give eight hex digits, which keep the names of separate runs on a shared
  // server apart.
  const std::string suffix = text::HexEncode(*random);
  cfg.TargetSchema = ocean ? db.database() : "zarn sql\"" + suffix;
  const std::string table = "tab`\"le " + suffix;
  if (!ocean) {
    ASSERT_TRUE(db.ExecContext(ctx(), "CREATE SCHEMA " + quoteIdentifier(cfg.TargetSchema, engine)));
  }
  // The destructor also runs when an ASSERT returns early. It is declared after the server, so it
  // is destroyed first and its adapter reference is still valid. It exists before the table does,
  // hence IF EXISTS in the MariaDB statement.
  struct cleanup {
    database::Adapter& db;
    std::string sql;
    ~cleanup() { (void)db.ExecContext(ctx(), sql); }
  } drop{db, ocean ? "DROP TABLE IF EXISTS " + qualify(table, cfg)
                   : "DROP SCHEMA " + quoteIdentifier(cfg.TargetSchema, engine) + " CASCADE"};

  std::string create = "CREATE TABLE " + qualify(table, cfg) + " (";
  const auto columns = columnsFor(engine);
  for (size_t i = 0; i < columns.size(); ++i) {
    auto def = columnSQL(engine, columns[i]);
    ASSERT_TRUE(def.has_value()) << columns[i].Name << ": " << def.error().message();
    create += (i ? ", " : "") + *def;
  }
  // The column definitions carry NOT NULL for a key but no key clause, so the primary key is added
  // here.
  create += ", PRIMARY KEY (" + quoteIdentifier("id", engine) + "))";
  auto created = db.ExecContext(ctx(), create);
  ASSERT_TRUE(created.has_value()) << create << "\n" << created.error().message();

  auto index = indexSQL("ix`\"" + suffix, {kText, "n"}, true, false, false, table, cfg);
  ASSERT_TRUE(index.has_value());
  auto indexed = db.ExecContext(ctx(), *index);
  ASSERT_TRUE(indexed.has_value()) << *index << "\n" << indexed.error().message();

  const std::string insert = ocean ? "INSERT INTO " + qualify(table, cfg) + " () VALUES ()"
                                   : "INSERT INTO " + qualify(table, cfg) + " (id) VALUES (1)";
  auto inserted = db.ExecContext(ctx(), insert);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  auto row = db.QueryRowContext(ctx(), "SELECT " + quoteIdentifier(kText, engine) + ", " +
                                           quoteIdentifier("q", engine) + " FROM " + qualify(table, cfg));
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // The stored default comes back decoded, with '' turned into a single quote. A NULL would show
  // up as <null> and fail.
  EXPECT_EQ(row->cells[0].value_or("<null>"), "x'); DROP TABLE t; --");
  EXPECT_EQ(row->cells[1].value_or("<null>"), "it's");

  // Literals come back as the very text, backslashes and quotes included.
  for (std::string value : {kText, std::string("\\"), std::string("a\\'b"), std::string("中文'\\n"),
                            std::string("\\'; SELECT 1; --"), std::string()}) {
    auto back = db.QueryRowContext(ctx(), "SELECT " + quoteLiteral(value, engine));
    ASSERT_TRUE(back.has_value()) << quoteLiteral(value, engine) << ": " << back.error().message();
    EXPECT_EQ(back->cells[0].value_or("<null>"), value) << quoteLiteral(value, engine);
  }
}

// The engine name becomes part of the test name, so it must be unique and made only of characters
// GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Engines, PlanSQLServer, ::testing::Values(Engine::OceanBase, Engine::KingbaseES, Engine::openGauss),
                         [](const auto& info) { return std::string(domain::engineName(info.param)); });

}  // namespace
}  // namespace zarn::transfer
