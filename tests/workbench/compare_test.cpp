// Source capture, target reading and comparisons through the real service, against
// the MariaDB and PostgreSQL test servers and the engine stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>

#include "base/json.h"
#include "database/adapter.h"
#include "domain/pg_catalog_reference.h"
#include "harness.h"
#include "road.h"
#include "support/test_servers.h"
#include "transfer/rules/rules_catalog.h"
#include "workbench/tasks/capture.h"
#include "workbench/tasks/compare.h"
#include "workbench/tasks/plans.h"

namespace zarn::workbench::testing {
namespace {

using zarn::testing::ServerAddress;
using zarn::testing::StandinBuild;

// Creates the test's own schemas on the PostgreSQL server and drops them at its end.
class OwnSchemas {
 public:
  // Takes its own copy of the address and names, so the destructor does not depend on the caller's
  // variables.
  OwnSchemas(const ServerAddress& pg, std::vector<std::string> names) : pg_(pg), names_(std::move(names)) {
    std::vector<std::string> sql;
    for (const auto& n : names_) sql.push_back("CREATE SCHEMA " + n);
    Exec(pg_, "KingbaseES", sql);
  }
  // Runs also when an ASSERT leaves the test early. Tests declare this object before their Road,
  // so the service is destroyed first and the schemas are dropped after it.
  ~OwnSchemas() {
    std::vector<std::string> sql;
    for (const auto& n : names_) sql.push_back("DROP SCHEMA IF EXISTS " + n + " CASCADE");
    Exec(pg_, "KingbaseES", sql);
  }

 private:
  ServerAddress pg_;
  std::vector<std::string> names_;
};

// A result that is no object or has no snapshot gives an empty Snapshot without a failure; the
// comparison with the saved plan is what notices it.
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
  // The key is made of engine, host, port and database. The host is put in lower case and loses
  // one trailing dot, so "Host.." becomes "host.", and an IPv6 address gets brackets to set its
  // colons apart from the port.
  for (const auto& c : cases) {
    domain::Connection conn;
    conn.Engine = c.engine;
    conn.Host = c.host;
    conn.Port = c.port;
    // Two scopes that differ in connection id and schema must give the same key. Applies to one
    // database thus share a reservation, whichever saved connection they use.
    EXPECT_EQ(scopeKey({"x", c.database, "one"}, conn), c.want) << c.host;
    EXPECT_EQ(scopeKey({"y", c.database, "other"}, conn), c.want) << "the schema is no part of the key";
  }
}

TEST(ReadJSONFile, KeepsNumberTextsAndReadsOnlyTheFirstValue) {
  TempDir dir;
  std::string path = dir.path + "/s.json";
  // 12345678901234567890 is larger than a signed 64-bit integer can hold, and 1.50 would lose its
  // last zero as a double. Both survive only if the number's text is kept.
  WriteFile(
      path,
      "{\"owner\":\"local\",\"snapshot\":{\"engine\":\"OceanBase\",\"tables\":[{\"name\":\"t\",\"includeData\":true,"
      "\"rows\":[{\"n\":12345678901234567890,\"f\":1.50}]}]},\"unknown\":1} trailing");
  SavedSnapshot saved;
  ASSERT_TRUE(readJSONFile(path, saved));
  EXPECT_EQ(saved.Owner, "local");
  const auto& rows = domain::Items(domain::Items(saved.Snapshot.Tables).at(0).Rows);
  ASSERT_EQ(rows.size(), 1u);
  // The members come back sorted by name, f before n. The unknown member and the text after the
  // first value did not stop the read.
  EXPECT_EQ(json::Encode(rows[0]), "{\"f\":1.50,\"n\":12345678901234567890}");
  EXPECT_FALSE(readJSONFile(dir.path + "/missing.json", saved));
  // Unlike trailing text after a whole value, a value that breaks off is an error.
  WriteFile(path, "{\"owner\":");
  EXPECT_FALSE(readJSONFile(path, saved));
}

TEST(ReadBackCeiling, RefusesWhatCouldNeverBeVerified) {
  // The rows are empty because the check depends on how many there are and not on what they hold.
  auto rows = [](int64_t n) {
    std::vector<domain::Row> out(static_cast<size_t>(n));
    return out;
  };
  // Inserts and updates get keys with different prefixes, "#0" and "u0", so the two groups never
  // share a key.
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
  // The ceiling of 100000 applies to the rows the target would hold afterwards. 60000 kept plus
  // 40000 inserted just fits and the 5000 updates add nothing, while 60000 plus 40001 is one too
  // many.
  for (const auto& c : cases) {
    domain::PlanTable plan = domain::NewPlanTable("t");
    plan.WriteMode = c.mode;
    if (c.targetRows) {
      plan.Target = domain::NewDbTable("t", "table");
      // For truncate-insert the table exists but its rows are absent, as the old rows will be
      // gone. 100000 inserts therefore still fit.
      plan.Target->Rows = c.mode == "truncate-insert" ? std::nullopt : std::optional(rows(*c.targetRows));
    }
    plan.Data = changes(c.inserts, c.updates);
    plan.DataSQL = std::vector<std::string>{"INSERT ..."};
    std::vector<domain::PlanTable> tables{plan};
    refuseBeyondReadBack(tables);
    const auto& issues = domain::Items(tables[0].DataIssues);
    // A refused table keeps its place in the plan but loses its changes and SQL, so nothing of it
    // can be applied. An accepted one must come through unchanged, which the comparison with the
    // whole plan checks.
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
  // Uses EXPECT throughout, so a failed comparison goes on to report its other differences.
  // Callers get an empty plan if none could be read, and have to check before they index into it.
  EXPECT_EQ(ran.status, "succeeded") << ran.message;
  std::string planID = Str(ran.result, "planId");
  auto plan = getPlan(road.store(), "local", planID);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
  if (!plan) return {};
  EXPECT_EQ(plan->Config.Kind, kind);
  EXPECT_EQ(plan->Config.SourceEngine, sourceEngine);
  // The source's engine and version live in the snapshot and are filled into Config when the plan
  // is read. The file must not contain them a second time, which the two searches below confirm.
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
    // The rows are an empty list here, not an absent one. They travel in the plan's own tables,
    // and the snapshot keeps just the summary with its RowCount.
    EXPECT_EQ(t.Rows, std::optional<std::vector<domain::Row>>(std::vector<domain::Row>{})) << t.Name;
    EXPECT_EQ(t.IncludeStructure, kind == "structure");
    EXPECT_EQ(t.IncludeData, kind == "data");
  }
  ExpectHeldAsSaved(road, planID);
  return std::move(*plan);
}

// The pointer leads into plan.Tables, so it is valid only as long as that plan lives and its table
// list is not changed. The result is null if no table has the name.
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
  OwnSchemas own(*pg, {schema});
  // The first amount has 20 digits and is too large for a signed 64-bit integer, so it shows
  // whether numbers are carried as text from the source into the plan.
  Exec(*my, "OceanBase",
       {"DROP TABLE IF EXISTS " + t,
        "CREATE TABLE " + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount DECIMAL(30,0))",
        "INSERT INTO " + t + " VALUES (1,'a',12345678901234567890),(2,'b',NULL),(3,'c',0)"});
  // The target has one of the three source rows with other values, so both an update and inserts
  // arise. The second table exists here alone and serves the comparison in the other direction.
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + schema + "." + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount NUMERIC(30,0))",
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
  // The schema is missing from the key on purpose: the reservation covers the whole database.
  EXPECT_EQ(structure.TargetKey, "KingbaseES/" + pg->host + ":" + std::to_string(pg->port) + "/" + pg->database);
  ASSERT_NE(TableNamed(structure, t), nullptr);
  ASSERT_TRUE(TableNamed(structure, t)->Target.has_value());
  EXPECT_TRUE(domain::Items(TableNamed(structure, t)->Target->Rows).empty()) << "a structure read takes no rows";

  SavedPlan data = ExpectPlan(road, road.Run("compare_data", Body(obScope, kbScope, {t})), "data", "OceanBase", {t});
  ASSERT_EQ(domain::Items(data.Snapshot.Tables).size(), 1u);
  // RowCount says 3 although the snapshot's own row list is empty; the rows themselves are found
  // in planned->Source below.
  EXPECT_EQ(domain::Items(data.Snapshot.Tables)[0].RowCount, 3);
  const domain::PlanTable* planned = TableNamed(data, t);
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(domain::Items(planned->Source.Rows).size(), 3u) << "the rows travel inside the plan's tables";
  EXPECT_NE(json::Encode(planned->Source.Rows).find("12345678901234567890"), std::string::npos);
  ASSERT_TRUE(planned->Target.has_value());
  EXPECT_EQ(domain::Items(planned->Target->Rows).size(), 1u);
  EXPECT_EQ(data.Config.TargetSchema, schema);

  // And back: the MariaDB table exists, the other one is created by the plan.
  SavedPlan back =
      ExpectPlan(road, road.Run("compare_data", Body(kbScope, obScope, {fresh, t})), "data", "KingbaseES", {fresh, t});
  EXPECT_EQ(back.Config.TargetSchema, my->database) << "OceanBase targets are named by their database";
  ASSERT_NE(TableNamed(back, fresh), nullptr);
  EXPECT_FALSE(TableNamed(back, fresh)->Target.has_value()) << "a table the target lacks has no target";
  ASSERT_NE(TableNamed(back, t), nullptr);
  ASSERT_TRUE(TableNamed(back, t)->Target.has_value());
  // With the roles swapped MariaDB is the target, so its three rows are now read as target rows.
  EXPECT_EQ(domain::Items(TableNamed(back, t)->Target->Rows).size(), 3u);
  EXPECT_EQ(domain::Items(back.Snapshot.Tables)[0].RowCount, 2);

  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t});
}

// Many rows of the kinds each reader makes (integers past 2^53, floats of both widths,
// decimals, texts, times, bytes, nulls), both ways and with target rows to keep: the
// plan held for the apply is the plan its files give (ExpectPlan checks it).
TEST(Compare, HeldPlansOfManyRowsAreWhatTheirFilesGive) {
  auto my = zarn::testing::MariaDBServer();
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(my);
  ZARN_NEED_SERVER(pg);
  const std::string t = Unique("held");
  const std::string schema = Unique("kb");
  OwnSchemas own(*pg, {schema});
  // A derived table of the digits 0 to 9, joined with itself five times below. 1 + a + 10b + 100c
  // + 1000e + 10000f runs from 1 to 100000, and the WHERE clause keeps the first 20000.
  const std::string digits = "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
                             "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
                             "SELECT 9)";
  // The big column starts at 9007199254740993 + 1, past 2^53, where a double can no longer hold
  // every integer. n / 7 and n / 3 give endless fractions, every tenth name is NULL, and the times
  // carry milliseconds.
  Exec(*my, "OceanBase",
       {"DROP TABLE IF EXISTS " + t,
        "CREATE TABLE " + t +
            " (id INT PRIMARY KEY, big BIGINT, ratio DOUBLE, amount DECIMAL(30,4), name VARCHAR(40), at DATETIME(3), "
            "raw VARBINARY(8))",
        "INSERT INTO " + t + " SELECT n, 9007199254740993 + n, n / 7e0, n / 3, " +
            "CASE WHEN n % 10 = 0 THEN NULL ELSE CONCAT('名前 ', n) END, " +
            "TIMESTAMP '2024-02-29 12:00:00.125' + INTERVAL n SECOND, UNHEX(HEX(n)) FROM (SELECT 1 + a.d + 10 * b.d + " +
            "100 * c.d + 1000 * e.d + 10000 * f.d AS n FROM " + digits + " a, " + digits + " b, " + digits + " c, " +
            digits + " e, " + digits + " f) AS s WHERE n <= 20000"});
  // Ids 19000 to 21000 make 2001 target rows, of which 19000 to 20000 meet source rows. The target
  // thus has rows to update and others the source lacks, plus two columns the source does not
  // have.
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + schema + "." + t + " (id INT PRIMARY KEY, big BIGINT, ratio DOUBLE PRECISION, " +
            "amount NUMERIC(30,4), name VARCHAR(40), at TIMESTAMP(3), raw BYTEA, small REAL, flag BOOLEAN)",
        "INSERT INTO " + schema + "." + t + " SELECT g, g, g / 9.0, g, 'old ' || g, TIMESTAMP '2024-01-01', " +
            "'\\x00ff'::bytea, g / 11.0, g % 2 = 0 FROM generate_series(19000, 21000) g"});
  Road road;
  const std::string ob = road.Save(*my, "OceanBase");
  const std::string kb = road.Save(*pg, "KingbaseES");
  const std::string obScope = ScopeJSON(ob, my->database, my->database);
  const std::string kbScope = ScopeJSON(kb, pg->database, schema);

  // The plans are only compared and never applied, so all three write modes start from the same
  // rows on both sides.
  for (const char* mode : {"upsert", "insert", "truncate-insert"}) {
    SavedPlan data = ExpectPlan(road,
                                road.Run("compare_data", Body(obScope, kbScope, {t},
                                                              "\"writeModes\":{\"" + t + "\":\"" + mode + "\"}")),
                                "data", "OceanBase", {t});
    ASSERT_EQ(data.Tables.size(), 1u) << mode;
    EXPECT_EQ(domain::Items(data.Tables[0].Source.Rows).size(), 20000u) << mode;
  }
  // Dropped before the way back, so that direction covers a target table that does not exist yet.
  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t});
  SavedPlan back = ExpectPlan(road, road.Run("compare_data", Body(kbScope, obScope, {t})), "data", "KingbaseES", {t});
  ASSERT_EQ(back.Tables.size(), 1u);
  // 21000 - 19000 + 1 = 2001, as both ends of generate_series are included.
  EXPECT_EQ(domain::Items(back.Tables[0].Source.Rows).size(), 2001u);
  ExpectPlan(road, road.Run("compare_structure", Body(kbScope, obScope, {t})), "structure", "KingbaseES", {t});
}

TEST(TaskResults, LargeResultsStayOutOfTheWorkspaceFile) {
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(pg);
  const std::string from = Unique("from");
  const std::string to = Unique("to");
  OwnSchemas own(*pg, {from, to});
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + from + ".t (id INT PRIMARY KEY, note TEXT)",
        "INSERT INTO " + from + ".t SELECT g, 'row marker ' || g FROM generate_series(1, 3000) g"});
  // Declared outside the block below, so the folder outlives the first service and can be opened
  // by a second one.
  TempDir data;
  std::vector<std::pair<std::string, std::string>> answers;  // task id, GET answer
  {
    Road road(data.path);
    const std::string kb = road.Save(*pg, "KingbaseES");
    const std::string body = Body(ScopeJSON(kb, pg->database, from), ScopeJSON(kb, pg->database, to), {"t"});
    // Three results of 3000 rows each would put well over 100000 bytes of row text into the
    // workspace file if they were kept there. That is far more than the 64 KiB allowed below.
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
      // Puts the result text back into a copy of the stored task to build the answer a task with
      // an inline result would give. The two must agree byte for byte, so clients cannot tell
      // where the result was kept.
      inline_.Result.text = json::Write(ran.result);
      EXPECT_EQ(ran.body, json::Encode(inline_) + "\n");
      // The file holds the same text plus a final line break, which is not part of the result.
      EXPECT_EQ(ReadFile(data.path + "/" + stored.ResultFile), inline_.Result.text + "\n");
      // Kept once: the plan file is the result, and no second copy is written.
      EXPECT_EQ(stored.ResultFile, "plans/" + Str(ran.result, "planId") + ".json");
      EXPECT_FALSE(std::filesystem::exists(data.path + "/results/" + id + ".json"));
      answers.emplace_back(id, ran.body);
    }
    // Sends the last request again under the same request name. It must give the task that already
    // exists, with its result read from the file, and not start a fourth comparison.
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
  // The first service is gone by now, so these answers are built from what is on disk alone.
  for (const auto& [id, body] : answers) EXPECT_EQ(again.Get("/api/v1/tasks/" + id).body, body);
}

constexpr const char* kLocalFieldsOnlyForUpsert = "保留目标字段仅适用于选中表的按主键更新。";
constexpr const char* kNoScope = "请指定有效的连接、数据库和 Schema。";
constexpr const char* kUnsuitable = "有来源对象不存在或不支持当前任务，请重新选择。";

TEST(Compare, KingbaseToKingbaseWithItsRefusals) {
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(pg);
  const std::string a = Unique("a");
  const std::string b = Unique("b");
  const std::string empty = Unique("e");
  OwnSchemas own(*pg, {a, b, empty});
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + a + ".t (id INT PRIMARY KEY, v TEXT)",
        "INSERT INTO " + a + ".t VALUES (1,'one'),(2,'two'),(3,'three')",
        "CREATE VIEW " + a + ".w AS SELECT id FROM " + a + ".t", "CREATE TABLE " + a + ".parent (id INT PRIMARY KEY)",
        "INSERT INTO " + a + ".parent VALUES (1)", "CREATE TABLE " + b + ".t (id INT PRIMARY KEY, v TEXT)",
        "INSERT INTO " + b + ".t VALUES (1,'uno')", "CREATE TABLE " + b + ".parent (id INT PRIMARY KEY)",
        "INSERT INTO " + b + ".parent VALUES (1),(2)",
        "CREATE TABLE " + b + ".child (id INT PRIMARY KEY, parent_id INT REFERENCES " + b + ".parent (id))"});
  Road road;
  const std::string kb = road.Save(*pg, "KingbaseES");
  // A second saved connection to the same server. It has an id of its own but leads to the same
  // database, so the check for equal scopes must go by where a connection leads and not by its id.
  const std::string kb2 = road.Save(*pg, "KingbaseES");
  const std::string from = ScopeJSON(kb, pg->database, a);
  const std::string to = ScopeJSON(kb, pg->database, b);
  // The id has the form of a real one, 32 hexadecimal digits, but no connection was saved under
  // it.
  const std::string missing = ScopeJSON("0123456789abcdef0123456789abcdef", pg->database, b);
  const std::string rule =
      "\"rule\":{\"id\":\"nowhere\",\"name\":\"x\",\"sourceEngine\":\"KingbaseES\","
      "\"targetEngine\":\"KingbaseES\",\"builtIn\":false,\"mappings\":[]}";

  struct Case {
    const char* name;
    std::string kind, body;
    std::string message;  // empty: the comparison succeeds
  };
  const std::vector<Case> cases = {
      {"same database and schema", "compare_structure", Body(from, from, {"t"}), "来源和目标是同一个数据库范围。"},
      {"the same scope through another saved connection", "compare_data",
       Body(ScopeJSON(kb2, pg->database, b), to, {"t"}), "来源和目标是同一个数据库范围。"},
      {"local fields outside a data sync", "compare_structure",
       Body(from, to, {"t"}, "\"preserveLocalFields\":{\"t\":true}"), kLocalFieldsOnlyForUpsert},
      {"local fields false are not checked", "compare_structure",
       Body(from, to, {"t"}, "\"preserveLocalFields\":{\"t\":false}"), ""},
      {"local fields with truncate-insert", "compare_data",
       Body(from, to, {"t"}, "\"writeModes\":{\"t\":\"truncate-insert\"},\"preserveLocalFields\":{\"t\":true}"),
       kLocalFieldsOnlyForUpsert},
      {"local fields of an unselected table", "compare_data",
       Body(from, to, {"t"}, "\"preserveLocalFields\":{\"parent\":true}"), kLocalFieldsOnlyForUpsert},
      {"local fields with upsert", "compare_data",
       Body(from, to, {"t"}, "\"writeModes\":{\"t\":\"upsert\"},\"preserveLocalFields\":{\"t\":true}"), ""},
      {"unknown target connection", "compare_structure", Body(from, missing, {"t"}), kNoScope},
      {"target without a schema", "compare_structure", Body(from, ScopeJSON(kb, pg->database, ""), {"t"}), kNoScope},
      {"unknown source connection", "compare_structure",
       Body(ScopeJSON("0123456789abcdef0123456789abcdef", pg->database, a), to, {"t"}), kNoScope},
      {"data without tables", "compare_data", Body(from, to, {}), "请选择需要比对或采集数据的表。"},
      {"data of a view", "compare_data", Body(from, to, {"w"}), kUnsuitable},
      {"structure of a view", "compare_structure", Body(from, to, {"w"}), ""},
      {"a name the schema lacks", "compare_structure", Body(from, to, {"t", "nothing"}), kUnsuitable},
      {"an empty schema", "compare_structure", Body(ScopeJSON(kb, pg->database, empty), to, {}), kUnsuitable},
      {"equal engines ignore the rule set", "compare_structure", Body(from, to, {"t"}, rule), ""},
  };
  // One loop covers both outcomes: an empty message means the comparison succeeds. A refused one
  // must end with its message and without a result.
  for (const auto& c : cases) {
    Ran ran = road.Run(c.kind, c.body);
    if (c.message.empty()) {
      EXPECT_EQ(ran.status, "succeeded") << c.name << ": " << ran.message;
    } else {
      EXPECT_EQ(ran.status, "failed") << c.name;
      EXPECT_EQ(ran.message, c.message) << c.name;
      EXPECT_TRUE(ran.result.is_null()) << c.name;
    }
  }
  // Four of the cases expect success, and each of those saved one plan. A refusal that left a file
  // behind would raise the number.
  EXPECT_EQ(ListDir(road.svc.dir + "/plans").size(), 4u) << "a failed comparison saves no plan";

  // A structure comparison with no selection takes every table and view.
  SavedPlan all = ExpectPlan(road, road.Run("compare_structure", Body(from, to, {})), "structure", "KingbaseES",
                             {"parent", "t", "w"});
  EXPECT_FALSE(all.Config.Rule.has_value());

  // truncate-insert targets are read without rows and marked when a foreign key references them.
  SavedPlan data = ExpectPlan(
      road,
      road.Run("compare_data", Body(from, to, {"t", "parent"}, "\"writeModes\":{\"parent\":\"truncate-insert\"}")),
      "data", "KingbaseES", {"parent", "t"});
  // The target's child table has a foreign key to parent, and only parent is truncated, so it is
  // the one entry. The t table is upserted and is not listed.
  EXPECT_EQ(data.Config.ReferencedTargetTables, (std::optional<domain::TextMap<bool>>{{{"parent", true}}}));
  EXPECT_EQ(data.Config.WriteModes, (std::optional<domain::TextMap<std::string>>{{{"parent", "truncate-insert"}}}));
  ASSERT_TRUE(TableNamed(data, "parent")->Target.has_value());
  // Absent rows, not an empty list: the target rows were not read because the truncate will remove
  // them. Table t is upserted, so its one row is there to be compared.
  EXPECT_FALSE(TableNamed(data, "parent")->Target->Rows.has_value());
  EXPECT_EQ(domain::Items(TableNamed(data, "t")->Target->Rows).size(), 1u);
  EXPECT_TRUE(data.Config.PGReferenceOIDs.empty()) << "no compatibility mode, no preview";

  SavedPlan plain =
      ExpectPlan(road, road.Run("compare_data", Body(from, to, {"t"}, "\"writeModes\":{\"t\":\"truncate-insert\"}")),
                 "data", "KingbaseES", {"t"});
  // The map is present but empty, which says that the check ran and found no reference to t. An
  // absent map would leave that open.
  EXPECT_EQ(plain.Config.ReferencedTargetTables, (std::optional<domain::TextMap<bool>>{domain::TextMap<bool>{}}));
  EXPECT_FALSE(TableNamed(plain, "t")->Target->Rows.has_value());
}

TEST(Compare, RowBudgetAndTargetLimit) {
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(pg);
  const std::string a = Unique("a");
  const std::string b = Unique("b");
  OwnSchemas own(*pg, {a, b});
  // big1 and big2 come to 120000 rows and big1 and big3 to exactly 100000. The source of huge has
  // two rows and its target 100001, so that case can fail on the target's limit alone.
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + a + ".big1 AS SELECT g AS id FROM generate_series(1, 60000) g",
        "CREATE TABLE " + a + ".big2 AS SELECT g AS id FROM generate_series(1, 60000) g",
        "CREATE TABLE " + a + ".big3 AS SELECT g AS id FROM generate_series(1, 40000) g",
        "CREATE TABLE " + a + ".huge (id INT PRIMARY KEY)", "INSERT INTO " + a + ".huge VALUES (1),(2)",
        "CREATE TABLE " + b + ".huge (id INT PRIMARY KEY)",
        "INSERT INTO " + b + ".huge SELECT g FROM generate_series(1, 100001) g"});
  Road road;
  const std::string kb = road.Save(*pg, "KingbaseES");
  const std::string from = ScopeJSON(kb, pg->database, a);
  const std::string to = ScopeJSON(kb, pg->database, b);

  // Each table is below the limit by itself, so the refusal shows that the rows of all selected
  // tables are added up.
  Ran over = road.Run("compare_data", Body(from, to, {"big1", "big2"}));
  EXPECT_EQ(over.status, "failed");
  EXPECT_EQ(over.message, "所选范围超过单次采集 100000 行，请分批选择。");
  // Exactly 100000 rows are still accepted: the limit is inclusive.
  SavedPlan exact = ExpectPlan(road, road.Run("compare_data", Body(from, to, {"big1", "big3"})), "data", "KingbaseES",
                               {"big1", "big3"});
  EXPECT_EQ(domain::Items(exact.Snapshot.Tables)[0].RowCount + domain::Items(exact.Snapshot.Tables)[1].RowCount,
            100000);

  Ran tooLarge = road.Run("compare_data", Body(from, to, {"huge"}));
  EXPECT_EQ(tooLarge.status, "failed");
  EXPECT_EQ(tooLarge.message, "目标表超过当前比对行数限制。");
  // Deleting one row brings the target down to exactly 100000, which can be read whole.
  Exec(*pg, "KingbaseES", {"DELETE FROM " + b + ".huge WHERE id = 100001"});
  SavedPlan whole =
      ExpectPlan(road, road.Run("compare_data", Body(from, to, {"huge"})), "data", "KingbaseES", {"huge"});
  EXPECT_EQ(domain::Items(TableNamed(whole, "huge")->Target->Rows).size(), 100000u);
}

TEST(Compare, RuleSetsBetweenEngines) {
  auto my = zarn::testing::MariaDBServer();
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(my);
  ZARN_NEED_SERVER(pg);
  const std::string t = Unique("ruled");
  const std::string schema = Unique("kb");
  OwnSchemas own(*pg, {schema});
  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t, "CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10))"});
  Road road;
  const std::string body = Body(ScopeJSON(road.Save(*my, "OceanBase"), my->database, my->database),
                                ScopeJSON(road.Save(*pg, "KingbaseES"), pg->database, schema), {t});
  domain::RuleSet saved;
  saved.ID = "mine";
  saved.Name = "mine";
  saved.SourceEngine = "OceanBase";
  saved.TargetEngine = "KingbaseES";
  // Creates an empty list. An absent one is a different value, as the nullMappings variant below
  // shows.
  saved.Mappings.emplace();
  {
    std::lock_guard lock(road.store().mu);
    // Put into the store's memory under its mutex; the comparisons below look the rule up there.
    road.store().state.Rules["mine"] = saved;
  }
  // Body returns members without the closing brace, so another member can be added to it as plain
  // text.
  auto withRule = [&](const domain::RuleSet& r) { return body + ",\"rule\":" + json::Encode(r); };
  SavedPlan ruled = ExpectPlan(road, road.Run("compare_structure", withRule(saved)), "structure", "OceanBase", {t});
  EXPECT_EQ(ruled.Config.Rule, std::optional(saved));

  // A built-in rule set needs no saved entry in the store. It is accepted as long as the request
  // carries it unchanged.
  domain::RuleSet builtIn = transfer::BuiltInRuleSets().front();
  SavedPlan built = ExpectPlan(road, road.Run("compare_structure", withRule(builtIn)), "structure", "OceanBase", {t});
  EXPECT_EQ(built.Config.Rule, std::optional(builtIn));
  EXPECT_FALSE(built.Config.BuiltIn.has_value());

  domain::RuleSet edited = saved;
  edited.Description = "edited since it was loaded";
  domain::RuleSet nullMappings = saved;
  nullMappings.Mappings.reset();
  domain::RuleSet notBuiltIn = builtIn;
  notBuiltIn.BuiltIn = false;
  // Each variant differs from a known rule in one respect: its description, its missing mappings
  // or its built-in flag. All three are refused, so a rule has to match as a whole and not just by
  // its ID.
  for (const auto& r : {edited, nullMappings, notBuiltIn}) {
    Ran ran = road.Run("compare_structure", withRule(r));
    EXPECT_EQ(ran.status, "failed") << r.Description;
    EXPECT_EQ(ran.message, "规则集已变化或不可用，请重新选择后比对。");
  }
  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t});
}

TEST(Compare, OpenGaussThroughTheStandin) {
  auto og = zarn::testing::StandinServer(StandinBuild::OpenGauss);
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(og);
  ZARN_NEED_SERVER(pg);
  const std::string a = Unique("oga");
  const std::string b = Unique("ogb");
  OwnSchemas own(*pg, {a, b});
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + a + ".t (id INT PRIMARY KEY, v TEXT)", "INSERT INTO " + a + ".t VALUES (1,'x'),(2,'y')",
        "CREATE TABLE " + b + ".t (id INT PRIMARY KEY, v TEXT)"});
  Road road;
  const std::string gauss = road.Save(*og, "openGauss");
  const std::string kb = road.Save(*pg, "KingbaseES");

  SavedPlan structure = ExpectPlan(
      road,
      road.Run("compare_structure", Body(ScopeJSON(kb, pg->database, a), ScopeJSON(gauss, og->database, b), {"t"})),
      "structure", "KingbaseES", {"t"});
  EXPECT_EQ(structure.Config.TargetEngine, "openGauss");
  EXPECT_EQ(structure.Config.TargetMode, "A");
  EXPECT_EQ(structure.TargetKey, "openGauss/" + og->host + ":" + std::to_string(og->port) + "/" + og->database);

  // Equal engines and modes run the catalog-reference preview; plain rows carry no reference.
  SavedPlan data = ExpectPlan(
      road, road.Run("compare_data", Body(ScopeJSON(gauss, og->database, a), ScopeJSON(gauss, og->database, b), {"t"})),
      "data", "openGauss", {"t"});
  EXPECT_EQ(data.Snapshot.SourceMode, "A");
  EXPECT_TRUE(data.Config.PGReferenceOIDs.empty());
  // The plan's config is kept in its record file, beside the plan file.
  const std::string record = ReadFile(road.store().dir + "/plan-records/" + data.ID + ".json");
  ASSERT_NE(record.find("\"config\":"), std::string::npos) << record;
  // An empty reference map is left out of the file altogether and not written as an empty object.
  EXPECT_EQ(record.find("pgReferenceOids"), std::string::npos);
  EXPECT_EQ(domain::Items(TableNamed(data, "t")->Source.Rows).size(), 2u);

  // A catalog reference that the rows carry is verified in the target and kept with its id there.
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + a + ".r (id INT PRIMARY KEY, ref regclass)",
        "INSERT INTO " + a + ".r VALUES (1, '" + a + ".t'::regclass)"});
  SavedPlan refs = ExpectPlan(
      road, road.Run("compare_data", Body(ScopeJSON(gauss, og->database, a), ScopeJSON(gauss, og->database, b), {"r"})),
      "data", "openGauss", {"r"});
  // One cell holds one reference, so the map has one entry. Its key is the text the row carries
  // and its value the id found in the target.
  ASSERT_EQ(refs.Config.PGReferenceOIDs.size(), 1u);
  // Both names refer into refs.Config, so refs has to stay alive as long as they are used.
  const auto& [wire, oid] = *refs.Config.PGReferenceOIDs.begin();
  EXPECT_TRUE(wire.starts_with(domain::kPGCatalogReferencePrefix)) << wire;
  // The source table's qualified name must not appear in the rows, since it would point back to
  // the source's schema when written to the target.
  EXPECT_EQ(json::Encode(TableNamed(refs, "r")->Source.Rows).find(a + ".t"), std::string::npos)
      << "carried as a reference";
  EXPECT_FALSE(oid.empty());
}

TEST(Compare, OfflineSnapshotsAsSources) {
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(pg);
  const std::string b = Unique("b");
  OwnSchemas own(*pg, {b});
  Road road;
  const std::string kb = road.Save(*pg, "KingbaseES");
  const std::string to = ScopeJSON(kb, pg->database, b);
  // Writes a snapshot file straight into the store's folder, as if opened earlier. Table t has two
  // rows, u has none and says so through includeData, and withStructure sets includeStructure for
  // both.
  auto snapshotFile = [&](const std::string& owner, bool withStructure) {
    std::string id = newID();
    std::string structure = withStructure ? "true" : "false";
    auto table = [&](const std::string& name, bool data) {
      return "{\"name\":\"" + name +
             "\",\"comment\":\"\",\"kind\":\"table\",\"columns\":[{\"name\":\"id\","
             "\"type\":\"numeric(30,0)\",\"nullable\":false,\"primaryKey\":true}],\"indexes\":[],\"rows\":" +
             (data ? std::string("[{\"id\":12345678901234567890},{\"id\":2}]") : std::string("[]")) +
             ",\"includeStructure\":" + structure + ",\"includeData\":" + (data ? "true" : "false") +
             (data ? ",\"rowCount\":2" : "") + "}";
    };
    WriteFile(road.store().snapshotPath(id),
              "{\"owner\":\"" + owner + "\",\"snapshot\":{\"id\":\"" + id +
                  "\",\"name\":\"pkg\",\"packageKind\":\"data\",\"engine\":\"KingbaseES\",\"connectionName\":\"c\","
                  "\"database\":\"d\",\"schema\":\"" +
                  b + "\",\"createdAt\":\"2026-01-01T00:00:00Z\",\"tables\":[" + table("t", true) + "," +
                  table("u", false) + "]}}\n");
    return id;
  };
  const std::string mine = snapshotFile("local", true);
  const std::string dataOnly = snapshotFile("local", false);
  const std::string theirs = snapshotFile("someone", true);
  auto from = [&](const std::string& id) { return "\"snapshotId\":\"" + id + "\""; };
  // An offline source is never taken for the target, whatever it names.
  const std::string self = ScopeJSON(kb, pg->database, b);

  // The source scope equals the target scope here. For a live source that is refused, but with a
  // snapshot id the rows come from the file, so the comparison goes ahead.
  SavedPlan structure = ExpectPlan(road, road.Run("compare_structure", Body(self, to, {}, from(mine))), "structure",
                                   "KingbaseES", {"t", "u"});
  // The file calls itself a data package; the plan's snapshot takes the kind of the comparison it
  // was used for.
  EXPECT_EQ(structure.Snapshot.PackageKind, "structure");
  EXPECT_TRUE(domain::Items(TableNamed(structure, "t")->Source.Rows).empty()) << "structure sources drop their rows";
  EXPECT_FALSE(TableNamed(structure, "t")->Source.IncludeData);

  SavedPlan data =
      ExpectPlan(road, road.Run("compare_data", Body(self, to, {"t"}, from(mine))), "data", "KingbaseES", {"t"});
  // The 20-digit id comes through unchanged, so numbers from an offline file keep their text as
  // well.
  EXPECT_EQ(json::Encode(TableNamed(data, "t")->Source.Rows), "[{\"id\":12345678901234567890},{\"id\":2}]");
  // The file offers both structure and data for t, and the plan keeps just the part this
  // comparison asked for.
  EXPECT_FALSE(TableNamed(data, "t")->Source.IncludeStructure);

  struct Case {
    const char* name;
    std::string kind, body, message;
  };
  constexpr const char* kUnavailable = "离线快照不可用，请重新打开文件。";
  const std::vector<Case> cases = {
      {"another owner's file", "compare_structure", Body(self, to, {}, from(theirs)), kUnavailable},
      {"an id of 31 characters", "compare_structure", Body(self, to, {}, from(mine.substr(1))), kUnavailable},
      {"no such file", "compare_structure", Body(self, to, {}, from(newID())), kUnavailable},
      {"nothing for structure", "compare_structure", Body(self, to, {}, from(dataOnly)),
       "离线文件不包含当前操作所需的内容。"},
      {"data without tables", "compare_data", Body(self, to, {}, from(mine)), "请选择需要比对的数据表。"},
      {"a table without data", "compare_data", Body(self, to, {"u"}, from(mine)),
       "部分所选对象未从离线文件采集，请重新选择。"},
      {"a name the file lacks", "compare_structure", Body(self, to, {"t", "v"}, from(mine)),
       "部分所选对象未从离线文件采集，请重新选择。"},
  };
  // Someone else's file, a shortened id and an id without a file all give the same message, so the
  // answer does not reveal that another owner's file exists.
  for (const auto& c : cases) {
    Ran ran = road.Run(c.kind, c.body);
    EXPECT_EQ(ran.status, "failed") << c.name;
    EXPECT_EQ(ran.message, c.message) << c.name;
  }
}

// A plan saved whole in its one file, as earlier versions did, still reads.
TEST(GetPlan, ReadsAPlanSavedInOneFile) {
  Service svc;
  SavedPlan plan;
  plan.ID = newID();
  plan.Owner = "local";
  plan.TargetKey = "KingbaseES/h:1/db";
  plan.Snapshot.Engine = "OceanBase";
  plan.Config.Kind = "data";
  plan.Tables.push_back(domain::NewPlanTable("t"));
  // Writes the whole plan, settings included, into the plan file and no record file beside it,
  // bypassing savePlan.
  ASSERT_TRUE(writeJSONFile(svc.store().planPath(plan.ID), json::Encode(plan)));
  auto got = getPlan(svc.store(), "local", plan.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TargetKey, plan.TargetKey);
  EXPECT_EQ(got->Config.Kind, "data");
  // The plan was given no SourceEngine, so the value can only have come from the snapshot while
  // reading.
  EXPECT_EQ(got->Config.SourceEngine, "OceanBase");
  ASSERT_EQ(got->Tables.size(), 1u);
  EXPECT_EQ(got->Tables[0].Name, "t");
  EXPECT_FALSE(getPlan(svc.store(), "someone", plan.ID));

  // Saved now: the same plan back, and without its record file there is no plan.
  ASSERT_TRUE(savePlan(svc.store(), plan));
  auto again = getPlan(svc.store(), "local", plan.ID);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(json::Encode(*again), json::Encode(*got));
  // With the record file gone the remaining plan file is not enough, and it must not be mistaken
  // for a plan saved in one file.
  std::filesystem::remove(svc.store().dir + "/plan-records/" + plan.ID + ".json");
  EXPECT_FALSE(getPlan(svc.store(), "local", plan.ID));
}

TEST(GetPlan, RefusesWhatIsNotTheOwnersPlan) {
  Service svc;
  SavedPlan plan;
  plan.ID = newID();
  plan.Owner = "local";
  plan.Snapshot.Engine = "OceanBase";
  plan.Snapshot.SourceMode = "MySQL";
  ASSERT_TRUE(savePlan(svc.store(), plan));
  auto got = getPlan(svc.store(), "local", plan.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Config.SourceEngine, "OceanBase");
  EXPECT_EQ(got->Config.SourceMode, "MySQL");
  // Another owner, an id one character short, an unused id and an id with a path in front are all
  // refused with one message. The last shows that the id cannot lead out of the plans folder.
  for (const auto& [owner, id] : std::vector<std::pair<std::string, std::string>>{
           {"someone", plan.ID}, {"local", plan.ID.substr(1)}, {"local", newID()}, {"local", "../" + plan.ID}}) {
    auto refused = getPlan(svc.store(), owner, id);
    ASSERT_FALSE(refused) << owner << " " << id;
    EXPECT_EQ(refused.error().message(), "执行计划不存在，请重新比对。");
  }
}

// What JSON drops or changes, held in memory: unstored settings, cells of every
// kind, invalid UTF-8 in texts and row names, null and empty lists, absent targets.
TEST(HeldPlan, IsThePlanItsFilesGive) {
  using W = domain::WireValue;
  Service svc;
  SavedPlan plan;
  plan.ID = newID();
  plan.Owner = "local";
  plan.CreatedAt = now();
  plan.TargetKey = "KingbaseES/h:1/db";
  plan.Snapshot.Engine = "OceanBase";
  plan.Snapshot.SourceMode = "MySQL";
  plan.Snapshot.SourceVersion = "4.2.1";
  plan.Snapshot.Tables.emplace();
  plan.Config.Kind = "data";
  // A value that differs from the snapshot's engine. It has to be replaced by "OceanBase" on the
  // held plan just as it is when the files are read.
  plan.Config.SourceEngine = "never stored";
  plan.Config.WriteModes.emplace();
  plan.Config.PreserveLocalFields["t"] = false;
  // One cell for each form that JSON text treats in its own way: large and small exponents, a
  // negative zero, infinity, which JSON has no number for, a character cut in half, and characters
  // that may be escaped.
  const domain::Row cells{{"a", W::Int(7)},
                          {"b", W::Int(-W::kMaxExactInt)},
                          {"c", W::Float64(0.1)},
                          {"d", W::Float32(0.1f)},
                          {"e", W::Float64(1e21)},
                          {"f", W::Float64(1e-7)},
                          {"g", W::Float64(-0.0)},
                          {"h", W::Float64(std::numeric_limits<double>::infinity())},
                          {"i", W::Text("cut \xe5\x90")},
                          {"j", W::Number("1.50")},
                          {"k", W::Bool(true)},
                          {"l", W::Null()},
                          {"m", W::Text("<&> \xe2\x80\xa8")}};
  // Both names come back as "x\uFFFD": the later one stays.
  const domain::Row names{{"x\xfe", W::Int(1)}, {"x\xff", W::Int(2)}, {"\xc0y", W::Text("")}};
  domain::PlanTable t = domain::NewPlanTable("t");
  t.Source.Name = "t\xff";
  // The same cells appear twice, then the row with clashing names and an empty row, so shared and
  // unusual rows stand next to each other.
  t.Source.Rows = std::vector<domain::Row>{cells, cells, names, domain::Row{}};
  t.Target = domain::NewDbTable("t", "table", "comment \x80");
  t.Target->Rows->push_back(cells);
  t.Data->push_back({"k1", "insert", {}, cells, std::nullopt});
  t.Data->push_back({"k\x80", "update", cells, domain::Row{}, names});
  t.DataSQL->push_back("INSERT \xff");
  t.DataIssues->push_back("issue \xff");
  domain::PlanTable s = domain::NewPlanTable("s");
  // Absent lists, unlike the empty ones a new plan table starts with; the held plan must treat the
  // difference as the files do.
  s.Data.reset();
  s.DataSQL.reset();
  plan.Tables = {t, s};
  ASSERT_TRUE(savePlan(svc.store(), plan));

  // hold is given the plan as it stands in memory, before JSON has changed anything. The
  // conversion to the form the files give is the held plan's work.
  HeldPlan& held = svc.impl().heldPlan();
  held.hold(svc.store(), plan);
  auto files = getPlan(svc.store(), "local", plan.ID);
  ASSERT_TRUE(files) << files.error().message();
  // Guards the test itself: if the plan in memory already equalled the one read from the files,
  // the comparison below would prove nothing.
  ASSERT_FALSE(*files == plan) << "the case holds something JSON changes";
  auto taken = held.take(svc.store(), "local", plan.ID);
  ASSERT_TRUE(taken);
  // Checked both as values and as text, because equal values could still be written differently,
  // for instance a number with another spelling.
  EXPECT_TRUE(*taken == *files);
  EXPECT_EQ(json::Encode(*taken), json::Encode(*files));
  EXPECT_EQ(taken->Config.SourceEngine, "OceanBase");
  EXPECT_EQ(taken->Config.SourceVersion, "4.2.1");
  // The first take handed the plan over, so a second finds nothing and the caller has to read the
  // files.
  EXPECT_FALSE(held.take(svc.store(), "local", plan.ID)) << "taken once";
}

// A data plan of the local owner, its tables yet to come.
SavedPlan localDataPlan() {
  SavedPlan plan;
  plan.ID = newID();
  plan.Owner = "local";
  plan.CreatedAt = now();
  plan.Snapshot.Engine = "OceanBase";
  plan.Config.Kind = "data";
  return plan;
}

// Saves the plan, holds it, and expects the held plan to be what its files give.
void expectHeldAsItsFiles(Service& svc, const SavedPlan& plan) {
  // An ASSERT in a helper ends the helper and not the test that called it, so nothing after the
  // call should depend on its success.
  ASSERT_TRUE(savePlan(svc.store(), plan));

  HeldPlan& held = svc.impl().heldPlan();
  held.hold(svc.store(), plan);
  auto files = getPlan(svc.store(), "local", plan.ID);
  ASSERT_TRUE(files) << files.error().message();
  auto taken = held.take(svc.store(), "local", plan.ID);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken == *files);
  EXPECT_EQ(json::Encode(*taken), json::Encode(*files));
}

// Rows of several kinds, each kind sharing one name table, alternate through a data
// plan: twins of a valid table, tables of other names, tables with invalid names
// shared by several rows, and rows with tables of their own. Every one comes back
// as the files give it, more rows than the read form keeps tables for.
TEST(HeldPlan, RowsOfSeveralKindsAreWhatTheirFilesGive) {
  using W = domain::WireValue;
  // Each call makes a new name table, so two calls with the same names give equal but separate
  // tables. Rows share a table only when they are given the same pointer.
  auto table = [](std::vector<std::string> names) { return std::make_shared<domain::RowNames>(std::move(names)); };
  auto row = [](const std::shared_ptr<domain::RowNames>& names, int64_t n) {
    std::vector<W> cells;
    // Columns alternate between integers and texts. For n = 3 and the names a, b, c the cells are
    // 30, a text with an invalid byte, and 32; for n = 1 they are 10, twenty times x, and 12.
    for (size_t i = 0; i < names->size(); ++i)
      cells.push_back(i % 2 == 0 ? W::Int(n * 10 + static_cast<int64_t>(i))
                                 : W::Text(n % 3 == 0 ? "text \xff " + std::to_string(n) : std::string(20, 'x')));
    return domain::Row(names, std::move(cells));
  };
  const std::vector<std::string> abc = {"a", "b", "c"};
  // source and after hold the same names in different tables. The two names in bad differ only in
  // an invalid byte, so they become one name when read back and the later cell stays.
  const auto source = table(abc), after = table(abc), written = table({"a", "b"}), bad = table({"b\xfe", "b\xff"});
  const std::vector<std::shared_ptr<domain::RowNames>> others = {table({"p"}), table({"q"}), table({"r"}),
                                                                  table({"s"}), table({"t"})};
  Service svc;
  SavedPlan plan = localDataPlan();
  domain::PlanTable t = domain::NewPlanTable("t");
  // Forty rounds give 80 source rows and 40 changes. Neighbouring rows switch name tables each
  // time, ten rows bring a table of their own, and the bad table is used by eight changes, n = 0,
  // 5 and so on up to 35.
  for (int64_t n = 0; n < 40; ++n) {
    domain::Fill(t.Source.Rows).push_back(row(source, n));
    domain::Fill(t.Source.Rows).push_back(row(n % 4 == 0 ? table(abc) : others[static_cast<size_t>(n) % others.size()], n));
    domain::DataChange c;
    c.Key = "k" + std::to_string(n);
    c.Status = "insert";
    c.After = row(after, n);
    c.Write = row(n % 5 == 0 ? bad : written, n);
    domain::Fill(t.Data).push_back(std::move(c));
  }
  plan.Tables = {t};
  expectHeldAsItsFiles(svc, plan);
}

// Integers, negative ones and those at the edge of the exact range among them, come
// back as the number texts their files hold.
TEST(HeldPlan, IntegersAreTheNumbersTheirFilesGive) {
  using W = domain::WireValue;
  // One name table serves all seven rows, so the rows differ in nothing but their integer.
  const auto names = std::make_shared<domain::RowNames>(std::vector<std::string>{"n"});
  Service svc;
  SavedPlan plan = localDataPlan();
  domain::PlanTable t = domain::NewPlanTable("t");
  // Zero, a minus sign, numbers ending in zeros and both ends of the exact range are where writing
  // an integer as text goes wrong most easily.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{7}, int64_t{-10}, int64_t{1000000},
                    W::kMaxExactInt, -W::kMaxExactInt}) {
    domain::Fill(t.Source.Rows).push_back(domain::Row(names, {W::Int(n)}));
  }
  plan.Tables = {t};
  expectHeldAsItsFiles(svc, plan);
}

// The held plan goes only to its owner under its id, once, and only while its files
// are the ones it was saved as; otherwise the files answer.
TEST(HeldPlan, GoesOnlyWhereTheFilesWould) {
  Service svc;
  HeldPlan& held = svc.impl().heldPlan();
  SavedPlan plan;
  plan.ID = newID();
  plan.Owner = "local";
  plan.CreatedAt = now();
  plan.Snapshot.Engine = "OceanBase";
  plan.Tables.push_back(domain::NewPlanTable("t"));
  ASSERT_TRUE(savePlan(svc.store(), plan));

  struct Case {
    const char* name;
    std::string owner, id;
  };
  for (const Case& c : std::vector<Case>{{"another owner", "someone", plan.ID},
                                         {"another id", "local", newID()},
                                         {"a path", "local", "../plans/" + plan.ID},
                                         {"the id cut short", "local", plan.ID.substr(1)}}) {
    // The plan is held anew in each round because a refused take lets go of it too. That is why
    // the second take, with the right owner and id, also finds nothing.
    held.hold(svc.store(), plan);
    EXPECT_FALSE(held.take(svc.store(), c.owner, c.id)) << c.name;
    EXPECT_FALSE(held.take(svc.store(), "local", plan.ID)) << c.name << ": let go by the take";
  }

  held.hold(svc.store(), plan);
  // drop releases the plan without handing it to anyone; the files are untouched by it.
  held.drop();
  EXPECT_FALSE(held.take(svc.store(), "local", plan.ID));

  // Saved again (here older): the files, not the held plan, are the plan.
  held.hold(svc.store(), plan);
  SavedPlan older = plan;
  older.CreatedAt = "2020-01-01T00:00:00Z";
  // Saved after the hold, so the files no longer match what is held. takePlan must notice this and
  // answer from the files, which the older CreatedAt proves.
  ASSERT_TRUE(savePlan(svc.store(), older));
  auto got = takePlan(held, svc.store(), "local", plan.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CreatedAt, older.CreatedAt);

  held.hold(svc.store(), plan);
  // The held plan is still complete in memory, but without its plan file it must not be handed
  // out: the outcome has to be the same as for a plan that was not held.
  std::filesystem::remove(svc.store().planPath(plan.ID));
  auto gone = takePlan(held, svc.store(), "local", plan.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "执行计划不存在，请重新比对。");
}

TEST(Compare, TablesThatNeedManualHandling) {
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(pg);
  const std::string a = Unique("a");
  const std::string b = Unique("b");
  OwnSchemas own(*pg, {a, b});
  // The xid column is what makes this table one for manual handling. The rest of it is ordinary,
  // and both sides have rows that could be read.
  Exec(*pg, "KingbaseES",
       {"CREATE TABLE " + a + ".m (id INT PRIMARY KEY, x xid)", "INSERT INTO " + a + ".m VALUES (1,'5'),(2,'6')",
        "CREATE TABLE " + b + ".m (id INT PRIMARY KEY, x xid)", "INSERT INTO " + b + ".m VALUES (1,'7')"});
  Road road;
  const std::string kb = road.Save(*pg, "KingbaseES");
  const std::string from = ScopeJSON(kb, pg->database, a);
  const std::string to = ScopeJSON(kb, pg->database, b);

  // Rows of such a table are not captured for a comparison, nor are its target rows read.
  SavedPlan skipped = ExpectPlan(road, road.Run("compare_data", Body(from, to, {"m"})), "data", "KingbaseES", {"m"});
  // The source has two rows, so a count of 0 shows that they were not read at all. Absent row
  // lists on both sides say the same.
  EXPECT_EQ(domain::Items(skipped.Snapshot.Tables)[0].RowCount, 0);
  EXPECT_FALSE(TableNamed(skipped, "m")->Source.Rows.has_value());
  ASSERT_TRUE(TableNamed(skipped, "m")->Target.has_value());
  EXPECT_FALSE(TableNamed(skipped, "m")->Target->Rows.has_value());

  // Keeping the target's local fields reads the source rows.
  SavedPlan kept =
      ExpectPlan(road, road.Run("compare_data", Body(from, to, {"m"}, "\"preserveLocalFields\":{\"m\":true}")), "data",
                 "KingbaseES", {"m"});
  // With local fields preserved the same table is read after all, and both source rows are
  // counted.
  EXPECT_EQ(domain::Items(kept.Snapshot.Tables)[0].RowCount, 2);
  EXPECT_EQ(kept.Config.PreserveLocalFields, (domain::TextMap<bool>{{"m", true}}));

  // A package export always reads them.
  TaskRequest request;
  request.Kind = "export_package";
  request.SyncKind = "data";
  request.Source = {kb, pg->database, a};
  request.Tables = std::vector<std::string>{"m"};
  // captureSource is called directly, without the task queue, so the job has to bring along what a
  // queued task would have: the service, a task id and an owner.
  Job job{&road.svc.impl(), newID(), "local", "test"};
  auto snapshot = captureSource(Context::Background().WithTimeout(std::chrono::seconds(30)), job, request);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_EQ(domain::Items(snapshot->Tables).size(), 1u);
  // The same data request for the same table gave 0 rows in the comparison, so the difference
  // comes from the request's kind.
  EXPECT_EQ(domain::Items(snapshot->Tables)[0].RowCount, 2);
  EXPECT_EQ(snapshot->Name, "KingbaseES test · 数据库快照");
  EXPECT_EQ(snapshot->PackageKind, "data");
}

TEST(Compare, StoppedWhileReadingEndsFailedWithTheTableName) {
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(pg);
  const std::string a = Unique("a");
  const std::string b = Unique("b");
  OwnSchemas own(*pg, {a, b});
  Exec(*pg, "KingbaseES", {"CREATE TABLE " + a + ".t (id INT PRIMARY KEY)", "INSERT INTO " + a + ".t VALUES (1)"});
  // A lock held elsewhere keeps the capture waiting on the table's rows.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto holder = database::Open(ctx, pg->password, "", Direct(*pg, "KingbaseES"));
  ASSERT_TRUE(holder) << holder.error().message();
  auto tx = holder->BeginTx(ctx);
  ASSERT_TRUE(tx);
  // ACCESS EXCLUSIVE is the one PostgreSQL lock mode that also blocks a plain SELECT. The table
  // can still be listed as an object, but reading its rows waits until this transaction ends.
  ASSERT_TRUE((*tx)->ExecContext(ctx, "LOCK TABLE " + a + ".t IN ACCESS EXCLUSIVE MODE"));

  Road road;
  const std::string kb = road.Save(*pg, "KingbaseES");
  // Posted directly, because road.Run would wait for an end that cannot come before the stop.
  Response r = road.svc.Post("/api/v1/tasks",
                             TaskBodyJSON("compare_data", "stop-while-reading",
                                          Body(ScopeJSON(kb, pg->database, a), ScopeJSON(kb, pg->database, b), {"t"})));
  ASSERT_EQ(r.status, 202) << r.body;
  std::string id = Str(Parsed(r.body), "id");
  // The phase shows that the capture has begun. The pause after it gives the capture time to reach
  // the locked table, as the phase is set before the wait starts.
  ASSERT_TRUE(Eventually([&] { return TaskOf(road.svc, id).Phase == "读取来源对象"; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(road.svc.Request("POST", "/api/v1/tasks/" + id + "/stop").status, 200);
  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(road.svc, id).Status); }, std::chrono::seconds(30)));
  StoredTask settled = TaskOf(road.svc, id);
  // The lock is still held at this point, so the task can have ended only because its waiting
  // query was stopped. It ends as failed, with the name of the table it was reading in front of
  // the message.
  EXPECT_EQ(settled.Status, "failed");
  EXPECT_EQ(settled.Message, "t: 数据库请求已停止。");
  // The comparison broke off before there was a plan, and nothing half made is left in the folder.
  EXPECT_TRUE(ListDir(road.svc.dir + "/plans").empty());
  (void)(*tx)->Rollback();
  (void)holder->Close();
}

TEST(Compare, OceanBaseToOceanBase) {
  auto my = zarn::testing::MariaDBServer();
  ZARN_NEED_SERVER(my);
  const std::string t = Unique("ob");
  const std::string other = Unique("obdb");
  // The second database starts without tables, so it can serve as a target on the same server that
  // lacks the selected table.
  Exec(*my, "OceanBase",
       {"DROP TABLE IF EXISTS " + t, "CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10))",
        "INSERT INTO " + t + " VALUES (1,'a')", "CREATE DATABASE " + other});
  Road road;
  const std::string ob = road.Save(*my, "OceanBase");
  // The rule names an id that was never saved. Between different engines it would be refused; here
  // it must be dropped without an error.
  const std::string rule =
      "\"rule\":{\"id\":\"nowhere\",\"name\":\"x\",\"sourceEngine\":\"OceanBase\","
      "\"targetEngine\":\"OceanBase\",\"builtIn\":false,\"mappings\":[]}";
  SavedPlan plan = ExpectPlan(
      road,
      road.Run("compare_data", Body(ScopeJSON(ob, my->database, my->database), ScopeJSON(ob, other, other), {t}, rule)),
      "data", "OceanBase", {t});
  EXPECT_EQ(plan.Config.TargetSchema, other);
  EXPECT_EQ(plan.Config.TargetMode, "MySQL");
  EXPECT_FALSE(plan.Config.Rule.has_value()) << "equal engines ignore the rule set";
  EXPECT_TRUE(plan.Config.PGReferenceOIDs.empty());
  // The database is part of the key, so the two databases of one server are separate targets and
  // can be reserved independently.
  EXPECT_EQ(plan.TargetKey, "OceanBase/" + my->host + ":" + std::to_string(my->port) + "/" + other);
  EXPECT_FALSE(TableNamed(plan, t)->Target.has_value());

  // The same connection with the same database on both sides is refused, while the run above shows
  // that another database on that server is a valid target.
  Ran same = road.Run("compare_data",
                      Body(ScopeJSON(ob, my->database, my->database), ScopeJSON(ob, my->database, my->database), {t}));
  EXPECT_EQ(same.message, "来源和目标是同一个数据库范围。");
  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t, "DROP DATABASE IF EXISTS " + other});
}

}  // namespace
}  // namespace zarn::workbench::testing
