// Converted columns created on the test servers: PostgreSQL 15 under the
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
#include "transfer/rules/plan_mapping.h"
#include "transfer/sql/plan_sql.h"

namespace zarn::transfer {
namespace {

// A function instead of a shared value, so that each statement, the final drop included, gets its
// full sixty seconds.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// One test parameter: a pair of engines with their modes and the source types to convert. The
// whole list goes into a single table, one column for each type.
struct Direction {
  Engine from;
  std::string sourceMode;
  Engine to;
  std::string targetMode;  // modes whose spellings the stand-in servers know
  std::vector<std::string> types;
};

class PlanMappingServer : public ::testing::TestWithParam<Direction> {};

// Converts every type of the direction, builds a CREATE TABLE statement from the results and runs
// it. This shows that the server accepts the converted spelling, which a comparison of texts could
// not. Values are not written here.
TEST_P(PlanMappingServer, ConvertedColumnsCreateATable) {
  const Direction& d = GetParam();
  const bool ocean = d.to == Engine::OceanBase;
  ZARN_NEED_SERVER(ocean ? testing::MariaDBServer() : testing::PostgresServer());
  std::string error;
  // The server is opened with an empty mode, while the conversion uses the target mode of the
  // direction, which is set in cfg below.
  auto server = testing::OpenRoundTripServer(d.to, "", error);
  ASSERT_TRUE(server) << error;
  auto& db = *server->adapter;

  domain::PlanConfig cfg;
  cfg.TargetEngine = std::string(domain::engineName(d.to));
  cfg.TargetMode = d.targetMode;
  // The random suffix keeps parallel or repeated runs apart, as they may share one server.
  auto random = crypto::RandomBytes(4);
  ASSERT_TRUE(random.has_value());
  const std::string suffix = text::HexEncode(*random);
  // On OceanBase the table is created in the adapter's existing database, so only the table name
  // is unique. On the other engines a schema is created for the run.
  cfg.TargetSchema = ocean ? db.database() : "zarn_mapping_" + suffix;
  const std::string table = "converted_" + suffix;
  if (!ocean) {
    ASSERT_TRUE(db.ExecContext(ctx(), "CREATE SCHEMA " + quoteIdentifier(cfg.TargetSchema, d.to)));
  }
  // A failed ASSERT returns from the test at once, so the cleanup sits in a destructor. It stands
  // after the schema was created and before the table exists, which IF EXISTS or CASCADE allows
  // for. On OceanBase it must drop only the table, because the database is not the test's own.
  struct cleanup {
    database::Adapter& db;
    std::string sql;
    ~cleanup() { (void)db.ExecContext(ctx(), sql); }
  } drop{db, ocean ? "DROP TABLE IF EXISTS " + qualify(table, cfg)
                   : "DROP SCHEMA " + quoteIdentifier(cfg.TargetSchema, d.to) + " CASCADE"};

  std::string create = "CREATE TABLE " + qualify(table, cfg) + " (";
  for (size_t i = 0; i < d.types.size(); ++i) {
    domain::Column c;
    // Names come from the position, c0, c1 and so on, so a repeated type would not clash.
    c.Name = "c" + std::to_string(i);
    c.Type = d.types[i];
    c.Nullable = true;
    // A type that cannot be converted ends the test here, since the statement needs every column.
    auto converted = convertColumn(table, d.from, d.sourceMode, c, cfg);
    ASSERT_TRUE(converted.has_value()) << d.types[i] << ": " << converted.error().error.message();
    auto def = columnSQL(d.to, *converted);
    ASSERT_TRUE(def.has_value()) << d.types[i] << " as " << converted->Type << ": " << def.error().message();
    create += (i ? ", " : "") + *def;
  }
  create += ")";
  auto created = db.ExecContext(ctx(), create);
  // The full statement is printed on failure, because the server's message alone may not show
  // which type it refused.
  ASSERT_TRUE(created.has_value()) << create << "\n" << created.error().message();
}

// Shared by KingbaseES and openGauss as sources. Types that only one of them should cover are
// added where the direction is listed.
const std::vector<std::string> kPGToOcean{
    "BOOLEAN", "SMALLINT",  "INTEGER", "BIGINT",  "NUMERIC(26,8)", "NUMERIC(12)", "REAL", "DOUBLE PRECISION",
    "CHAR(16)", "VARCHAR(96)", "TEXT", "BYTEA",  "JSON",          "JSONB",       "UUID", "DATE",
    "TIME(4)", "TIMESTAMP(4) WITHOUT TIME ZONE"};

// Takes its lists by value, so adding types to one direction leaves the shared list unchanged for
// the others.
std::vector<std::string> with(std::vector<std::string> types, std::vector<std::string> more) {
  types.insert(types.end(), more.begin(), more.end());
  return types;
}

// JSON is missing here on purpose of the split below: it is added only for the direction from
// OceanBase to openGauss.
const std::vector<std::string> kOceanToPG{
    "TINYINT",      "SMALLINT",    "MEDIUMINT", "INT",        "BIGINT",      "INT UNSIGNED", "BIGINT UNSIGNED",
    "TINYINT UNSIGNED", "DECIMAL(26,8)", "FLOAT",   "DOUBLE",     "CHAR(16)",    "VARCHAR(96)",  "TINYTEXT",
    "TEXT",         "MEDIUMTEXT",  "LONGTEXT",  "VARBINARY(48)", "LONGBLOB",  "DATE",         "DATETIME(4)",
    "TIMESTAMP(4)", "BIT(8)"};

// The directions between KingbaseES and openGauss carry their own lists, with arrays and other
// types that the shared lists do not contain.
INSTANTIATE_TEST_SUITE_P(
    Directions, PlanMappingServer,
    ::testing::Values(Direction{Engine::KingbaseES, "oracle", Engine::OceanBase, "MySQL", with(kPGToOcean, {"PG_CATALOG.\"BIT\"(8)"})},
                      Direction{Engine::openGauss, "PG", Engine::OceanBase, "MySQL", with(kPGToOcean, {"TINYINT", "BIT(8)"})},
                      Direction{Engine::OceanBase, "MySQL", Engine::KingbaseES, "oracle", kOceanToPG},
                      Direction{Engine::OceanBase, "MySQL", Engine::openGauss, "PG", with(kOceanToPG, {"JSON"})},
                      Direction{Engine::KingbaseES, "oracle", Engine::openGauss, "PG",
                                {"INTEGER[]", "NUMERIC(10,2)[][]", "INTERVAL DAY TO SECOND(3)", "INET", "UUID",
                                 "JSONB", "JSON", "BIT VARYING(17)", "TIME(2)", "TIMESTAMP(3) WITH TIME ZONE",
                                 "DATE", "DATE[]", "BOOLEAN", "NAME", "\"CHAR\"", "VARCHAR(20)", "TEXT[]"}},
                      Direction{Engine::openGauss, "PG", Engine::KingbaseES, "oracle",
                                {"LINE[]", "TSQUERY", "BIT(8)", "REAL", "TIME(4)", "TINYINT", "VARCHAR(20)",
                                 "CHAR(3)", "JSON", "TIMESTAMP(2)"}}),
    [](const auto& info) {
      // Gives names such as OceanBaseToKingbaseES. GoogleTest requires them to be unique within
      // the suite, so a second direction with the same two engines would need its mode in the
      // name.
      return std::string(domain::engineName(info.param.from)) + "To" + std::string(domain::engineName(info.param.to));
    });

}  // namespace
}  // namespace zarn::transfer
