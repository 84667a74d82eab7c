// Applying saved plans and settling uncertain applies through the real service, on
// the MariaDB and PostgreSQL test servers; the link to the target is cut around
// COMMIT by a proxy in front of the server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "domain/records.h"
#include "harness.h"
#include "road.h"
#include "support/cut_proxy.h"
#include "support/test_servers.h"
#include "workbench/tasks/plans.h"

namespace zarn::workbench::testing {
namespace {

using zarn::testing::CutProxy;

// The string holds bare JSON members without the outer braces, because it is handed on as the body
// part of a task request. planID is pasted in as it is, so it must hold no quote or backslash.
std::string Apply(const std::string& planID, const std::vector<std::string>& tables) {
  return "\"planId\":\"" + planID + "\",\"tables\":" + Names(tables);
}

std::string Verify(const std::string& taskID) { return "\"originalTaskId\":\"" + taskID + "\""; }

// The id is read from the task's own answer, not from ran.result, so it can be matched against a
// record's ID and used in later requests about the same task.
std::string TaskID(const Ran& ran) { return Str(Parsed(ran.body), "id"); }

// A record that cannot be read marks the test as failed without ending it, and the caller then
// gets whatever r holds by that point. Tests that index Results therefore check its size with
// ASSERT first.
domain::SyncRecord RecordOf(const Ran& ran) {
  domain::SyncRecord r;
  EXPECT_TRUE(domain::ReadJSON(ran.result, r)) << ran.body;
  return r;
}

// Returns a copy made under the store's mutex, so callers can index and walk it without holding
// the lock while the service goes on working with the live history.
std::vector<domain::SyncRecord> History(Road& road) {
  std::lock_guard lock(road.store().mu);
  return road.store().state.History;
}

// One table on each server and the connections to reach them; the PostgreSQL target
// is reached through the proxy.
class ApplyRoad : public ::testing::Test {
 protected:
  // my and pg are filled before anything else because GoogleTest runs TearDown even when SetUp
  // ends early, and TearDown tests both before it sends any SQL.
  void SetUp() override {
    my = zarn::testing::MariaDBServer();
    pg = zarn::testing::PostgresServer();
    ZARN_NEED_SERVER(my);
    ZARN_NEED_SERVER(pg);
    t = Unique("apply");
    schema = Unique("kb");
    // The amounts cover a plain value, a NULL and a zero, so the later comparison that must find
    // no difference also has to tell NULL from 0 after a trip from one engine to the other.
    Exec(*my, "OceanBase",
         {"DROP TABLE IF EXISTS " + t,
          "CREATE TABLE " + t + " (id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NOT NULL, amount DECIMAL(12,2))",
          "INSERT INTO " + t + " VALUES (1,'a',1.50),(2,'b',NULL),(3,'c',0)"});
    // The target schema starts empty, so the first structure comparison has exactly one table to
    // create.
    Exec(*pg, "KingbaseES", {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema});
    proxy = std::make_unique<CutProxy>(CutProxy::Protocol::Postgres, pg->host, pg->port);
    // Only the port changes in this copy, and it goes to the saved connection alone. Exec and
    // TargetRows keep using *pg directly, so a cut in the proxy hits the service and not the
    // test's own statements.
    zarn::testing::ServerAddress through = *pg;
    through.port = proxy->port();
    ob = road.Save(*my, "OceanBase");
    kb = road.Save(through, "KingbaseES");
    obScope = ScopeJSON(ob, my->database, my->database);
    kbScope = ScopeJSON(kb, pg->database, schema);
  }
  // This also runs after a failed ASSERT or an early end of SetUp. The schema is dropped with
  // CASCADE, which takes the target tables along, while source tables have to be named one by one
  // through t and dropped.
  void TearDown() override {
    if (my) Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t});
    for (const auto& name : dropped) Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + name});
    if (pg) Exec(*pg, "KingbaseES", {"DROP SCHEMA IF EXISTS " + schema + " CASCADE"});
  }

  std::string Compare(const std::string& kind, const std::string& from, const std::string& to,
                      const std::string& extra = {}) {
    Ran ran = road.Run(kind, Body(from, to, {t}, extra));
    EXPECT_EQ(ran.status, "succeeded") << ran.message;
    return Str(ran.result, "planId");
  }

  // A plan that cannot be read is reported here and an empty one returned, so a caller that
  // indexes Tables must check its size first.
  SavedPlan Plan(const std::string& id) {
    auto p = getPlan(road.store(), "local", id);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : SavedPlan{};
  }

  // The target's rows, as "id=name;" in key order.
  std::string TargetRows() {
    // Reads over a direct connection, past both the service and the proxy, so it shows what the
    // server really holds. Failures come back as text, "?" or the query's message, which can match
    // none of the expected row lists.
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
    auto a = database::Open(ctx, pg->password, "", Direct(*pg, "KingbaseES"));
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return "?";
    auto r = a->QueryContext(ctx, "SELECT id, name FROM " + schema + "." + t + " ORDER BY id");
    (void)a->Close();
    if (!r) return r.error().message();
    std::string out;
    // A NULL name is written like an empty one; the column is NOT NULL, so the two cannot be
    // confused here. Row 3 of the source gives "3=c;".
    for (const auto& row : r->rows) out += row[0].value_or("") + "=" + row[1].value_or("") + ";";
    return out;
  }

  // Three one-row tables created in the target and compared for data; dropped from
  // the source at the end of the test.
  Ran ThreeTables(const std::vector<std::string>& tables) {
    for (const auto& name : tables) {
      Exec(*my, "OceanBase",
           {"DROP TABLE IF EXISTS " + name,
            "CREATE TABLE " + name + " (id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NOT NULL)",
            "INSERT INTO " + name + " VALUES (1,'x')"});
      // Registering the name here is what makes TearDown drop the table, since it lies outside the
      // schema that CASCADE clears.
      dropped.push_back(name);
    }
    // The structure has to be applied before the data comparison, so that the data plan sees three
    // existing, empty targets and holds one insert for each. A plan covers one kind of change,
    // hence two comparisons.
    Ran made = road.Run("compare_structure", Body(obScope, kbScope, tables));
    EXPECT_EQ(road.Run("apply_plan", Apply(Str(made.result, "planId"), tables)).status, "succeeded");
    Ran compared = road.Run("compare_data", Body(obScope, kbScope, tables));
    EXPECT_EQ(compared.status, "succeeded") << compared.message;
    return compared;
  }

  std::optional<zarn::testing::ServerAddress> my, pg;
  std::string t, schema, ob, kb, obScope, kbScope;
  std::vector<std::string> dropped;
  std::unique_ptr<CutProxy> proxy;
  // Declared last, so it is destroyed first: the service goes away while the proxy its connections
  // run through still exists.
  Road road;
};

// Structure, then data, then a new comparison that finds nothing left to do.
TEST_F(ApplyRoad, StructureThenDataThenNothingLeft) {
  std::string structure = Compare("compare_structure", obScope, kbScope);
  Ran made = road.Run("apply_plan", Apply(structure, {t}));
  ASSERT_EQ(made.status, "succeeded") << made.message << made.body;
  domain::SyncRecord rec = RecordOf(made);
  EXPECT_EQ(rec.ID, TaskID(made));
  EXPECT_EQ(rec.Status, "success");
  EXPECT_EQ(rec.Kind, "structure");
  // Applied counts tables. Rows are counted apart, as the data apply below shows with RowsInserted
  // 3 and Applied 1.
  EXPECT_EQ(rec.Applied, 1);
  EXPECT_EQ(rec.Target, "KingbaseES test / " + pg->database + "." + schema);
  ASSERT_EQ(domain::Items(rec.Results).size(), 1u);
  EXPECT_EQ(domain::Items(rec.Results)[0].Message, "已应用并读回核验");
  EXPECT_TRUE(domain::Items(rec.Results)[0].Structure);

  std::string data = Compare("compare_data", obScope, kbScope);
  // The same name is passed twice on purpose; written twice, the table would give Applied 2 or
  // collide on its primary key.
  Ran filled = road.Run("apply_plan", Apply(data, {t, t}));
  ASSERT_EQ(filled.status, "succeeded") << filled.message << filled.body;
  rec = RecordOf(filled);
  EXPECT_EQ(rec.RowsInserted, 3);
  EXPECT_EQ(rec.Applied, 1) << "a table requested twice is written once";
  EXPECT_EQ(TargetRows(), "1=a;2=b;3=c;");

  // The newest entry comes first, so the data apply is at index 0 and the structure apply, which
  // ran earlier, at index 1.
  auto history = History(road);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].ID, TaskID(filled));
  EXPECT_EQ(history[1].ID, TaskID(made));

  for (const std::string kind : {"compare_structure", "compare_data"}) {
    // A table without differences still has its entry in the plan, with empty change lists. The
    // size is therefore checked before the lists, or an empty plan would pass for an equal table.
    SavedPlan again = Plan(Compare(kind, obScope, kbScope));
    ASSERT_EQ(again.Tables.size(), 1u);
    EXPECT_TRUE(domain::Items(again.Tables[0].Structure).empty()) << kind;
    EXPECT_TRUE(domain::Items(again.Tables[0].Data).empty()) << kind;
  }
}

// The COMMIT is lost on the way back: the apply ends awaiting verification, blocks
// its target, and a verification settles it whichever way the commit went.
TEST_F(ApplyRoad, LostCommitIsSettledByVerification) {
  // The table is created before the proxy is armed, so that the cut meets the COMMIT of the data
  // apply and not this one.
  ASSERT_EQ(road.Run("apply_plan", Apply(Compare("compare_structure", obScope, kbScope), {t})).status, "succeeded");

  struct Case {
    // applyAfter is the status the original apply must have once verified, rows is what the target
    // then holds, and message is the text of the settled table result.
    CutProxy::Cut cut;
    std::string applyAfter, rows, message;
  };
  // After the commit, the server has kept the rows and lost just its answer, so the apply settles
  // as succeeded. Before the commit, nothing was kept, so it settles as failed with an empty
  // target.
  const std::vector<Case> cases = {
      {CutProxy::Cut::AfterCommit, "succeeded", "1=a;2=b;3=c;", "已应用并读回核验"},
      {CutProxy::Cut::BeforeCommit, "failed", "", "已读回并确认目标保持写入前状态。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.applyAfter);
    // Clears the rows the first case leaves behind; with them in place the second comparison would
    // plan no inserts and there would be no COMMIT to cut.
    Exec(*pg, "KingbaseES", {"DELETE FROM " + schema + "." + t});
    std::string plan = Compare("compare_data", obScope, kbScope);
    // Armed after the comparison, because that runs over the same proxied connection and could
    // otherwise meet the cut itself.
    proxy->arm(c.cut);
    Ran uncertain = road.Run("apply_plan", Apply(plan, {t}));
    ASSERT_EQ(uncertain.status, "verification_required") << uncertain.body;
    const std::string applyID = TaskID(uncertain);
    domain::SyncRecord rec = RecordOf(uncertain);
    ASSERT_EQ(domain::Items(rec.Results).size(), 1u);
    EXPECT_EQ(domain::Items(rec.Results)[0].Message, "待核验 · 未收到明确的提交结果，请重新读回目标库。");
    // Pending is filled as long as the outcome is open, and is checked to be empty again once the
    // verification has settled the task.
    EXPECT_FALSE(TaskOf(road.svc, applyID).Pending.empty());

    // The target stays reserved until the verification: a plan with work to do is refused.
    Exec(*my, "OceanBase", {"INSERT INTO " + t + " VALUES (4,'d',NULL)"});
    Ran second = road.Run("apply_plan", Apply(Compare("compare_data", obScope, kbScope), {t}));
    // Removed again before the next round, whose comparison must plan rows 1 to 3 and no more to
    // reach the expected row text.
    Exec(*my, "OceanBase", {"DELETE FROM " + t + " WHERE id = 4"});
    EXPECT_EQ(second.status, "failed");
    EXPECT_EQ(second.message, "该目标库有任务正在执行或待核验。");

    Ran verified = road.Run("verify_plan", Verify(applyID));
    ASSERT_EQ(verified.status, "succeeded") << verified.message;
    EXPECT_EQ(TargetRows(), c.rows);
    // Two tasks are involved: the verification succeeds in both cases because it could find out
    // what happened, while the original apply takes the outcome it found.
    StoredTask settled = TaskOf(road.svc, applyID);
    EXPECT_EQ(settled.Status, c.applyAfter);
    EXPECT_EQ(settled.Phase, "已读回核验");
    EXPECT_TRUE(settled.Pending.empty());
    rec = RecordOf(verified);
    ASSERT_EQ(domain::Items(rec.Results).size(), 1u);
    EXPECT_EQ(domain::Items(rec.Results)[0].Message, c.message);
    auto history = History(road);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].ID, applyID) << "the settled record replaces the apply's entry";
    EXPECT_EQ(history[0].Status, c.applyAfter == "succeeded" ? "success" : "failed");
    for (size_t i = 1; i < history.size(); ++i) EXPECT_NE(history[i].ID, applyID);

    // Once settled, the apply no longer awaits verification, so a second request fails and cannot
    // change the outcome.
    Ran again = road.Run("verify_plan", Verify(applyID));
    EXPECT_EQ(again.status, "failed");
    EXPECT_EQ(again.message, "找不到待核验的任务。");
  }
}

// A sync of many tables has a record over the inline limit, kept in a file of its
// own: the verification settles that record, and the apply task then shows the
// settled one.
TEST_F(ApplyRoad, LargeRecordIsSettledFromItsFile) {
  std::vector<std::string> tables, ddl;
  for (int i = 0; i < 160; ++i) {
    // The suffix runs from 1000 to 1159, four digits throughout, so sorting by name gives the same
    // order as the index. The expected list below relies on tables[0] being the first one applied.
    tables.push_back(t + "_with_a_long_name_to_fill_the_record_" + std::to_string(1000 + i));
    ddl.push_back("DROP TABLE IF EXISTS " + tables.back());
    ddl.push_back("CREATE TABLE " + tables.back() + " (id INT NOT NULL PRIMARY KEY)");
    dropped.push_back(tables.back());
  }
  Exec(*my, "OceanBase", ddl);
  Ran compared = road.Run("compare_structure", Body(obScope, kbScope, tables));
  ASSERT_EQ(compared.status, "succeeded") << compared.message;

  // The cut comes at the first table's COMMIT. The other 159 are then skipped, because nothing
  // more is written while one outcome is open.
  proxy->arm(CutProxy::Cut::AfterCommit);
  Ran uncertain = road.Run("apply_plan", Apply(Str(compared.result, "planId"), tables));
  ASSERT_EQ(uncertain.status, "verification_required") << uncertain.message;
  const std::string applyID = TaskID(uncertain);
  ASSERT_FALSE(TaskOf(road.svc, applyID).ResultFile.empty()) << "the record is over the inline limit";
  const domain::SyncRecord before = RecordOf(uncertain);
  ASSERT_EQ(domain::Items(before.Results).size(), tables.size());

  Ran verified = road.Run("verify_plan", Verify(applyID));
  ASSERT_EQ(verified.status, "succeeded") << verified.message;
  const domain::SyncRecord rec = RecordOf(verified);
  EXPECT_EQ(rec.Target, before.Target);
  EXPECT_EQ(rec.CreatedAt, before.CreatedAt);
  EXPECT_EQ(rec.Status, "partial");
  EXPECT_EQ(rec.Applied, 1);
  EXPECT_EQ(rec.Skipped, before.Skipped);
  // The settled result moves to the end of the list: the skipped entries for tables 1 to 159 keep
  // their order, and tables[0] follows them as applied.
  std::vector<std::string> got, want;
  for (const auto& r : domain::Items(rec.Results)) got.push_back(r.Table + ":" + r.Status + ":" + r.Message);
  for (size_t i = 1; i < tables.size(); ++i) want.push_back(tables[i] + ":skipped:未执行");
  want.push_back(tables[0] + ":applied:已应用并读回核验");
  EXPECT_EQ(got, want);

  // Asks for the original apply, not the verification, to show that its answer now carries the
  // settled record too. With one table applied and 159 skipped it ends as partially_applied.
  Response shown = road.svc.Get("/api/v1/tasks/" + applyID);
  ASSERT_EQ(shown.status, 200) << shown.body;
  json::Value task = Parsed(shown.body);
  EXPECT_EQ(Str(task, "status"), "partially_applied");
  domain::SyncRecord settled;
  ASSERT_TRUE(task.Find("result") && domain::ReadJSON(*task.Find("result"), settled)) << shown.body.substr(0, 500);
  // The same record is expected in three places, namely the verification's result, the apply's
  // result and the front of the history, so settling has to update them together.
  EXPECT_EQ(settled, rec);
  EXPECT_EQ(History(road).front(), rec);
}

TEST_F(ApplyRoad, ChangedTargetStopsBeforeWriting) {
  ASSERT_EQ(road.Run("apply_plan", Apply(Compare("compare_structure", obScope, kbScope), {t})).status, "succeeded");
  std::string plan = Compare("compare_data", obScope, kbScope);
  // The plan was made against an empty table. This row, written behind the service's back, makes
  // the target differ from what the plan recorded.
  Exec(*pg, "KingbaseES", {"INSERT INTO " + schema + "." + t + " VALUES (9, 'late', NULL)"});
  Ran stopped = road.Run("apply_plan", Apply(plan, {t}));
  EXPECT_EQ(stopped.status, "failed");
  domain::SyncRecord rec = RecordOf(stopped);
  ASSERT_EQ(domain::Items(rec.Results).size(), 1u);
  EXPECT_EQ(domain::Items(rec.Results)[0].Message, "目标在预览后发生变化，请重新比对。");
  // Only the foreign row is left, which proves that none of the three planned inserts went
  // through. Pending is empty, as there is no open outcome to verify.
  EXPECT_EQ(TargetRows(), "9=late;");
  EXPECT_TRUE(TaskOf(road.svc, TaskID(stopped)).Pending.empty());
}

// Three tables where the second fails cleanly: the first stays applied, the third is
// not run, and the record and the task say partial.
TEST_F(ApplyRoad, FailedTableSkipsTheRest) {
  const std::vector<std::string> tables = {t + "_a", t + "_b", t + "_c"};
  Ran compared = ThreeTables(tables);
  ASSERT_EQ(compared.status, "succeeded");
  // Changes the middle table alone, so one run shows all three outcomes: a applied, b failed, c
  // skipped.
  Exec(*pg, "KingbaseES", {"INSERT INTO " + schema + "." + tables[1] + " VALUES (5, 'late')"});

  // The names are sent in reverse, yet the results come back as a, b, c: the order of the request
  // does not decide the order of work.
  Ran ran = road.Run("apply_plan", Apply(Str(compared.result, "planId"), {tables[2], tables[1], tables[0]}));
  EXPECT_EQ(ran.status, "partially_applied") << ran.body;
  domain::SyncRecord rec = RecordOf(ran);
  EXPECT_EQ(rec.Status, "partial");
  // The failed table counts in neither number, so the three tables give Applied 1 and Skipped 1.
  EXPECT_EQ(rec.Applied, 1);
  EXPECT_EQ(rec.Skipped, 1);
  std::vector<std::string> got;
  for (const auto& r : domain::Items(rec.Results)) got.push_back(r.Table + ":" + r.Status + ":" + r.Message);
  EXPECT_EQ(got, (std::vector<std::string>{tables[0] + ":applied:已应用并读回核验",
                                           tables[1] + ":failed:目标在预览后发生变化，请重新比对。",
                                           tables[2] + ":skipped:未执行"}));
  EXPECT_TRUE(TaskOf(road.svc, TaskID(ran)).Pending.empty());
  EXPECT_EQ(History(road).front().ID, TaskID(ran));
}

// A stop while the first of three tables waits on a row lock: that table still ends
// under its own limit, the others are not started.
TEST_F(ApplyRoad, StopLetsTheCurrentTableFinish) {
  const std::vector<std::string> tables = {t + "_a", t + "_b", t + "_c"};
  Ran compared = ThreeTables(tables);
  ASSERT_EQ(compared.status, "succeeded");

  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto holder = database::Open(ctx, pg->password, "", Direct(*pg, "KingbaseES"));
  ASSERT_TRUE(holder) << holder.error().message();
  auto held = holder->BeginTx(ctx);
  ASSERT_TRUE(held) << held.error().message();
  // The uncommitted row has the key the plan will insert. Other sessions cannot see it, so the
  // target still looks unchanged, but PostgreSQL makes their insert of id 1 wait until this
  // transaction ends.
  ASSERT_TRUE((*held)->ExecContext(ctx, "INSERT INTO " + schema + "." + tables[0] + " VALUES (1, 'held')"));

  // Posted directly instead of through road.Run, since the test has to act while the task is still
  // at work.
  Response submitted =
      road.svc.Post("/api/v1/tasks", TaskBodyJSON("apply_plan", "stop-request", Apply(Str(compared.result, "planId"), tables)));
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const std::string id = Str(Parsed(submitted.body), "id");
  // A filled Pending shows that the apply has got as far as writing its first table, so the stop
  // arrives in the middle of that table and not before it.
  ASSERT_TRUE(Eventually([&] { return !TaskOf(road.svc, id).Pending.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(road.svc.Post("/api/v1/tasks/" + id + "/stop", "").status, 200);
  // Leaves the stop some time to take effect while the lock is still held. The rollback then frees
  // key 1 for the waiting insert; a commit would turn it into a duplicate key.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE((*held)->Rollback());
  (void)holder->Close();

  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(road.svc, id).Status); }, std::chrono::seconds(60)));
  StoredTask done = TaskOf(road.svc, id);
  EXPECT_EQ(done.Status, "partially_applied");
  domain::SyncRecord rec;
  ASSERT_TRUE(domain::ReadJSON(*json::Parse(done.Result.text), rec)) << done.Result.text;
  EXPECT_EQ(rec.Status, "partial");
  EXPECT_EQ(rec.Applied, 1);
  // Both unstarted tables count as skipped, though their messages differ: the first of them names
  // the stop, the one after it just says it was not run.
  EXPECT_EQ(rec.Skipped, 2);
  std::vector<std::string> got;
  for (const auto& r : domain::Items(rec.Results)) got.push_back(r.Table + ":" + r.Status + ":" + r.Message);
  EXPECT_EQ(got, (std::vector<std::string>{tables[0] + ":applied:已应用并读回核验",
                                           tables[1] + ":skipped:已按请求停止", tables[2] + ":skipped:未执行"}));
}

// Plan-level checks refuse before any record is made.
TEST_F(ApplyRoad, StalePlansAreRefused) {
  domain::RuleSet rule;
  rule.ID = "user-rule";
  rule.Name = "mine";
  rule.SourceEngine = "OceanBase";
  rule.TargetEngine = "KingbaseES";
  rule.Mappings.emplace();
  {
    // The rule is put straight into the store, which needs its mutex for the change and the save
    // alike. A comparison that carries this rule can then find it saved under its ID.
    std::lock_guard lock(road.store().mu);
    road.store().state.Rules[rule.ID] = rule;
    ASSERT_TRUE(road.store().saveLocked());
  }
  const std::string withRule = "\"rule\":" + domain::EncodeJSON(rule);
  // Ages a plan by saving it again with an earlier CreatedAt, so the test needs no waiting.
  auto age = [&](const std::string& id, std::chrono::seconds ago) {
    SavedPlan p = Plan(id);
    p.CreatedAt = timeutil::FormatUTC(timeutil::Now() - ago);
    ASSERT_TRUE(savePlan(road.store(), p));
  };
  auto applied = [&](const std::string& id) { return road.Run("apply_plan", Apply(id, {t})); };

  // A plan is applied once, so each check has a plan of its own.
  std::string old = Compare("compare_structure", obScope, kbScope, withRule);
  ASSERT_TRUE(Plan(old).Config.Rule);
  // One second past 24 hours is refused here and 23 hours is accepted at the end, so the limit
  // lies between the two.
  age(old, std::chrono::hours(24) + std::chrono::seconds(1));
  Ran expired = applied(old);
  EXPECT_EQ(expired.status, "failed");
  EXPECT_EQ(expired.message, "预览计划已过期，请重新比对。");
  EXPECT_TRUE(expired.result.is_null()) << expired.body;

  std::string ruled = Compare("compare_structure", obScope, kbScope, withRule);
  {
    std::lock_guard lock(road.store().mu);
    // The plan keeps the rule as it was when compared. Editing the saved one makes the two differ,
    // and the apply refuses even though the mappings are the same.
    road.store().state.Rules[rule.ID].Description = "edited";
    ASSERT_TRUE(road.store().saveLocked());
  }
  Ran changed = applied(ruled);
  EXPECT_EQ(changed.status, "failed");
  EXPECT_EQ(changed.message, "规则集已变化，请重新比对。");
  EXPECT_TRUE(changed.result.is_null()) << changed.body;
  // Both refusals came before any table was looked at, so neither left a result or a history
  // entry.
  EXPECT_TRUE(History(road).empty());

  std::string recent = Compare("compare_structure", obScope, kbScope);
  age(recent, std::chrono::hours(23));
  EXPECT_EQ(applied(recent).status, "succeeded");
}

}  // namespace
}  // namespace zarn::workbench::testing
