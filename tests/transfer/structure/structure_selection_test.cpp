/*
 * Checks which planned actions SelectedStructureActions lets through for the columns picked in the
 * settings, and when it refuses. A test first gets a reviewed plan from planStructure, then enters
 * its picks in StructureColumns under the table name. The selection plans again and compares the
 * result with the saved plan, so apart from the picks the settings must be those the plan was made
 * with. The chosen actions can then go to selectedStructureMetadata, which works out the table
 * expected afterwards.
 */
#include "transfer/structure/structure_selection.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "transfer/structure/structure_fixtures.h"
#include "transfer/structure/structure_plan.h"

namespace zarn::transfer {
namespace {

using namespace fixtures;
using domain::PlanConfig;
using domain::PlanTable;
using strings = std::vector<std::string>;

constexpr Engine OB = Engine::OceanBase;
constexpr Engine KB = Engine::KingbaseES;

// An existing table with an add (a2), a narrow (n), a drop (gone) and an index
// that needs the added column.
PlanTable reviewed(const PlanConfig& cfg) {
  // by_a2 needs the added column and so follows the pick of a2. by_n reads a column that both
  // sides already have, so it does not depend on a pick.
  domain::DbTable desired = table("t", {key("id", "INT"), col("n", "VARCHAR(10)"), col("a2", "TEXT")},
                                  {index("by_a2", {"a2"}), index("by_n", {"n"})});
  domain::DbTable target = table("t", {key("id", "INT"), col("n", "VARCHAR(20)"), col("gone", "TEXT")});
  PlanTable p = planFor(desired, target);
  planStructure(p, cfg);
  return p;
}

strings labelsOf(const std::vector<domain::StructureAction>& actions) {
  strings out;
  for (const auto& a : actions) out.push_back(a.Label);
  return out;
}

// Without an entry for the table the optional actions, here the narrowing and the drop, are left
// out. An empty list is a real choice of no columns and also removes the add of a2, and with it
// by_a2. The result keeps the plan's order and not that of the picks: gone, n, a2 still yields n
// first and gone last.
TEST(StructureSelection, Picks) {
  const PlanConfig base = config(KB, "", KB);
  const PlanTable p = reviewed(base);
  ASSERT_EQ(labelsOf(*p.Structure),
            (strings{"缩小字段容量 n", "新增字段 a2", "新增索引 by_a2", "新增索引 by_n", "删除字段 gone"}));

  struct Case {
    std::string name;
    std::optional<strings> picks;
    strings want;
  } cases[] = {
      {"defaults", std::nullopt, {"新增字段 a2", "新增索引 by_a2", "新增索引 by_n"}},
      {"only the drop", strings{"gone"}, {"新增索引 by_n", "删除字段 gone"}},
      {"nothing", strings{}, {"新增索引 by_n"}},
      {"everything", strings{"gone", "n", "a2"},
       {"缩小字段容量 n", "新增字段 a2", "新增索引 by_a2", "新增索引 by_n", "删除字段 gone"}},
  };
  for (const auto& c : cases) {
    PlanConfig cfg = base;
    // The entry is created only for cases with picks, because a missing entry and an empty list
    // give different results.
    if (c.picks) cfg.StructureColumns["t"] = *c.picks;
    auto got = SelectedStructureActions(p, cfg);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(labelsOf(*got), c.want) << c.name;
  }
}

// A pick that cannot be matched is refused and not skipped: one repeated, one without a change
// such as id, or one whose action differs between the saved plan and the new run. The remaining
// cases refuse the plan or the settings as a whole, before any pick matters.
TEST(StructureSelection, Refusals) {
  const PlanConfig base = config(KB, "", KB);
  const PlanTable p = reviewed(base);
  const std::string notReviewed = "的变更不在已核对的计划中，请重新比对";

  // One extra blank in the first action's SQL is enough for a refusal, so the statements are
  // compared as exact text.
  PlanTable otherSQL = p;
  (*otherSQL.Structure)[0].SQL += " ";
  PlanTable missingAction = p;
  // Position 1 is the add of a2, in the order that Picks asserts. If the planner's order changes,
  // this index must follow.
  missingAction.Structure->erase(missingAction.Structure->begin() + 1);
  PlanTable withIssue = p;
  withIssue.StructureIssues->push_back("来源表含有需要手工处理的外键依赖");
  PlanTable renamed = p;
  renamed.Name = "u";
  PlanTable preserved = p;
  preserved.PreservedFields = {"x"};
  // With no target, a2 is created as part of CREATE TABLE, so there is no column action that a
  // pick could name.
  PlanTable newTable = planFor(p.Desired, std::nullopt);
  planStructure(newTable, base);

  struct Case {
    std::string name;
    PlanTable plan;
    std::optional<strings> picks;
    std::string want;
    // Alters the settings for a single case. Left empty, the function tests false and is not
    // called.
    std::function<void(PlanConfig&)> adjust = {};
  } cases[] = {
      {"SQL differs", otherSQL, strings{"n"}, "字段 n " + notReviewed},
      {"not in the saved plan", missingAction, strings{"a2"}, "字段 a2 " + notReviewed},
      {"not in the new run", p, strings{"id"}, "字段 id " + notReviewed},
      {"picked twice", p, strings{"n", "n"}, "字段 n " + notReviewed},
      {"new table with a pick", newTable, strings{"a2"}, "字段 a2 " + notReviewed},
      {"saved issue", withIssue, std::nullopt, "结构计划包含需要手工处理的变更"},
      {"data kind", p, std::nullopt, "结构计划包含需要手工处理的变更", [](PlanConfig& c) { c.Kind = "data"; }},
      {"name differs from source", renamed, std::nullopt, "同步对象或目标范围无效"},
      {"blank schema", p, std::nullopt, "同步对象或目标范围无效", [](PlanConfig& c) { c.TargetSchema = " "; }},
      {"unknown engine", p, std::nullopt, "同步对象或目标范围无效", [](PlanConfig& c) { c.TargetEngine = "kingbasees"; }},
      {"preserved fields", preserved, std::nullopt, "保留目标本地字段仅适用于数据同步"},
      {"preserve setting", p, std::nullopt, "保留目标本地字段仅适用于数据同步",
       [](PlanConfig& c) { c.PreserveLocalFields["t"] = true; }},
  };
  for (const auto& c : cases) {
    PlanConfig cfg = base;
    if (c.picks) cfg.StructureColumns["t"] = *c.picks;
    if (c.adjust) c.adjust(cfg);
    auto got = SelectedStructureActions(c.plan, cfg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }

  // Without picks a new table is created whole.
  auto whole = SelectedStructureActions(newTable, base);
  ASSERT_TRUE(whole);
  EXPECT_EQ(labelsOf(*whole), labelsOf(*newTable.Structure));
}

// planStructure is not run on this plan, so the message about x comes from the selection's own
// check of the source fields and not from a saved issue.
TEST(StructureSelection, ManualFieldsBetweenEngines) {
  PlanConfig cfg = config(OB, "", KB);
  domain::DbTable source = table("t", {col("id", "INT"), col("x", "tid")});
  PlanTable p = planFor(source, std::nullopt);
  auto got = SelectedStructureActions(p, cfg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("来源字段 x（tid）")) << got.error().message();
}

// Of the columns missing from the desired table, just free can be dropped on KingbaseES. indexed
// belongs to an index, g is generated and d has a default that calls nextval, so they share one
// message; the column named with a blank gets another. For OceanBase no drop is planned, so even
// free is left to manual deletion.
TEST(StructureSelection, Drops) {
  domain::Column generated = col("g", "INT");
  generated.Generated = true;
  domain::Column badDefault = col("d", "INT");
  badDefault.DefaultValue = "nextval('x'::regclass)";
  domain::DbTable target = table("t", {col("id", "INT"), col("free", "INT"), col("indexed", "INT"), generated,
                                       badDefault, col(" ", "INT")},
                                 {index("i", {"indexed"})});
  domain::DbTable desired = table("t", {col("id", "INT")});
  const std::string manual = "字段有索引、约束或生成定义，需要先在目标库核对";

  PlanTable p = planFor(desired, target);
  planStructure(p, config(KB));
  EXPECT_EQ(labelsOf(*p.Structure), strings{"删除字段 free"});
  const auto& drop = p.Structure->front();
  EXPECT_EQ(drop.Change, "drop");
  EXPECT_TRUE(drop.Optional);
  EXPECT_EQ(p.StructureFieldIssues, (domain::TextMap<std::string>{
                                        {" ", "此字段只能在目标库手工删除"},
                                        {"d", manual},
                                        {"g", manual},
                                        {"indexed", manual},
                                    }));

  PlanTable ocean = planFor(desired, target);
  planStructure(ocean, config(OB));
  EXPECT_EQ(labelsOf(*ocean.Structure), strings{});
  EXPECT_EQ(ocean.StructureFieldIssues.at("free"), "此字段只能在目标库手工删除");
}

TEST(StructureSelection, Metadata) {
  const PlanConfig base = config(KB, "", KB);
  const PlanTable p = reviewed(base);
  PlanConfig cfg = base;
  cfg.StructureColumns["t"] = {"n", "gone"};
  auto actions = SelectedStructureActions(p, cfg);
  ASSERT_TRUE(actions);
  // Starting from id, n and gone, the picks narrow n and drop gone. gone is listed as absent
  // because its drop was chosen. Without a2 the index by_a2 is not selected either, which leaves
  // by_n.
  expectedStructure e = selectedStructureMetadata(*actions, p);
  strings names;
  for (const auto& c : *e.table.Columns) names.push_back(c.Name + " " + c.Type);
  // The narrowed column comes after the remaining target columns; the unpicked
  // new column must not exist.
  EXPECT_EQ(names, (strings{"id INT", "n VARCHAR(10)"}));
  EXPECT_EQ(e.absent, (std::set<std::string>{"a2", "gone"}));
  strings indexes;
  for (const auto& i : *e.table.Indexes) indexes.push_back(i.Name);
  EXPECT_EQ(indexes, strings{"by_n"});
  EXPECT_EQ(e.table.Name, "t");
}

}  // namespace
}  // namespace zarn::transfer
