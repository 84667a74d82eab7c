// Row change planning of one table: write modes, matching by key, changed
// columns only, uniqueness and order, kept local fields, the preview and the
// one refusal per table.

#include "transfer/data/plan_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "transfer/data/local_fields.h"
#include "transfer/structure/structure_fixtures.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::Column;
using domain::DataChange;
using domain::PlanConfig;
using domain::PlanTable;
using domain::Row;
using domain::WireValue;
using fixtures::col;
using fixtures::index;
using fixtures::key;
using strings = std::vector<std::string>;

// Exercises planData and validatePreservedChanges on one small in-memory table, without a server.
// A fixture holds a plan and its config that are valid from the start; a test alters one thing,
// calls run(), and then reads the changes, SQL text and flags that planData left in the plan. The
// refusal tests compare the whole message, so a case also shows which check answers first. The
// preserved-field tests start from keeping(), and the last one damages a finished plan to see that
// the recheck notices.
WireValue I(int64_t i) { return WireValue::Int(i); }
WireValue T(std::string_view s) { return WireValue::Text(s); }

// Table t (id key, code unique, v) on OceanBase on both sides.
struct fixture {
  // planData gets this plan by reference and writes its results here, so use a new fixture for
  // each run whose outcome should not depend on an earlier one.
  PlanTable plan = domain::NewPlanTable("t");
  PlanConfig cfg;
  // Passed to planData as separate arguments beside cfg. A case that changes the engine sets
  // source and cfg.TargetEngine together, or the two sides would differ.
  std::string source = "OceanBase";
  std::string sourceMode = "MySQL";

  fixture() {
    const std::vector<Column> columns = {key("id", "INT"), col("code", "VARCHAR(10)"), col("v", "VARCHAR(20)")};
    // The cast assigns only the DbTable part of Source; what the plan's own source type adds, such
    // as IncludeData, is set separately below.
    static_cast<domain::DbTable&>(plan.Source) = fixtures::table("t", columns, {index("by_code", {"code"}, true)});
    plan.Source.IncludeData = true;
    // An empty list means the rows were read and there are none. A reset list means they were
    // never read, which the planner refuses for the source, and for the target in upsert and
    // insert mode.
    plan.Source.Rows.emplace();
    plan.Target = fixtures::table("t", columns, {index("by_code", {"code"}, true)});
    plan.Target->Rows.emplace();
    cfg.Kind = "data";
    cfg.SourceEngine = cfg.TargetEngine = "OceanBase";
    cfg.SourceMode = cfg.TargetMode = "MySQL";
    cfg.TargetSchema = "s";
  }
  // Replaces the whole map, so only table t has a mode. Without a call the map stays as the config
  // made it and the plan comes out as an upsert.
  void mode(std::string m) { cfg.WriteModes = domain::TextMap<std::string>{{"t", std::move(m)}}; }
  // Gives the refusal message, or an empty string for success, so that one comparison covers both
  // outcomes.
  std::string run() {
    auto s = planData(plan, source, sourceMode, cfg);
    return s ? "" : s.error().message();
  }
};

Row r(int64_t id, std::string_view code, std::string_view v) { return {{"id", I(id)}, {"code", T(code)}, {"v", T(v)}}; }

// Lists status and key in plan order, so comparing the result checks the order of execution as
// well as the set of changes.
strings keysOf(const PlanTable& p) {
  strings out;
  for (const auto& c : domain::Items(p.Data)) out.push_back(c.Status + " " + c.Key);
  return out;
}

TEST(PlanData, Refusals) {
  struct Case {
    const char* name;
    std::function<void(fixture&)> change;
    std::string want;
  };
  // Each change breaks one rule on top of a one-row source and an empty target. Where several
  // rules are close, the data keeps the others satisfied, so that the expected message can come
  // from one check only.
  const std::vector<Case> cases = {
      {"unknown write mode", [](fixture& f) { f.mode("merge"); }, "写入方式无效"},
      {"no target table", [](fixture& f) { f.plan.Target.reset(); }, "目标表尚不存在或同名对象不是表，请先同步表结构"},
      {"target is a view", [](fixture& f) { f.plan.Target->Kind = "view"; },
       "目标表尚不存在或同名对象不是表，请先同步表结构"},
      {"keeping fields without candidates", [](fixture& f) { f.cfg.PreserveLocalFields["t"] = true; },
       "保留目标本地字段需要同库且已验证的同名原生字段、匹配的主键和按主键更新"},
      {"truncate a table with a foreign key",
       [](fixture& f) {
         f.mode("truncate-insert");
         domain::ForeignKey fk;
         fk.Name = "fk";
         f.plan.Target->ForeignKeys = {fk};
       },
       "目标表涉及外键，需要先核对清空范围和依赖关系"},
      {"truncate a referenced table",
       [](fixture& f) {
         f.mode("truncate-insert");
         // The reference comes from the config here, not from the table: other tables pointing at
         // t block the truncate just as its own foreign keys do.
         f.cfg.ReferencedTargetTables = domain::TextMap<bool>{{"t", true}};
       },
       "目标表涉及外键，需要先核对清空范围和依赖关系"},
      {"target column needing manual handling",
       [](fixture& f) {
         f.source = f.cfg.TargetEngine = "KingbaseES";
         f.plan.Source.Columns->push_back(col("x", "TID"));
         f.plan.Target->Columns->push_back(col("x", "TID"));
       },
       "目标字段 x（TID）引用来源表中的物理行位置，需要按业务主键重新定位目标行"},
      {"the same before a truncate",
       [](fixture& f) {
         f.mode("truncate-insert");
         f.source = f.cfg.TargetEngine = "KingbaseES";
         // Only the target has the TID column. Emptying the table would still lose its values, and
         // the message therefore ends with the extra words that the target must not be cleared.
         f.plan.Target->Columns->push_back(col("x", "TID"));
       },
       "目标字段 x（TID）引用来源表中的物理行位置，需要按业务主键重新定位目标行，不能清空目标表"},
      {"target column of a composite type",
       [](fixture& f) {
         f.source = f.cfg.TargetEngine = "KingbaseES";
         Column c = col("x", "public.pair");
         // Marks the column's type as a composite one, whose definition still has to be compared
         // by hand.
         c.PGType = domain::PGTypeDependency{"public", "pair", "composite", false, {}, ""};
         f.plan.Target->Columns->push_back(c);
       },
       "目标字段 x 的自定义类型约束或组合定义仍需核对"},
      {"source column needing manual handling",
       [](fixture& f) {
         f.source = f.cfg.TargetEngine = "KingbaseES";
         // The target has no column x here, so the refusal has to come from the source side and
         // names a source field, unlike the case above where both tables have it.
         f.plan.Source.Columns->push_back(col("x", "TID"));
       },
       "来源字段 x（TID）引用来源表中的物理行位置，需要按业务主键重新定位目标行"},
      {"target rows not read", [](fixture& f) { f.plan.Target->Rows.reset(); }, "尚未读取目标数据，请重新比对"},
      {"target rows not read for an insert",
       [](fixture& f) {
         // A plain insert needs the target rows as well, because new keys and unique values are
         // checked against them. Only truncate-insert does without.
         f.mode("insert");
         f.plan.Target->Rows.reset();
       },
       "尚未读取目标数据，请重新比对"},
      {"source rows not read", [](fixture& f) { f.plan.Source.Rows.reset(); }, "尚未读取完整来源数据，请重新比对"},
      {"catalog reference across modes",
       [](fixture& f) {
         f.source = f.cfg.TargetEngine = "KingbaseES";
         // A REGTYPE value refers to a catalog entry, so the two sides must have the same known
         // compatibility mode; pg against oracle fails that.
         f.sourceMode = "pg";
         f.cfg.TargetMode = "oracle";
         f.plan.Source.Columns->push_back(col("ref", "REGTYPE"));
       },
       "字段 ref 的目录引用需要相同且已知的数据库兼容模式"},
      {"keys on other columns",
       [](fixture& f) {
         (*f.plan.Source.Columns)[0].PrimaryKey = false;
         (*f.plan.Source.Columns)[1].PrimaryKey = true;
       },
       "来源与目标的主键定义不兼容"},
      {"target without a key", [](fixture& f) { (*f.plan.Target->Columns)[0].PrimaryKey = false; },
       "来源与目标的主键定义不兼容"},
      {"key types that do not feed each other", [](fixture& f) { (*f.plan.Target->Columns)[0].Type = "DATE"; },
       "来源与目标的主键定义不兼容"},
      {"target rows sharing a key",
       [](fixture& f) {
         // The codes differ, so only the repeated id 1 can be refused.
         f.plan.Target->Rows = {r(1, "a", "x"), r(1, "b", "y")};
       },
       "目标数据存在空主键、重复主键或主键值不符合目标字段类型"},
      {"source keys equal under the target type",
       [](fixture& f) {
         // Integer 1 and text "1" are the same key once both are read as the target's INT.
         f.plan.Source.Rows = {r(1, "a", "x"), Row{{"id", T("1")}, {"code", T("b")}}};
       },
       "来源数据存在空主键、重复主键或主键值不适合目标字段"},
      {"source row without its key",
       [](fixture& f) {
         f.plan.Source.Rows = {Row{{"code", T("b")}}};
       },
       "来源数据存在空主键、重复主键或主键值不适合目标字段"},
      {"insert colliding with a target key",
       [](fixture& f) {
         // Both rows have id 1 but different codes, which leaves the primary key as the only
         // collision.
         f.mode("insert");
         f.plan.Source.Rows = {r(1, "a", "x")};
         f.plan.Target->Rows = {r(1, "b", "y")};
       },
       "主键与目标表已有记录冲突"},
      {"inserts sharing a unique value",
       [](fixture& f) {
         // Ids 1 and 2 differ and both rows carry code a. The target is emptied first, yet the
         // source rows must still be unique among themselves.
         f.mode("truncate-insert");
         f.plan.Source.Rows = {r(1, "a", "x"), r(2, "a", "y")};
       },
       "来源数据的唯一索引 by_code有重复值"},
      {"upsert insert onto a value a kept row holds",
       [](fixture& f) {
         // Row 2 would be inserted with code a. Target row 1 holds that code and is absent from
         // the source, so an upsert leaves it in place and the value never becomes free.
         f.plan.Source.Rows = {r(2, "a", "x")};
         f.plan.Target->Rows = {r(1, "a", "y")};
       },
       "唯一索引 by_code写入后会有重复值"},
      {"two rows swapping unique values",
       [](fixture& f) {
         // Row 1 needs b from row 2 while row 2 needs a from row 1. Neither update can run first
         // under a unique index, so no order exists.
         f.plan.Source.Rows = {r(1, "b", "x"), r(2, "a", "y")};
         f.plan.Target->Rows = {r(1, "a", "x"), r(2, "b", "y")};
       },
       "唯一索引键值存在循环依赖，需要手工处理"},
      {"a row that does not fit", [](fixture& f) { f.plan.Source.Rows = {r(1, "much too long", "x")}; },
       "字段 code 的值超出目标类型 VARCHAR(10) 的允许范围"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    // Set before the case's change, so a case may replace the source rows or drop them.
    f.plan.Source.Rows = {r(1, "a", "x")};
    if (c.change) c.change(f);
    EXPECT_EQ(f.run(), c.want);
    // A refused table must not leave changes behind that a caller could run.
    EXPECT_TRUE(domain::Items(f.plan.Data).empty());
  }
}

TEST(PlanData, ModesAndPreview) {
  {
    SCOPED_TRACE("upsert by default: changed columns only, missing rows inserted, extra rows left alone");
    fixture f;
    // Row 1 is equal on both sides and gives no change, row 2 differs in v, row 3 is new, and row
    // 9 exists only in the target and is not deleted.
    f.plan.Source.Rows = {r(1, "a", "same"), r(2, "b", "new"), r(3, "c", "added")};
    f.plan.Target->Rows = {r(1, "a", "same"), r(2, "b", "old"), r(9, "z", "extra")};
    ASSERT_EQ(f.run(), "");
    EXPECT_EQ(f.plan.WriteMode, "upsert");
    EXPECT_FALSE(f.plan.NonTransactional);
    // Row keys are a JSON list of typed values, with numbers as digits and exponent: id 2 becomes
    // n:2e0.
    EXPECT_EQ(keysOf(f.plan), (strings{"update [\"n:2e0\"]", "insert [\"n:3e0\"]"}));
    const DataChange& u = (*f.plan.Data)[0];
    EXPECT_EQ(u.Before, r(2, "b", "old"));
    EXPECT_EQ(*u.Write, (Row{{"v", T("new")}}));
    EXPECT_EQ(*u.After, r(2, "b", "new"));
    // The old v in the WHERE makes the update match no row if the target has changed since it was
    // read. Insert columns come in name order, not table order.
    EXPECT_EQ(domain::Items(f.plan.DataSQL),
              (strings{"UPDATE `s`.`t` SET `v` = 'new' WHERE `id` = 2 AND `v` = 'old';",
                       "INSERT INTO `s`.`t` (`code`, `id`, `v`) VALUES ('c', 3, 'added');"}));
  }
  {
    SCOPED_TRACE("every row already as planned");
    fixture f;
    f.plan.Source.Rows = {r(1, "a", "x")};
    // The id is text here and an integer in the source. Values are compared under the target's
    // type, so the different form alone is no change.
    f.plan.Target->Rows = {Row{{"id", T("1")}, {"code", T("a")}, {"v", T("x")}}};
    ASSERT_EQ(f.run(), "");
    EXPECT_TRUE(domain::Items(f.plan.Data).empty());
    EXPECT_TRUE(domain::Items(f.plan.DataSQL).empty());
  }
  {
    SCOPED_TRACE("a unique value moving to another row waits until it is free");
    fixture f;
    // Row 1 wants b, which row 2 holds until it moves to c; row 2 therefore goes first although
    // the source lists it second.
    f.plan.Source.Rows = {r(1, "b", "x"), r(2, "c", "y")};
    f.plan.Target->Rows = {r(1, "a", "x"), r(2, "b", "y")};
    ASSERT_EQ(f.run(), "");
    EXPECT_EQ(keysOf(f.plan), (strings{"update [\"n:2e0\"]", "update [\"n:1e0\"]"}));
  }
  {
    SCOPED_TRACE("insert keys follow the source order");
    fixture f;
    f.mode("insert");
    f.plan.Source.Rows = {r(2, "b", "x"), r(1, "a", "y")};
    f.plan.Target->Rows = {r(3, "c", "z")};
    ASSERT_EQ(f.run(), "");
    // Inserts are keyed by position in the source, so #1 is the row with id 2.
    EXPECT_EQ(keysOf(f.plan), (strings{"insert #1", "insert #2"}));
    EXPECT_TRUE((*f.plan.Data)[0].Before.empty());
    EXPECT_EQ(domain::Items(f.plan.DataSQL).size(), 2u);
  }
  {
    SCOPED_TRACE("truncate-insert needs no target rows and runs outside a transaction on OceanBase");
    fixture f;
    f.mode("truncate-insert");
    f.plan.Target->Rows.reset();
    f.plan.Source.Rows = {r(1, "a", "x")};
    ASSERT_EQ(f.run(), "");
    // TRUNCATE commits implicitly in MySQL mode, so a rollback could not bring the old rows back.
    EXPECT_TRUE(f.plan.NonTransactional);
    EXPECT_EQ(domain::Items(f.plan.DataSQL),
              (strings{"TRUNCATE TABLE `s`.`t`;", "INSERT INTO `s`.`t` (`code`, `id`, `v`) VALUES ('a', 1, 'x');"}));
  }
  {
    SCOPED_TRACE("a target view asks for the structure first");
    fixture f;
    f.plan.Target->Kind = "view";
    EXPECT_NE(f.run(), "");
    // The flag is set although the run is refused, which tells this refusal apart from those a
    // structure change would not cure.
    EXPECT_TRUE(f.plan.RequiredStructure);
  }
}

// A KingbaseES pair on the baseline build whose table keeps its oid column.
fixture keeping() {
  fixture f;
  // The local type name marks o as a native oid column, one of the conditions for keeping its
  // target values.
  Column oid = col("o", "OID");
  oid.PGLocalType = "pg_catalog.oid";
  const std::vector<Column> columns = {key("id", "INTEGER"), col("v", "TEXT"), oid};
  static_cast<domain::DbTable&>(f.plan.Source) = fixtures::table("t", columns);
  f.plan.Source.IncludeData = true;
  f.plan.Target = fixtures::table("t", columns);
  // Engine, mode and version are made equal on both sides, since local fields can be kept only
  // between matching databases.
  f.source = f.cfg.SourceEngine = f.cfg.TargetEngine = "KingbaseES";
  f.sourceMode = f.cfg.SourceMode = f.cfg.TargetMode = "mysql";
  f.cfg.SourceVersion = f.cfg.TargetVersion = "KingbaseES V008R030C011";
  // The first map permits keeping local fields for t, the second chooses it. KeepsLocalFields
  // clears the second alone to tell the two apart.
  f.cfg.AllowPreservingFields["t"] = true;
  f.cfg.PreserveLocalFields["t"] = true;
  // Against the target rows below, id 1 differs in v and o, id 2 only in o, and id 3 has no match.
  f.plan.Source.Rows = {Row{{"id", I(1)}, {"v", T("new")}, {"o", I(100)}},
                        Row{{"id", I(2)}, {"v", T("same")}, {"o", I(5)}},
                        Row{{"id", I(3)}, {"v", T("lost")}, {"o", I(7)}}};
  f.plan.Target->Rows = {Row{{"id", I(1)}, {"v", T("old")}, {"o", I(200)}},
                         Row{{"id", I(2)}, {"v", T("same")}, {"o", I(6)}}};
  return f;
}

TEST(PlanData, KeepsLocalFields) {
  fixture f = keeping();
  ASSERT_EQ(f.run(), "");
  EXPECT_EQ(f.plan.PreservableFields, strings{"o"});
  EXPECT_EQ(f.plan.PreservedFields, strings{"o"});
  // Id 3 is counted and skipped, not inserted, because only rows already in the target are updated
  // while local fields are kept.
  EXPECT_EQ(f.plan.UnmatchedSourceRows, 1);
  // Id 2 differs only in the kept column (5 against 6), so it yields no update.
  EXPECT_EQ(keysOf(f.plan), strings{"update [\"n:1e0\"]"});
  // The after-row takes v from the source but keeps the target's o, 200 and not 100.
  EXPECT_EQ(*(*f.plan.Data)[0].After, (Row{{"id", I(1)}, {"v", T("new")}, {"o", I(200)}}));
  EXPECT_EQ(domain::Items(f.plan.DataSQL),
            strings{"UPDATE \"s\".\"t\" SET \"v\" = 'new' WHERE \"id\" = 1 AND \"v\" = 'old';"});

  // Offered but not chosen: the oid column is written like any other, which
  // needs manual handling.
  fixture offered = keeping();
  offered.cfg.PreserveLocalFields.clear();
  EXPECT_EQ(offered.run(), "目标字段 o（OID）引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象");
  EXPECT_EQ(offered.plan.PreservableFields, strings{"o"});
  EXPECT_TRUE(offered.plan.PreservedFields.empty());
}

TEST(ValidatePreservedChanges, RechecksEveryChange) {
  fixture planned = keeping();
  ASSERT_EQ(planned.run(), "");
  // Types come from the target's columns, because keys and values are judged by what the target
  // stores.
  const auto types = dataColumns(domain::Items(planned.plan.Target->Columns), Engine::KingbaseES, "mysql");
  struct Case {
    const char* name;
    std::function<void(PlanTable&)> change;
    std::string want;
  };
  // Each case breaks a finished plan in one place. Writing o = 200 or id = 1 is refused although
  // the value would not change: the column may not appear in the write at all. The Bool is put
  // into row 2, which has no planned change, so kept values are checked beyond the updated rows.
  const std::vector<Case> cases = {
      {"as planned", [](PlanTable&) {}, ""},
      {"source rows not read", [](PlanTable& p) { p.Source.Rows.reset(); },
       "保留目标本地字段需要完整比对来源和目标数据"},
      {"target rows not read", [](PlanTable& p) { p.Target->Rows.reset(); },
       "保留目标本地字段需要完整比对来源和目标数据"},
      {"target keys repeated", [](PlanTable& p) { p.Target->Rows->push_back((*p.Target->Rows)[0]); },
       "存在空主键、重复主键或主键值不符合目标字段类型"},
      {"unmatched count changed", [](PlanTable& p) { p.UnmatchedSourceRows = 0; }, "跳过的来源行已经变化，请重新比对"},
      {"kept value without a wire form", [](PlanTable& p) { (*p.Target->Rows)[1]["o"] = WireValue::Bool(true); },
       "无法核验目标本地字段 o 保持原值"},
      {"an insert", [](PlanTable& p) { (*p.Data)[0].Status = "insert"; },
       "保留目标本地字段仅允许更新主键已匹配的已有行"},
      {"the same key twice", [](PlanTable& p) { p.Data->push_back((*p.Data)[0]); },
       "保留目标本地字段仅允许更新主键已匹配的已有行"},
      {"target row changed since", [](PlanTable& p) { (*p.Target->Rows)[0]["v"] = T("other"); },
       "保留目标本地字段仅允许更新主键已匹配的已有行"},
      {"kept value changed in the after-row", [](PlanTable& p) { (*(*p.Data)[0].After)["o"] = I(1); },
       "无法核验目标本地字段 o 保持原值"},
      {"write to the kept column", [](PlanTable& p) { (*(*p.Data)[0].Write)["o"] = I(200); },
       "同步计划试图写入只读字段 o，请重新比对"},
      {"write to the key", [](PlanTable& p) { (*(*p.Data)[0].Write)["id"] = I(1); },
       "同步计划试图写入只读字段 id，请重新比对"},
      {"after-row not following from the writes", [](PlanTable& p) { (*(*p.Data)[0].After)["v"] = T("else"); },
       "更新计划的目标读回值与实际字段变更不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the damage of one case does not reach the next.
    PlanTable p = planned.plan;
    c.change(p);
    auto r = validatePreservedChanges(types, p);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    if (r) {
      // Success hands back the planned changes unaltered.
      EXPECT_EQ(*r, *p.Data);
    }
  }
}

}  // namespace
}  // namespace zarn::transfer
