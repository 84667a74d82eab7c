// Source capture, target reading and comparisons through the real service, against
// the MariaDB and PostgreSQL test servers and the engine stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/json.h"
#include "database/adapter.h"
#include "harness.h"
#include "support/test_servers.h"
#include "workbench/tasks/capture.h"
#include "workbench/tasks/compare.h"
#include "workbench/tasks/plans.h"

namespace zarn::workbench::testing {
namespace {

using zarn::testing::ServerAddress;
using zarn::testing::StandinBuild;

json::Value Parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 500);
  return v ? std::move(*v) : json::Value();
}

std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? m->as_string() : std::string("<absent>");
}

domain::Connection Direct(const ServerAddress& s, const std::string& engine) {
  domain::Connection c;
  c.ID = "direct";
  c.Name = "direct";
  c.Engine = engine;
  c.Host = s.host;
  c.Port = s.port;
  c.Username = s.user;
  c.Databases = {s.database};
  return c;
}

// Runs statements on the server straight through the adapter.
void Exec(const ServerAddress& s, const std::string& engine, const std::vector<std::string>& statements) {
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
  auto a = database::Open(ctx, s.password, "", Direct(s, engine));
  ASSERT_TRUE(a) << a.error().message();
  for (const auto& sql : statements) {
    auto r = a->ExecContext(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  (void)a->Close();
}

// A test's own name prefix, so that suites running side by side never share a table.
std::string Unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return "i19_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

struct Ran {
  std::string status;
  std::string message;
  json::Value result;  // null when none
  std::string body;    // the GET answer
};

// A service with saved connections and a way to run a task to its end.
class Road {
 public:
  Service svc;
  Repository& store() { return svc.store(); }

  std::string Save(const ServerAddress& s, const std::string& engine, const std::string& host = {}) {
    std::string out;
    json::Writer j(out);
    j.BeginObject();
    j.Key("connection");
    j.BeginObject();
    j.Key("name");
    j.String(engine + " test");
    j.Key("engine");
    j.String(engine);
    j.Key("host");
    j.String(host.empty() ? s.host : host);
    j.Key("port");
    j.Int(s.port);
    j.Key("username");
    j.String(s.user);
    j.Key("databases");
    j.BeginArray();
    j.String(s.database);
    j.EndArray();
    j.EndObject();
    j.Key("password");
    j.String(s.password);
    j.EndObject();
    Response r = svc.Post("/api/v1/connections", out);
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(Parsed(r.body), "id");
  }

  Ran Run(const std::string& kind, const std::string& extra) {
    static std::atomic<int> n{0};
    Response r = svc.Post("/api/v1/tasks", TaskBodyJSON(kind, "road-request-" + std::to_string(n++), extra));
    EXPECT_EQ(r.status, 202) << r.body;
    std::string id = Str(Parsed(r.body), "id");
    EXPECT_TRUE(Eventually([&] { return terminal(TaskOf(svc, id).Status); }, std::chrono::seconds(120)));
    Response got = svc.Get("/api/v1/tasks/" + id);
    EXPECT_EQ(got.status, 200) << got.body;
    json::Value v = Parsed(got.body);
    Ran ran{Str(v, "status"), Str(v, "message"), json::Value(), got.body};
    if (const json::Value* res = v.Find("result")) ran.result = *res;
    return ran;
  }
};

std::string ScopeJSON(const std::string& connection, const std::string& database, const std::string& schema) {
  return "{\"connectionId\":\"" + connection + "\",\"database\":\"" + database + "\",\"schema\":\"" + schema + "\"}";
}

std::string Names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ",\"" : "\"") + names[i] + "\"";
  return out + "]";
}

std::string Body(const std::string& source, const std::string& target, const std::vector<std::string>& tables,
                  const std::string& extra = {}) {
  std::string out = "\"source\":" + source + ",\"target\":" + target + ",\"tables\":" + Names(tables);
  return extra.empty() ? out : out + "," + extra;
}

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

}  // namespace
}  // namespace zarn::workbench::testing
