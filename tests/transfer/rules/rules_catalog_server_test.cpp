// Every built-in rule set plans a real column of each common family between the
// test servers, and the planned definition is created on the target.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "database/catalog.h"
#include "support/test_servers.h"
#include "transfer/round_trip.h"
#include "transfer/rules/plan_mapping.h"
#include "transfer/rules/rule_common_types.h"
#include "transfer/rules/rule_coverage.h"
#include "transfer/rules/rules_catalog.h"
#include "transfer/sql/plan_sql.h"

namespace zarn::transfer {
namespace {

Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

struct side {
  std::unique_ptr<testing::roundTripServer> server;
  std::string mode;
};

// What the PostgreSQL stand-in lacks of the PG-family targets' own DDL: KingbaseES's
// sys schema and the length units of the openGauss A mode.
bool standinGap(Engine target, const std::string& definition, const std::string& error) {
  if (target == Engine::OceanBase) return false;
  if (error.find("schema \"sys\" does not exist") != std::string::npos) return true;
  return error.find("syntax error") != std::string::npos &&
         (definition.find(" CHAR)") != std::string::npos || definition.find(" BYTE)") != std::string::npos);
}

// The column as the source's catalog reader gives it, or nothing when the server
// cannot carry the declaration.
std::optional<domain::Column> sourceColumn(testing::roundTripServer& s, const std::string& declaration) {
  database::Adapter& a = *s.adapter;
  const std::string q = a.Qualified(s.schema, "zv_catalog_src");
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + q);
  if (!a.ExecContext(ctx(), "CREATE TABLE " + q + " (v " + declaration + ")")) return std::nullopt;
  auto table = database::Table(ctx(), s.reader(), s.schema, "zv_catalog_src");
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + q);
  if (!table) return std::nullopt;
  for (const auto& c : domain::Items(table->Columns))
    if (c.Name == "v") return c;
  return std::nullopt;
}

TEST(BuiltInRuleSetsOnServers, EveryCommonFamilyPlansARealColumn) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  ZARN_NEED_SERVER(testing::MariaDBServer());
  std::map<Engine, side> sides;
  for (const auto& row : ruleCatalogEngines()) {
    std::string error;
    side s{testing::OpenRoundTripServer(row.engine, row.mode, error), std::string(row.mode)};
    ASSERT_TRUE(s.server) << error;
    sides.emplace(row.engine, std::move(s));
  }
  for (const auto& set : BuiltInRuleSets()) {
    const Engine source = *domain::parseEngine(set.SourceEngine);
    const Engine target = *domain::parseEngine(set.TargetEngine);
    auto coverage = BuiltInRuleCoverage(set.ID);
    ASSERT_TRUE(coverage.found) << set.ID;
    // The families the set gives a target: by a mapping, or by a policy naming targets.
    std::set<std::string> targeted;
    for (const auto& m : domain::Items(set.Mappings))
      if (std::string f = commonRuleTypeName(m.SourceType, ""); !f.empty()) targeted.insert(f);
    for (const auto& p : set.CommonTypePolicies)
      if (!p.TargetTypes.empty()) targeted.insert(p.SourceType);

    domain::PlanConfig cfg;
    cfg.SourceVersion = set.SourceVersion;
    cfg.TargetEngine = set.TargetEngine;
    cfg.TargetMode = sides.at(target).mode;
    cfg.TargetVersion = set.TargetVersion;
    cfg.Rule = set;
    testing::roundTripServer& dst = *sides.at(target).server;
    const std::string qt = dst.adapter->Qualified(dst.schema, "zv_catalog_dst");
    for (const auto& [family, entries] : commonTypesByFamily(coverage.coverage.Entries)) {
      if (!targeted.contains(family)) continue;
      std::vector<std::string> tried;
      bool planned = false, gap = false, carried = false;
      for (const auto& e : entries) {
        if (planned) break;
        auto column = sourceColumn(*sides.at(source).server, e.SourceType);
        if (!column) continue;  // the stand-in cannot carry this declaration
        carried = true;
        // MariaDB reports a missing default as the text NULL; only the type is planned here.
        column->DefaultValue.reset();
        auto converted = convertColumn("t", source, sides.at(source).mode, *column, cfg);
        if (!converted) {
          tried.push_back(e.SourceType + ": " + converted.error().error.message());
          continue;
        }
        auto definition = columnSQL(target, *converted);
        ASSERT_TRUE(definition) << set.ID << " " << e.SourceType << ": " << definition.error().message();
        (void)dst.adapter->ExecContext(ctx(), "DROP TABLE IF EXISTS " + qt);
        auto created = dst.adapter->ExecContext(ctx(), "CREATE TABLE " + qt + " (" + *definition + ")");
        (void)dst.adapter->ExecContext(ctx(), "DROP TABLE IF EXISTS " + qt);
        if (!created) {
          gap = gap || standinGap(target, *definition, created.error().message());
          tried.push_back(e.SourceType + " as " + *definition + ": " + created.error().message());
          continue;
        }
        planned = true;
      }
      std::string why;
      for (const auto& t : tried) why += "\n  " + t;
      // A family none of whose declarations the source stand-in carries, or whose planned
      // definition only the real target reads, cannot be created here.
      if (!carried || (!planned && gap)) continue;
      EXPECT_TRUE(planned) << set.ID << ": no column of the family " << family << " planned" << why;
    }
  }
}

}  // namespace
}  // namespace zarn::transfer
