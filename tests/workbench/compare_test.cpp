// Source capture, target reading and comparisons through the real service, against
// the MariaDB and PostgreSQL test servers and the engine stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/json.h"
#include "database/adapter.h"
#include "harness.h"
#include "road.h"
#include "support/test_servers.h"
#include "workbench/tasks/capture.h"
#include "workbench/tasks/compare.h"
#include "workbench/tasks/plans.h"

namespace zarn::workbench::testing {
namespace {

using zarn::testing::StandinBuild;

domain::Snapshot SnapshotOf(const json::Value& result) {
  domain::Snapshot s;
  if (const json::Value* v = result.is_object() ? result.Find("snapshot") : nullptr) {
    EXPECT_TRUE(domain::ReadJSON(*v, s));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Pure pieces.

TEST(ScopeKey, HostCaseDotsAndBrackets) {
  struct Case {
    std::string engine, host;
    int64_t port;
    std::string database, want;
  };
  const std::vector<Case> cases = {
      {"openGauss", "127.0.0.1", 5432, "postgres", "openGauss/127.0.0.1:5432/postgres"},
      {"openGauss", "::1", 5432, "postgres", "openGauss/[::1]:5432/postgres"},
      {"KingbaseES", "DB.Example.COM.", 54321, "app", "KingbaseES/db.example.com:54321/app"},
      {"KingbaseES", "db.example.com", 54321, "app", "KingbaseES/db.example.com:54321/app"},
      {"OceanBase", "Host..", 2881, "d", "OceanBase/host.:2881/d"},
  };
  for (const auto& c : cases) {
    domain::Connection conn;
    conn.Engine = c.engine;
    conn.Host = c.host;
    conn.Port = c.port;
    EXPECT_EQ(scopeKey({"x", c.database, "one"}, conn), c.want) << c.host;
    EXPECT_EQ(scopeKey({"y", c.database, "other"}, conn), c.want) << "the schema is no part of the key";
  }
}

TEST(ReadJSONFile, KeepsNumberTextsAndReadsOnlyTheFirstValue) {
  TempDir dir;
  std::string path = dir.path + "/s.json";
  WriteFile(path,
            "{\"owner\":\"local\",\"snapshot\":{\"engine\":\"OceanBase\",\"tables\":[{\"name\":\"t\",\"includeData\":true,"
            "\"rows\":[{\"n\":12345678901234567890,\"f\":1.50}]}]},\"unknown\":1} trailing");
  SavedSnapshot saved;
  ASSERT_TRUE(readJSONFile(path, saved));
  EXPECT_EQ(saved.Owner, "local");
  const auto& rows = domain::Items(domain::Items(saved.Snapshot.Tables).at(0).Rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::Encode(rows[0]), "{\"f\":1.50,\"n\":12345678901234567890}");
  EXPECT_FALSE(readJSONFile(dir.path + "/missing.json", saved));
  WriteFile(path, "{\"owner\":");
  EXPECT_FALSE(readJSONFile(path, saved));
}

TEST(ReadBackCeiling, RefusesWhatCouldNeverBeVerified) {
  auto rows = [](int64_t n) {
    std::vector<domain::Row> out(static_cast<size_t>(n));
    return out;
  };
  auto changes = [](int64_t inserts, int64_t updates) {
    std::vector<domain::DataChange> out;
    for (int64_t i = 0; i < inserts; ++i) out.push_back({"#" + std::to_string(i), "insert", {}, domain::Row{}, {}});
    for (int64_t i = 0; i < updates; ++i) out.push_back({"u" + std::to_string(i), "update", {}, domain::Row{}, {}});
    return out;
  };
  struct Case {
    const char* name;
    std::string mode;
    std::optional<int64_t> targetRows;  // none: the table is created
    int64_t inserts, updates;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"new table at the ceiling", "upsert", std::nullopt, 100000, 0, false},
      {"new table beyond it", "upsert", std::nullopt, 100001, 0, true},
      {"kept plus inserted at it", "upsert", 60000, 40000, 5000, false},
      {"kept plus inserted beyond it", "upsert", 60000, 40001, 0, true},
      {"insert mode keeps the target", "insert", 100000, 1, 0, true},
      {"truncate-insert keeps nothing", "truncate-insert", 0, 100000, 0, false},
  };
  for (const auto& c : cases) {
    domain::PlanTable plan = domain::NewPlanTable("t");
    plan.WriteMode = c.mode;
    if (c.targetRows) {
      plan.Target = domain::NewDbTable("t", "table");
      plan.Target->Rows = c.mode == "truncate-insert" ? std::nullopt : std::optional(rows(*c.targetRows));
    }
    plan.Data = changes(c.inserts, c.updates);
    plan.DataSQL = std::vector<std::string>{"INSERT ..."};
    std::vector<domain::PlanTable> tables{plan};
    refuseBeyondReadBack(tables);
    const auto& issues = domain::Items(tables[0].DataIssues);
    if (c.refused) {
      ASSERT_EQ(issues.size(), 1u) << c.name;
      EXPECT_NE(issues[0].find("回读核验上限"), std::string::npos) << c.name;
      EXPECT_TRUE(domain::Items(tables[0].Data).empty()) << c.name;
      EXPECT_TRUE(domain::Items(tables[0].DataSQL).empty()) << c.name;
    } else {
      EXPECT_TRUE(issues.empty()) << c.name;
      EXPECT_EQ(tables[0], plan) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Through the service.

// Checks a finished comparison and its saved plan; returns the plan.
SavedPlan ExpectPlan(Road& road, const Ran& ran, const std::string& kind, const std::string& sourceEngine,
                     const std::vector<std::string>& tables) {
  EXPECT_EQ(ran.status, "succeeded") << ran.message;
  std::string planID = Str(ran.result, "planId");
  auto plan = getPlan(road.store(), "local", planID);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
  if (!plan) return {};
  EXPECT_EQ(plan->Config.Kind, kind);
  EXPECT_EQ(plan->Config.SourceEngine, sourceEngine);
  EXPECT_EQ(plan->Config.SourceEngine, plan->Snapshot.Engine);
  EXPECT_EQ(plan->Config.SourceVersion, plan->Snapshot.SourceVersion);
  std::string file = ReadFile(road.store().planPath(planID));
  EXPECT_EQ(file.find("SourceEngine"), std::string::npos);
  EXPECT_EQ(file.find("SourceVersion"), std::string::npos);
  // The result carries the saved plan's tables and snapshot summary, as saved.
  EXPECT_EQ(json::Write(*ran.result.Find("tables")), json::Write(*Parsed(file).Find("tables")));
  EXPECT_EQ(SnapshotOf(ran.result), plan->Snapshot);
  std::vector<std::string> names;
  for (const auto& t : plan->Tables) names.push_back(t.Name);
  EXPECT_EQ(names, tables);
  for (const auto& t : domain::Items(plan->Snapshot.Tables)) {
    EXPECT_EQ(t.Rows, std::optional<std::vector<domain::Row>>(std::vector<domain::Row>{})) << t.Name;
    EXPECT_EQ(t.IncludeStructure, kind == "structure");
    EXPECT_EQ(t.IncludeData, kind == "data");
  }
  return std::move(*plan);
}

const domain::PlanTable* TableNamed(const SavedPlan& plan, const std::string& name) {
  for (const auto& t : plan.Tables) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

TEST(Compare, OceanBaseAndKingbaseBothWays) {
  auto my = zarn::testing::MariaDBServer();
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(my);
  ZARN_NEED_SERVER(pg);
  const std::string t = Unique("items");
  const std::string fresh = Unique("fresh");
  const std::string schema = Unique("kb");
  Exec(*my, "OceanBase",
       {"DROP TABLE IF EXISTS " + t,
        "CREATE TABLE " + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount DECIMAL(30,0))",
        "INSERT INTO " + t + " VALUES (1,'a',12345678901234567890),(2,'b',NULL),(3,'c',0)"});
  Exec(*pg, "KingbaseES",
       {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema,
        "CREATE TABLE " + schema + "." + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount NUMERIC(30,0))",
        "INSERT INTO " + schema + "." + t + " VALUES (1,'old',NULL)",
        "CREATE TABLE " + schema + "." + fresh + " (id INT PRIMARY KEY, note TEXT)",
        "INSERT INTO " + schema + "." + fresh + " VALUES (7,'x'),(8,'y')"});
  Road road;
  const std::string ob = road.Save(*my, "OceanBase");
  const std::string kb = road.Save(*pg, "KingbaseES");
  const std::string obScope = ScopeJSON(ob, my->database, my->database);
  const std::string kbScope = ScopeJSON(kb, pg->database, schema);

  SavedPlan structure =
      ExpectPlan(road, road.Run("compare_structure", Body(obScope, kbScope, {t})), "structure", "OceanBase", {t});
  EXPECT_EQ(structure.Config.TargetEngine, "KingbaseES");
  EXPECT_EQ(structure.Config.TargetSchema, schema);
  EXPECT_FALSE(structure.Config.Rule.has_value());
  EXPECT_EQ(structure.TargetKey, "KingbaseES/" + pg->host + ":" + std::to_string(pg->port) + "/" + pg->database);
  ASSERT_NE(TableNamed(structure, t), nullptr);
  ASSERT_TRUE(TableNamed(structure, t)->Target.has_value());
  EXPECT_TRUE(domain::Items(TableNamed(structure, t)->Target->Rows).empty()) << "a structure read takes no rows";

  SavedPlan data = ExpectPlan(road, road.Run("compare_data", Body(obScope, kbScope, {t})), "data", "OceanBase", {t});
  ASSERT_EQ(domain::Items(data.Snapshot.Tables).size(), 1u);
  EXPECT_EQ(domain::Items(data.Snapshot.Tables)[0].RowCount, 3);
  const domain::PlanTable* planned = TableNamed(data, t);
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(domain::Items(planned->Source.Rows).size(), 3u) << "the rows travel inside the plan's tables";
  EXPECT_NE(json::Encode(planned->Source.Rows).find("12345678901234567890"), std::string::npos);
  ASSERT_TRUE(planned->Target.has_value());
  EXPECT_EQ(domain::Items(planned->Target->Rows).size(), 1u);
  EXPECT_EQ(data.Config.TargetSchema, schema);

  // And back: the MariaDB table exists, the other one is created by the plan.
  SavedPlan back = ExpectPlan(road, road.Run("compare_data", Body(kbScope, obScope, {fresh, t})), "data",
                              "KingbaseES", {fresh, t});
  EXPECT_EQ(back.Config.TargetSchema, my->database) << "OceanBase targets are named by their database";
  ASSERT_NE(TableNamed(back, fresh), nullptr);
  EXPECT_FALSE(TableNamed(back, fresh)->Target.has_value()) << "a table the target lacks has no target";
  ASSERT_NE(TableNamed(back, t), nullptr);
  ASSERT_TRUE(TableNamed(back, t)->Target.has_value());
  EXPECT_EQ(domain::Items(TableNamed(back, t)->Target->Rows).size(), 3u);
  EXPECT_EQ(domain::Items(back.Snapshot.Tables)[0].RowCount, 2);

  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t});
  Exec(*pg, "KingbaseES", {"DROP SCHEMA IF EXISTS " + schema + " CASCADE"});
}

TEST(TaskResults, LargeResultsStayOutOfTheWorkspaceFile) {
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(pg);
  const std::string from = Unique("from");
  const std::string to = Unique("to");
  Exec(*pg, "KingbaseES",
       {"DROP SCHEMA IF EXISTS " + from + " CASCADE", "DROP SCHEMA IF EXISTS " + to + " CASCADE",
        "CREATE SCHEMA " + from, "CREATE SCHEMA " + to,
        "CREATE TABLE " + from + ".t (id INT PRIMARY KEY, note TEXT)",
        "INSERT INTO " + from + ".t SELECT g, 'row marker ' || g FROM generate_series(1, 3000) g"});
  TempDir data;
  std::vector<std::pair<std::string, std::string>> answers;  // task id, GET answer
  {
    Road road(data.path);
    const std::string kb = road.Save(*pg, "KingbaseES");
    const std::string body = Body(ScopeJSON(kb, pg->database, from), ScopeJSON(kb, pg->database, to), {"t"});
    for (int i = 0; i < 3; ++i) {
      Ran ran = road.Run("compare_data", body);
      ASSERT_EQ(ran.status, "succeeded") << ran.message;
      ExpectPlan(road, ran, "data", "KingbaseES", {"t"});
      std::string id = Str(Parsed(ran.body), "id");
      StoredTask stored = TaskOf(road.svc, id);
      EXPECT_TRUE(stored.Result.empty());
      ASSERT_FALSE(stored.ResultFile.empty());
      // The answer is the task with its result, byte for byte as if kept inline.
      Task inline_ = stored;
      inline_.Result.text = json::Write(ran.result);
      EXPECT_EQ(ran.body, json::Encode(inline_) + "\n");
      EXPECT_EQ(ReadFile(data.path + "/" + stored.ResultFile), inline_.Result.text + "\n");
      answers.emplace_back(id, ran.body);
    }
    Response repeated = road.svc.Post("/api/v1/tasks", TaskBodyJSON("compare_data", road.lastRequest, body));
    EXPECT_EQ(repeated.status, 202);
    EXPECT_EQ(repeated.body, answers.back().second) << "a repeated submission answers as GET does";
    std::string workspace = ReadFile(data.path + "/workspace.json");
    EXPECT_EQ(workspace.find("row marker"), std::string::npos);
    EXPECT_LT(workspace.size(), 64u * 1024);
    Response list = road.svc.Get("/api/v1/tasks");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body.find("row marker"), std::string::npos) << "lists carry no results";
  }
  // A service on the same folder answers the same bytes.
  Service again({}, data.path);
  for (const auto& [id, body] : answers) EXPECT_EQ(again.Get("/api/v1/tasks/" + id).body, body);
  Exec(*pg, "KingbaseES",
       {"DROP SCHEMA IF EXISTS " + from + " CASCADE", "DROP SCHEMA IF EXISTS " + to + " CASCADE"});
}

}  // namespace
}  // namespace zarn::workbench::testing
