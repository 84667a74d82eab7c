// The verification task on arranged apply tasks: each answer it can reach, decided
// by reading the real target back against a real saved plan.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "domain/records.h"
#include "harness.h"
#include "road.h"
#include "support/test_servers.h"
#include "workbench/tasks/sync_history.h"

namespace zarn::workbench::testing {
namespace {

// Prepares an OceanBase source and an empty KingbaseES schema as target, then plants apply tasks
// that await verification.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    my = zarn::testing::MariaDBServer();
    pg = zarn::testing::PostgresServer();
    ZARN_NEED_SERVER(my);
    ZARN_NEED_SERVER(pg);
    // Unique names keep runs that share the servers from touching each other's tables.
    t = Unique("verify");
    absent = Unique("absent");
    schema = Unique("kb");
    // One table has rows to synchronise. The other exists only on the source, for the case where
    // nothing was written to the target.
    Exec(*my, "OceanBase",
         {"CREATE TABLE " + t + " (id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NOT NULL)",
          "INSERT INTO " + t + " VALUES (1,'a'),(2,'b')",
          "CREATE TABLE " + absent + " (id INT NOT NULL PRIMARY KEY)"});
    Exec(*pg, "KingbaseES", {"CREATE SCHEMA " + schema});
    from = ScopeJSON(road.Save(*my, "OceanBase"), my->database, my->database);
    to = ScopeJSON(road.Save(*pg, "KingbaseES"), pg->database, schema);
  }
  // gtest calls this even when SetUp stops early, so either address may be unset.
  void TearDown() override {
    if (my) Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t, "DROP TABLE IF EXISTS " + absent});
    if (pg) Exec(*pg, "KingbaseES", {"DROP SCHEMA IF EXISTS " + schema + " CASCADE"});
  }

  // Runs a comparison task and returns the ID of the plan it saved; nothing is written to the
  // target until Apply runs it.
  std::string Plan(const std::string& kind, const std::string& table) {
    Ran ran = road.Run(kind, Body(from, to, {table}));
    EXPECT_EQ(ran.status, "succeeded") << ran.message;
    return Str(ran.result, "planId");
  }
  void Apply(const std::string& plan, const std::string& table) {
    Ran ran = road.Run("apply_plan", "\"planId\":\"" + plan + "\",\"tables\":" + Names({table}));
    EXPECT_EQ(ran.status, "succeeded") << ran.body;
  }

  // An apply task left awaiting verification with this intent and no checkpoint.
  std::string Uncertain(const std::string& pending) {
    StoredTask task;
    task.ID = newID();
    task.Kind = "apply_plan";
    task.Status = "verification_required";
    task.Phase = "待核验";
    task.CreatedAt = "2026-01-02T03:04:05Z";
    task.Owner = "local";
    task.TargetKey = "KingbaseES/" + pg->host + ":" + std::to_string(pg->port) + "/" + pg->database;
    task.Pending = pending;
    // Held over both calls, so that the task is recorded and saved as one change.
    std::lock_guard lock(road.store().mu);
    road.store().recordTask(task.ID, task);
    EXPECT_TRUE(road.store().saveLocked());
    return task.ID;
  }
  // Encodes what an apply meant to do. An empty before hash stands for a target table that did not
  // exist.
  std::string Intent(const std::string& plan, const std::string& table, std::vector<std::string> tables,
                     std::string beforeHash) {
    applyIntent intent;
    intent.PlanID = plan;
    intent.Table = table;
    intent.Tables = std::move(tables);
    intent.BeforeHash = std::move(beforeHash);
    return json::Encode(intent);
  }

  std::optional<zarn::testing::ServerAddress> my, pg;
  std::string t, absent, schema, from, to;
  Road road;
};

// Two answers settle the apply task, as written or as untouched; the others fail the verification
// and leave the task as it was.
TEST_F(Verify, EachAnswer) {
  Apply(Plan("compare_structure", t), t);
  // Gives the data plan something to do: the row with ID 1 differs from the source, and the one
  // with ID 2 is absent.
  Exec(*pg, "KingbaseES", {"INSERT INTO " + schema + "." + t + " VALUES (1,'old')"});
  const std::string data = Plan("compare_data", t);
  // Planned but never applied, so the target stays without this table.
  const std::string missing = Plan("compare_structure", absent);
  Apply(data, t);  // the target now holds what the data plan promised

  struct Case {
    const char* name;
    std::string pending;
    std::vector<std::string> arrange;  // statements on the target first
    std::string verify, apply, message;
  };
  // The order matters, because the cases share one target. "written" needs the state the data plan
  // left; "neither" then adds a row, and "gone" drops the table.
  const std::vector<Case> cases = {
      // Named twice in the request, applied once: the sync is whole.
      {"written", Intent(data, t, {t, t}, "ignored"), {}, "succeeded", "succeeded", "已应用并读回核验"},
      {"still absent", Intent(missing, absent, {absent}, ""), {}, "succeeded", "failed",
       "已读回并确认目标保持写入前状态。"},
      {"neither", Intent(data, t, {t}, "ignored"), {"INSERT INTO " + schema + "." + t + " VALUES (9,'x')"}, "failed",
       "verification_required", "目标状态与写入前或计划结果均不同，保留待核验。"},
      {"gone", Intent(data, t, {t}, "ignored"), {"DROP TABLE " + schema + "." + t}, "failed",
       "verification_required", "目标状态与写入前或计划结果均不同，保留待核验。"},
      {"unreadable intent", "{", {}, "failed", "verification_required", "恢复记录无法读取。"},
      {"table not in the plan", Intent(data, "other", {"other"}, ""), {}, "failed", "verification_required",
       "找不到待核验的表。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange.empty()) Exec(*pg, "KingbaseES", c.arrange);
    const std::string id = Uncertain(c.pending);
    Ran ran = road.Run("verify_plan", "\"originalTaskId\":\"" + id + "\"");
    EXPECT_EQ(ran.status, c.verify) << ran.body;
    StoredTask after = TaskOf(road.svc, id);
    EXPECT_EQ(after.Status, c.apply);
    if (c.verify != "succeeded") {
      EXPECT_EQ(ran.message, c.message);
      EXPECT_EQ(after.Pending, c.pending) << "a failed verification keeps the intent";
      // The checks below concern the sync record, which is examined only for a verification that
      // succeeded.
      continue;
    }
    EXPECT_TRUE(after.Pending.empty());
    domain::SyncRecord rec;
    ASSERT_TRUE(domain::ReadJSON(ran.result, rec)) << ran.body;
    // The intent names the table twice, but it must yield a single result.
    ASSERT_EQ(domain::Items(rec.Results).size(), 1u);
    EXPECT_EQ(domain::Items(rec.Results)[0].Message, c.message);
    // Started afresh: the apply left no checkpoint.
    EXPECT_EQ(rec.ID, id);
    // The record takes the apply task's creation time, not the time of the verification.
    EXPECT_EQ(rec.CreatedAt, "2026-01-02T03:04:05Z");
    EXPECT_EQ(rec.Source, "OceanBase test");
    EXPECT_EQ(rec.Target, "KingbaseES test / " + pg->database);
    // The verification succeeds in both cases, while the record tells how the apply ended: an
    // untouched target means it failed.
    EXPECT_EQ(rec.Status, c.apply == "succeeded" ? "success" : "failed");
    std::lock_guard lock(road.store().mu);
    // The newest record stands at the front of the history.
    EXPECT_EQ(road.store().state.History.front(), rec);
  }
}

}  // namespace
}  // namespace zarn::workbench::testing
