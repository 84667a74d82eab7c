// The pieces of the apply task that need no database: table order, the target
// reservation, the bookkeeping of applied tables and the sync history.

#include "workbench/tasks/apply.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "workbench/tasks/sync_history.h"

namespace zarn::workbench {
namespace {

using strings = std::vector<std::string>;
using zarn::testing::TempDir;

// Each pair in refs is a schema and a table name and becomes a foreign key of the target table.
// With existing false the plan has no target at all, and refs is then ignored.
domain::PlanTable table(std::string name, std::vector<std::pair<std::string, std::string>> refs = {},
                        bool existing = true) {
  domain::PlanTable p = domain::NewPlanTable(std::move(name));
  if (existing) {
    domain::DbTable t;
    t.Name = p.Name;
    for (auto& [schema, to] : refs) {
      domain::ForeignKey fk;
      fk.Name = p.Name + "_" + to;
      fk.ReferencedSchema = schema;
      fk.ReferencedTable = to;
      t.ForeignKeys.push_back(fk);
    }
    p.Target = t;
  }
  return p;
}

TEST(DependencyOrder, ReferencedTablesFirst) {
  domain::PlanConfig data;
  data.Kind = "data";
  domain::PlanConfig structure;
  structure.Kind = "structure";
  struct Case {
    const char* name;
    std::vector<domain::PlanTable> tables;
    const domain::PlanConfig* cfg;
    strings want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"parent first", {table("customers"), table("orders", {{"", "customers"}})}, &data, {"customers", "orders"}, ""},
      {"against name order", {table("a_child", {{"s", "z_parent"}}), table("z_parent")}, &data,
       {"z_parent", "a_child"}, ""},
      {"self reference", {table("a", {{"", "a"}}), table("b")}, &data, {"a", "b"}, ""},
      {"other schema ignored", {table("a", {{"elsewhere", "b"}}), table("b")}, &data, {"a", "b"}, ""},
      {"outside the selection", {table("a", {{"", "missing"}})}, &data, {"a"}, ""},
      {"absent target never held", {table("a", {}, false), table("b")}, &data, {"a", "b"}, ""},
      {"cycle", {table("a", {{"", "b"}}), table("b", {{"", "a"}})}, &data, {}, "目标表存在循环外键关系，请分批处理。"},
      {"structure keeps order", {table("a", {{"", "b"}}), table("b", {{"", "a"}})}, &structure, {"a", "b"}, ""},
  };
  // The target schema is "s". In the second case a_child refers to s.z_parent, so z_parent moves
  // ahead of it although it sorts later; a reference to "elsewhere" moves nothing. An empty schema
  // name counts as the target's own.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dependencyOrder(c.tables, "s", *c.cfg);
    // A case with an error text must be refused with exactly that message. The same two-table
    // cycle passes for a structure plan, which keeps the order it was given.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    strings names;
    for (const auto& t : *got) names.push_back(t.Name);
    EXPECT_EQ(names, c.want);
  }
}

TEST(AddSuccess, CountsChangesAndClearedRows) {
  domain::SyncRecord record;
  domain::PlanTable plain = table("a");
  // Two inserts and one update, so the counts below can't be right if the statuses are mixed up or
  // all changes are simply added together.
  for (const char* s : {"insert", "insert", "update"}) {
    domain::DataChange c;
    c.Status = s;
    domain::Fill(plain.Data).push_back(c);
  }
  domain::TableResult first;
  first.Table = "a";
  // The call fills in the table's result and adds the same counts to the record, so the record
  // carries running totals over successive calls.
  addSuccess(record, first, 42, plain);
  EXPECT_EQ(first.Status, "applied");
  EXPECT_EQ(first.Message, "已应用并读回核验");
  EXPECT_EQ(first.Inserts, 2);
  EXPECT_EQ(first.Updates, 1);
  EXPECT_EQ(first.RowsCleared, std::optional<int64_t>(42));

  // Preserved fields change the message, and together with the unmatched source rows they are
  // copied into the table's result.
  domain::PlanTable kept = table("b");
  kept.PreservedFields = {"local"};
  kept.UnmatchedSourceRows = 3;
  domain::TableResult second;
  addSuccess(record, second, std::nullopt, kept);
  EXPECT_EQ(second.Message, "已更新目标库已有记录，保留指定字段并读回核验");
  EXPECT_EQ(second.PreservedFields, strings{"local"});
  EXPECT_EQ(second.UnmatchedSourceRows, 3);
  EXPECT_FALSE(second.RowsCleared);

  // The second table has no changes and cleared nothing, so the totals stay at 2 inserts, 1 update
  // and 42 cleared rows while Applied goes up to 2. A missing count must not reset the 42.
  EXPECT_EQ(record.Applied, 2);
  EXPECT_EQ(record.RowsInserted, 2);
  EXPECT_EQ(record.RowsUpdated, 1);
  EXPECT_EQ(record.RowsCleared, std::optional<int64_t>(42));
  // Without a truncate the record has no rowsCleared member at all.
  domain::SyncRecord none;
  domain::TableResult r;
  addSuccess(none, r, std::nullopt, plain);
  EXPECT_EQ(domain::EncodeJSON(none).find("rowsCleared"), std::string::npos);
}

StoredTask task(const std::string& id, const std::string& status, const std::string& key) {
  StoredTask t;
  t.ID = id;
  t.Kind = "apply_plan";
  t.Status = status;
  t.Owner = "local";
  t.TargetKey = key;
  return t;
}

TEST(ReserveTarget, OneActiveApplyPerTarget) {
  TempDir tmp;
  auto repo = Repository::open(tmp.path + "/data");
  ASSERT_TRUE(repo) << repo.error().message();
  Repository& store = **repo;
  const std::string key = "KingbaseES/127.0.0.1:5432/db";
  struct Case {
    std::string other;
    bool refused;
  };
  // A target is held by an apply that waits, runs, is being stopped or awaits verification. The
  // four finished statuses free it.
  for (const Case& c : std::vector<Case>{{"running", true},
                                         {"queued", true},
                                         {"stop_requested", true},
                                         {"verification_required", true},
                                         {"succeeded", false},
                                         {"failed", false},
                                         {"partially_applied", false},
                                         {"cancelled", false}}) {
    SCOPED_TRACE(c.other);
    {
      std::lock_guard lock(store.mu);
      store.state.Tasks.clear();
      store.state.Tasks["other"] = task("other", c.other, key);
      // Running on the same server but in another database, so its key differs and it must not
      // block the reservation.
      store.state.Tasks["elsewhere"] = task("elsewhere", "running", "KingbaseES/127.0.0.1:5432/other");
      store.state.Tasks["me"] = task("me", "running", "");
    }
    // Called after the block above has released the store's mutex. The task's own entry is running
    // too, but it has no key yet and so does not get in its own way.
    auto got = reserveTarget(store, "me", key);
    EXPECT_EQ(!got, c.refused);
    if (!got) {
      EXPECT_EQ(got.error().message(), "该目标库有任务正在执行或待核验。");
    }
    std::lock_guard lock(store.mu);
    // A refused reservation leaves the key empty. If it were set anyway, this task would itself
    // count as holding the target.
    EXPECT_EQ(store.state.Tasks["me"].TargetKey, c.refused ? "" : key);
  }
}

TEST(SaveHistory, NewestFirstAndReplacedById) {
  TempDir tmp;
  auto repo = Repository::open(tmp.path + "/data");
  ASSERT_TRUE(repo) << repo.error().message();
  Repository& store = **repo;
  auto record = [](std::string id, std::string status) {
    domain::SyncRecord r;
    r.ID = std::move(id);
    r.Status = std::move(status);
    r.Results.emplace();
    return r;
  };
  ASSERT_TRUE(saveHistory(store, kLocalOwner, record("a", "success")));
  ASSERT_TRUE(saveHistory(store, kLocalOwner, record("b", "failed")));
  // Saving "a" again replaces its entry and moves it to the front: a, then b a, then a b, with the
  // new status "partial" and two entries in all.
  ASSERT_TRUE(saveHistory(store, kLocalOwner, record("a", "partial")));
  strings order;
  {
    std::lock_guard lock(store.mu);
    for (const auto& r : store.state.History) order.push_back(r.ID + ":" + r.Status);
  }
  EXPECT_EQ(order, (strings{"a:partial", "b:failed"}));
  EXPECT_NE(zarn::testing::ReadFile(tmp.path + "/data/workspace.json").find("\"partial\""), std::string::npos);

  // A save that fails leaves the history as it was.
  ASSERT_EQ(::chmod((tmp.path + "/data").c_str(), 0500), 0);
  auto failed = saveHistory(store, kLocalOwner, record("c", "success"));
  ::chmod((tmp.path + "/data").c_str(), 0700);
  // Root is not held back by the permission bits, so for root the save may succeed and the check
  // is left out.
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "保存同步回执失败。");
    std::lock_guard lock(store.mu);
    // The entry for "c" must be gone from memory as well, or the history would show a sync that
    // the file does not have.
    EXPECT_EQ(store.state.History.size(), 2u);
  }
}

}  // namespace
}  // namespace zarn::workbench
