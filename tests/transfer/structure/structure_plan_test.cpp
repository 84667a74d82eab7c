/*
 * Pins the actions, SQL text and issue messages that planStructure writes into a plan table when
 * it compares a desired table with its target. Table cases go through planned, which builds a plan
 * with planFor and runs the planner on it; labels and issues then read the outcome. Lists are
 * compared whole, so the order of actions is checked along with their content. Other cases call
 * resizeColumn, columnsEqual and the small helpers directly, without a plan.
 */
#include "transfer/structure/structure_plan.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "transfer/engine_text.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/structure/structure_fixtures.h"

namespace zarn::transfer {
namespace {

using namespace fixtures;
using domain::Column;
using domain::DbTable;
using domain::PlanConfig;
using domain::PlanTable;
using strings = std::vector<std::string>;

constexpr Engine OB = Engine::OceanBase;
constexpr Engine KB = Engine::KingbaseES;
constexpr Engine OG = Engine::openGauss;

// The plan is built anew on each call, so the planner finds no actions or issues from an earlier
// run. The desired table comes first here and the target second, the reverse of resizeColumn.
PlanTable planned(const DbTable& desired, std::optional<DbTable> target, const PlanConfig& cfg) {
  PlanTable p = planFor(desired, std::move(target));
  planStructure(p, cfg);
  return p;
}

// Labels keep the order of the plan, so comparing the result also checks the sequence in which the
// actions would run.
strings labels(const PlanTable& p) {
  strings out;
  for (const auto& a : domain::Items(p.Structure)) out.push_back(a.Label);
  return out;
}

// Hands back a reference. When p is a temporary, as in ForeignKeys, the result has to be used
// within the same full expression.
const strings& issues(const PlanTable& p) { return domain::Items(p.StructureIssues); }

// No column here has PrimaryKey set; the key comes from the index marked Primary. It ends up as
// one PRIMARY KEY clause over a and b inside CREATE TABLE, so that index yields no action of its
// own, while by_note becomes the second action.
TEST(PlanStructure, NewTableWithCompositeKeyAndIndex) {
  DbTable t = table("orders", {col("a", "INTEGER", false), col("b", "VARCHAR(20)", false), col("note", "TEXT")},
                    {index("pk", {"a", "b"}), index("by_note", {"note"})});
  (*t.Indexes)[0].Primary = true;
  PlanTable p = planned(t, std::nullopt, config(KB));
  EXPECT_EQ(issues(p), strings{});
  // Asserted rather than expected, because the lines below index into the plan and need both
  // actions to be there.
  ASSERT_EQ(labels(p), (strings{"新增表", "新增索引 by_note"}));
  EXPECT_EQ((*p.Structure)[0].SQL,
            "CREATE TABLE \"s\".\"orders\" (\n  \"a\" INTEGER NOT NULL,\n  \"b\" VARCHAR(20) NOT NULL,\n"
            "  \"note\" TEXT,\n  PRIMARY KEY (\"a\", \"b\")\n);");
  EXPECT_EQ((*p.Structure)[1].SQL, "CREATE INDEX \"by_note\" ON \"s\".\"orders\" (\"note\");");
  EXPECT_EQ((*p.Structure)[1].Index, "by_note");
  // note is created by the CREATE TABLE action itself, so the index has no separately added column
  // to wait for.
  EXPECT_TRUE((*p.Structure)[1].RequiresColumns.empty());
  EXPECT_EQ((*p.Structure)[0].Change, "");

  // Without key columns there is no key clause; OceanBase quotes with backquotes.
  PlanTable plain = planned(table("t", {col("x", "INT")}), std::nullopt, config(OB));
  // The type is normalised on the way: INT in the fixture is written as INTEGER.
  EXPECT_EQ((*plain.Structure)[0].SQL, "CREATE TABLE `s`.`t` (\n  `x` INTEGER\n);");
}

// The target lacks extra, must and both indexes, and still has old. Resizing comes first, then the
// added column, then the index that reads it. must is NOT NULL and missing from the target, so it
// becomes a field issue instead of an add, and the missing unique index becomes a structure issue.
// While that issue stands, old is not dropped.
TEST(PlanStructure, ExistingTableActionsInTheirOrder) {
  DbTable desired = table("t", {key("id", "INTEGER"), col("name", "VARCHAR(40)"), col("extra", "TEXT"),
                                col("must", "INTEGER", false)},
                          {index("by_extra", {"extra", "name"}), index("uniq", {"name"}, true)});
  DbTable target = table("t", {key("id", "INTEGER"), col("name", "VARCHAR(20)"), col("old", "TEXT")});
  PlanTable p = planned(desired, target, config(OG));
  EXPECT_EQ(labels(p), (strings{"扩大字段容量 name", "新增字段 extra", "新增索引 by_extra"}));
  EXPECT_EQ(issues(p), strings{"索引 uniq 的差异需要手工处理"});
  EXPECT_EQ(p.StructureFieldIssues, (domain::TextMap<std::string>{{"must", "字段 must 的定义需要手工调整"}}));
  const auto& s = *p.Structure;
  EXPECT_EQ(s[0].SQL, "ALTER TABLE \"s\".\"t\" ALTER COLUMN \"name\" TYPE VARCHAR(40);");
  EXPECT_EQ(s[1].SQL, "ALTER TABLE \"s\".\"t\" ADD COLUMN \"extra\" TEXT;");
  EXPECT_EQ(s[1].Change, "add");
  EXPECT_EQ(s[2].RequiresColumns, strings{"extra"});  // name exists already

  // Without the structure issue the drop of "old" comes last.
  (*desired.Indexes).pop_back();
  // must is still missing from the target, so this also shows that a field issue alone does not
  // hold back the drop.
  PlanTable clean = planned(desired, target, config(OG));
  EXPECT_EQ(labels(clean), (strings{"扩大字段容量 name", "新增字段 extra", "新增索引 by_extra", "删除字段 old"}));
  EXPECT_EQ(clean.Structure->back().SQL, "ALTER TABLE \"s\".\"t\" DROP COLUMN \"old\";");
}

// Covers outcomes decided for the object as a whole. Views are compared by definition, and a
// target of another kind under the same name blocks the table. Key columns are compared in
// sequence, so a key on (a, b) against one on (b, a) is an issue although both hold the same
// columns.
TEST(PlanStructure, TableLevelIssues) {
  DbTable view;
  view.Name = "v";
  view.Kind = "view";
  view.Definition = "SELECT 1";
  DbTable otherView = view;
  otherView.Definition = "SELECT 2";
  DbTable t = table("t", {key("a", "INTEGER"), key("b", "INTEGER")});
  DbTable swapped = table("t", {key("b", "INTEGER"), key("a", "INTEGER")});
  DbTable viewNamedT = view;
  viewNamedT.Name = "t";
  DbTable empty = table("e", {});

  struct Case {
    std::string name;
    DbTable desired;
    std::optional<DbTable> target;
    strings want;
  } cases[] = {
      {"missing view", view, std::nullopt, {"视图定义存在差异，需要手工处理"}},
      {"changed view", view, otherView, {"视图定义存在差异，需要手工处理"}},
      {"same view", view, view, {}},
      {"view in the way", t, viewNamedT, {"目标已有不同类型的同名对象"}},
      {"no columns", empty, std::nullopt, {"包中缺少表字段"}},
      {"key order", t, swapped, {"目标复合主键顺序或字段定义需要手工调整"}},
  };
  for (const auto& c : cases) {
    PlanTable p = planned(c.desired, c.target, config(KB));
    EXPECT_EQ(issues(p), c.want) << c.name;
    // For the key order case the test checks the issue alone and leaves the actions open.
    if (c.name != "key order") {
      EXPECT_EQ(labels(p), strings{}) << c.name;
    }
  }
}

// An empty text default is held as two quote characters. With openGauss in ora mode empty text
// turns into NULL, so the default would change its meaning and an issue is raised; in PG mode it
// stays as it is. The blanks around ora check that the mode is trimmed.
TEST(PlanStructure, NewColumnIssues) {
  Column autoInc = col("n", "INT");
  autoInc.Identity = "auto_increment";
  Column emptyDefault = col("e", "VARCHAR(10)");
  emptyDefault.DefaultValue = "''";

  struct Case {
    std::string name;
    Column column;
    Engine engine;
    std::string mode;
    strings want;
  } cases[] = {
      {"auto_increment without key", autoInc, OB, "", {"字段 n 的自增定义需要主键前缀，请手工核对"}},
      {"empty default in ora", emptyDefault, OG, " ora ", {"目标兼容模式会将字段 e 的空字符串默认值写成 NULL"}},
      {"empty default in PG", emptyDefault, OG, "PG", {}},
  };
  for (const auto& c : cases) {
    // id is a plain column and not a key, which is what makes the auto_increment case an issue.
    PlanTable p = planned(table("t", {col("id", "INT"), c.column}), std::nullopt, config(c.engine, c.mode));
    EXPECT_EQ(issues(p), c.want) << c.name;
  }
}

// A DECIMAL counts as grown only if neither side of the point shrinks. DECIMAL(10,2) has 8 digits
// before the point; (12,3) has 9 and passes, while (11,4) has 7 and (10,4) has 6, so both go to
// the field issue despite the larger scale. VARCHAR is resized both ways on KingbaseES and
// openGauss but not on OceanBase. INTEGER to BIGINT changes the type, not a capacity, and is left
// to manual work.
TEST(PlanStructure, CapacityChanges) {
  struct Case {
    Engine engine;
    std::string current, desired;
    std::string label;  // empty: the field issue
    // Set for the narrowing cases, which can fail on existing values; growing is not optional.
    bool optional = false;
    // The new length when a VARCHAR narrows, 20 for VARCHAR(40) to VARCHAR(20), and 0 for the
    // growing cases.
    int64_t limit = 0;
  } cases[] = {
      {KB, "VARCHAR(20)", "VARCHAR(40)", "扩大字段容量 c"},
      {OG, "VARCHAR(20)", "VARCHAR(40)", "扩大字段容量 c"},
      {KB, "VARCHAR(40)", "VARCHAR(20)", "缩小字段容量 c", true, 20},
      {OG, "VARCHAR(40)", "VARCHAR(20)", "缩小字段容量 c", true, 20},
      {OB, "VARCHAR(20)", "VARCHAR(40)", ""},
      {OB, "VARCHAR(40)", "VARCHAR(20)", ""},
      {KB, "DECIMAL(10,2)", "DECIMAL(12,3)", "扩大字段容量 c"},
      {OB, "DECIMAL(10,2)", "DECIMAL(12,3)", "扩大字段容量 c"},
      {KB, "DECIMAL(10,2)", "DECIMAL(11,4)", ""},
      {KB, "DECIMAL(10,2)", "DECIMAL(10,4)", ""},
      {KB, "TIMESTAMP(3)", "TIMESTAMP(6)", "扩大字段容量 c"},
      {OB, "DATETIME(3)", "DATETIME(6)", "扩大字段容量 c"},
      {KB, "TIMESTAMP(6)", "TIMESTAMP(3)", ""},
      {KB, "INTEGER", "BIGINT", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.current + " -> " + c.desired + " on " + std::string(domain::engineName(c.engine));
    PlanTable p = planned(table("t", {col("id", "INT"), col("c", c.desired)}),
                          table("t", {col("id", "INT"), col("c", c.current)}), config(c.engine));
    // A column that cannot be resized is reported under its own name, so the list of table issues
    // stays empty in both outcomes.
    EXPECT_EQ(issues(p), strings{}) << what;
    if (c.label.empty()) {
      EXPECT_EQ(labels(p), strings{}) << what;
      // at throws when c has no entry, so a lost field issue fails the test too. The message names
      // the target's type first and the desired one second.
      EXPECT_EQ(p.StructureFieldIssues.at("c"),
                "字段 c 的定义需要手工调整：目标 " + c.current + "，预期 " + c.desired)
          << what;
      continue;
    }
    ASSERT_EQ(labels(p), strings{c.label}) << what;
    const auto& a = p.Structure->front();
    EXPECT_EQ(a.Change, "modify") << what;
    EXPECT_EQ(a.Column, "c") << what;
    EXPECT_EQ(a.Optional, c.optional) << what;
    EXPECT_EQ(a.CharacterLimit, c.limit) << what;
  }

  // OceanBase restates the whole definition.
  auto ob = resizeColumn("t", col("c", "DECIMAL(10,2)"), col("c", "DECIMAL(12,3)"), config(OB));
  ASSERT_TRUE(ob);
  EXPECT_EQ(ob->SQL, "ALTER TABLE `s`.`t` MODIFY COLUMN `c` DECIMAL(12,3);");

  // A key or generated column on the target is never resized.
  Column generated = col("c", "VARCHAR(20)");
  generated.Generated = true;
  EXPECT_FALSE(resizeColumn("t", key("c", "VARCHAR(20)"), key("c", "VARCHAR(40)"), config(KB)));
  EXPECT_FALSE(resizeColumn("t", generated, col("c", "VARCHAR(40)"), config(KB)));
}

// In openGauss's A and ora modes the length of a VARCHAR counts bytes, in PG mode characters. Ten
// characters of three bytes each need 30 bytes and do not fit VARCHAR(20) in A mode, though they
// do in PG mode. ByteLimit carries that difference along with the action.
TEST(PlanStructure, NarrowingByteLimit) {
  struct Case {
    std::string mode, desired;
    bool bytes;
  } cases[] = {{"A", "VARCHAR(20)", true}, {" ora ", "VARCHAR(20)", true}, {"PG", "VARCHAR(20)", false}};
  for (const auto& c : cases) {
    auto a = resizeColumn("t", col("c", "VARCHAR(40)"), col("c", c.desired), config(OG, c.mode));
    ASSERT_TRUE(a) << c.mode;
    EXPECT_EQ(a->ByteLimit, c.bytes) << c.mode;
  }
}

// A foreign key of the desired table is reported for manual work unless the target already has the
// same one. The last case differs just in the referenced column, code instead of id, and that is
// enough to raise the issue again.
TEST(PlanStructure, ForeignKeys) {
  domain::ForeignKey fk;
  fk.Name = "fk";
  fk.Columns = strings{"p"};
  fk.ReferencedSchema = "s";
  fk.ReferencedTable = "parent";
  fk.ReferencedColumns = strings{"id"};
  DbTable t = table("t", {col("p", "INT")});
  t.ForeignKeys = {fk};
  EXPECT_EQ(issues(planned(t, std::nullopt, config(KB))), strings{"来源表含有需要手工处理的外键依赖"});
  EXPECT_EQ(issues(planned(t, t, config(KB))), strings{});
  DbTable other = t;
  other.ForeignKeys[0].ReferencedColumns = strings{"code"};
  EXPECT_EQ(issues(planned(t, other, config(KB))), strings{"来源表含有需要手工处理的外键依赖"});
}

// Indexes are paired by name, then their columns are compared in sequence, so (a, b) and (b, a)
// differ. The planner reports this and does not rebuild the index. Comparing the table with itself
// shows that the order alone caused the issue.
TEST(PlanStructure, SameNamedIndexInAnotherOrder) {
  DbTable desired = table("t", {col("a", "INT"), col("b", "INT")}, {index("ab", {"a", "b"})});
  DbTable target = table("t", {col("a", "INT"), col("b", "INT")}, {index("ab", {"b", "a"})});
  EXPECT_EQ(issues(planned(desired, target, config(KB))), strings{"索引 ab 的差异需要手工处理"});
  EXPECT_EQ(issues(planned(desired, desired, config(KB))), strings{});
}

TEST(PlanStructure, ManualFieldStopsTheTable) {
  // A missing NOT NULL column is a field issue; then a manual-field column the
  // target cannot take empties the actions.
  DbTable desired = table("t", {col("a", "INT"), col("b", "TEXT"), col("must", "INT", false), col("r", "refcursor")});
  DbTable target = table("t", {col("a", "INT")});
  PlanTable p = planned(desired, target, config(KB, "", KB));
  EXPECT_EQ(labels(p), strings{});
  ASSERT_FALSE(issues(p).empty());
  // The issue for r is the last one added. Just its start is compared, since the explanation
  // follows the field name and type.
  EXPECT_TRUE(issues(p).back().starts_with("字段 r（refcursor）")) << issues(p).back();
  // Emptying the actions leaves the field issues in place, so must is still reported.
  EXPECT_EQ(p.StructureFieldIssues.count("must"), 1u);
}

// Columns are compared by meaning where it can be worked out: int4 and INTEGER are one type, and
// DEFAULT NULL on a nullable column equals having no default. On a NOT NULL column those two
// differ. A default such as nextval('x') is compared as trimmed text instead.
TEST(PlanStructure, ColumnsEqual) {
  Column nullDefault = col("c", "INT");
  nullDefault.DefaultValue = "NULL";
  Column notNullNullDefault = nullDefault;
  notNullNullDefault.Nullable = false;
  Column refused = col("c", "INT");
  refused.DefaultValue = " nextval('x') ";
  Column refusedSame = refused;
  refusedSame.DefaultValue = "nextval('x')";
  Column protectedColumn = col("c", "INT");
  protectedColumn.PGProtectedStorage = "bare";

  struct Case {
    std::string name;
    Column a, b;
    Engine engine;
    bool want;
  } cases[] = {
      {"same spelling", col("c", "int4"), col("c", "INTEGER"), KB, true},
      {"other type", col("c", "INTEGER"), col("c", "BIGINT"), KB, false},
      {"nullability", col("c", "INT"), col("c", "INT", false), OB, false},
      {"NULL default and none, nullable", nullDefault, col("c", "INT"), OB, true},
      {"NULL default and none, not nullable", notNullNullDefault, col("c", "INT", false), OB, false},
      {"refused defaults equal after trimming", refused, refusedSame, KB, true},
      {"refused default and none", refused, col("c", "INT"), KB, false},
      {"protected storage", protectedColumn, col("c", "INT"), KB, false},
  };
  for (const auto& c : cases) EXPECT_EQ(columnsEqual(c.a, c.b, config(c.engine)), c.want) << c.name;

  // The type text stays ENUM('a','b') throughout. The results change through OceanChoices alone,
  // so member order and the presence of that record both count.
  Column e1 = col("c", "ENUM('a','b')");
  e1.OceanChoices = domain::OceanChoiceType{strings{"a", "b"}, "utf8mb4", "utf8mb4_bin"};
  Column e2 = e1;
  EXPECT_TRUE(columnsEqual(e1, e2, config(OB)));
  e2.OceanChoices->Members = strings{"b", "a"};
  EXPECT_FALSE(columnsEqual(e1, e2, config(OB)));
  // Starts again from e1, so that the absent record is the single difference left.
  e2 = e1;
  e2.OceanChoices.reset();
  EXPECT_FALSE(columnsEqual(e1, e2, config(OB)));
}

// Engine names must match exactly, including case and blanks, while the mode is trimmed and
// compared without regard to case. An Oracle mode counts for openGauss here but not for
// KingbaseES.
TEST(PlanStructure, SmallHelpers) {
  for (auto name : {"OceanBase", "KingbaseES", "openGauss"}) EXPECT_TRUE(supportedEngine(name)) << name;
  for (auto name : {"oceanbase", "", "openGauss "}) EXPECT_FALSE(supportedEngine(name)) << name;
  EXPECT_TRUE(emptyTextBecomesNull(config(OG, " Oracle ")));
  EXPECT_FALSE(emptyTextBecomesNull(config(KB, "ORACLE")));
  const domain::Row row{{"b", domain::WireValue::Null()}, {"a", domain::WireValue::Null()}, {"B", domain::WireValue::Null()}};
  // Keys sort by byte value, so the capital B (66) comes before a (97) and b (98).
  EXPECT_EQ(sortedKeys(row), (strings{"B", "a", "b"}));

  PlanTable p = domain::NewPlanTable("t");
  // Issues are kept by column name, so the second call replaces the first message instead of
  // adding to it.
  addStructureFieldIssue(p, "c", "first");
  addStructureFieldIssue(p, "c", "second");
  EXPECT_EQ(p.StructureFieldIssues, (domain::TextMap<std::string>{{"c", "second"}}));
}

}  // namespace
}  // namespace zarn::transfer
