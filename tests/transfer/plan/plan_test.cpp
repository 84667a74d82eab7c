/*
 * Checks MakePlan from the outside: each test builds a snapshot and a request with small helpers,
 * sometimes adds target tables, and compares the returned plans or the refusal message. The tests
 * go from refused requests through table selection and column rules to conversion issues, then to
 * what MakePlan may do with its arguments. Copied arguments must stay untouched, while moved ones
 * may lose rows, but only once the request has been accepted. The last test calls the column
 * comparators of the verification planner directly. Refusals and issues are compared by their full
 * text, so a reworded message fails here.
 */
#include "transfer/plan/plan.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "transfer/structure/structure_fixtures.h"

namespace zarn::transfer {
namespace {

using domain::Column;
using domain::DbTable;
using domain::PlanConfig;
using domain::PlanTable;
using domain::Snapshot;
using domain::SnapshotTable;
using strings = std::vector<std::string>;

using fixtures::col;

// Indexes and Rows are set to empty lists, so a table counts as read and empty instead of carrying
// no such data. Both include flags default to true, which lets one table serve structure and data
// requests alike.
SnapshotTable source(std::string name, std::vector<Column> columns, bool structure = true, bool data = true) {
  SnapshotTable t;
  t.Name = std::move(name);
  t.Kind = "table";
  t.Columns = std::move(columns);
  t.Indexes.emplace();
  t.Rows.emplace();
  t.IncludeStructure = structure;
  t.IncludeData = data;
  return t;
}

// The schema is fixed to src and the request helper fixes the target to dst, so a test can tell
// whether a schema name was carried over or rewritten.
Snapshot snapshot(std::string engine, std::string mode, std::vector<SnapshotTable> tables) {
  Snapshot s;
  s.Engine = std::move(engine);
  s.SourceMode = std::move(mode);
  s.Schema = "src";
  s.Tables = std::move(tables);
  return s;
}

// SourceEngine is left unset on purpose of the tests below: the source side comes from the
// snapshot, and PureAndRepeatable checks that the field is still empty after planning.
PlanConfig request(std::string kind, std::string target, std::string mode = "") {
  PlanConfig c;
  c.Kind = std::move(kind);
  c.TargetEngine = std::move(target);
  c.TargetMode = std::move(mode);
  c.TargetSchema = "dst";
  return c;
}

// An accepted request gives an empty text, so one comparison covers both outcomes in the case
// table.
std::string messageOf(const Result<std::vector<PlanTable>>& r) { return r ? "" : r.error().message(); }

strings names(const std::vector<PlanTable>& plans) {
  strings out;
  for (const auto& p : plans) out.push_back(p.Name);
  return out;
}

// Each case changes one valid request, a structure plan from OceanBase to KingbaseES with the
// single table t, and names the refusal it expects. Engine names and the kind are matched with
// their exact case, and a schema that is blank or contains a NUL is refused.
TEST(MakePlan, RequestChecks) {
  const Snapshot ob = snapshot("OceanBase", "MySQL", {source("t", {col("id", "INT")})});
  // This set runs from KingbaseES to openGauss, so it conflicts with the base request whether it
  // is passed as the built-in or as the user set.
  domain::RuleSet builtIn;
  builtIn.SourceEngine = "KingbaseES";
  builtIn.TargetEngine = "openGauss";
  domain::RuleSet matching;
  matching.SourceEngine = "OceanBase";
  matching.TargetEngine = "KingbaseES";

  // An empty want means the request must be accepted. The change function gets both arguments by
  // reference because some rules concern the snapshot and others the request.
  struct Case {
    std::string name;
    std::function<void(Snapshot&, PlanConfig&)> change;
    std::string want;
  } cases[] = {
      {"fine", [](Snapshot&, PlanConfig&) {}, ""},
      {"source engine case", [](Snapshot& s, PlanConfig&) { s.Engine = "oceanbase"; }, "同步目标或来源类型无效"},
      {"target engine case", [](Snapshot&, PlanConfig& c) { c.TargetEngine = "kingbasees"; }, "同步目标或来源类型无效"},
      {"blank schema", [](Snapshot&, PlanConfig& c) { c.TargetSchema = "  "; }, "同步目标或来源类型无效"},
      {"NUL in schema", [](Snapshot&, PlanConfig& c) { c.TargetSchema = std::string("a\0b", 3); }, "同步目标或来源类型无效"},
      {"kind case", [](Snapshot&, PlanConfig& c) { c.Kind = "Structure"; }, "同步类型无效"},
      {"preserve false only", [](Snapshot&, PlanConfig& c) { c.PreserveLocalFields["t"] = false; }, ""},
      {"preserve true", [](Snapshot&, PlanConfig& c) { c.PreserveLocalFields = {{"a", false}, {"t", true}}; },
       "保留目标本地字段仅适用于数据同步"},
      {"preserve true in a data plan",
       [](Snapshot&, PlanConfig& c) {
         // The same flag that a structure request refuses is accepted once the kind is data. With
         // the value false it does no harm in a structure request either.
         c.Kind = "data";
         c.PreserveLocalFields["t"] = true;
       },
       ""},
      {"built-in set of another direction", [&](Snapshot&, PlanConfig& c) { c.BuiltIn = builtIn; },
       "字段类型规则的转换方向与来源或目标不匹配"},
      {"user set of another direction",
       [&](Snapshot&, PlanConfig& c) {
         // The built-in set fits the request here, so the refusal can only come from the user set.
         c.BuiltIn = matching;
         c.Rule = builtIn;
       },
       "字段类型规则的转换方向与来源或目标不匹配"},
      {"matching sets", [&](Snapshot&, PlanConfig& c) { c.Rule = c.BuiltIn = matching; }, ""},
      {"package kind", [](Snapshot& s, PlanConfig&) { s.PackageKind = "data"; }, "版本包类型与当前同步方式不一致"},
      {"same package kind", [](Snapshot& s, PlanConfig&) { s.PackageKind = "structure"; }, ""},
      {"invalid table name", [](Snapshot& s, PlanConfig&) { s.Tables->push_back(source(" ", {col("a", "INT")})); },
       "来源含无效表名"},
      {"unselected invalid table name",
       [](Snapshot& s, PlanConfig&) { s.Tables->push_back(source(" ", {col("a", "INT")}, false)); }, ""},
  };
  for (const auto& c : cases) {
    // Fresh copies for every case, since the change function edits them in place and must not
    // affect the next case.
    Snapshot s = ob;
    PlanConfig cfg = request("structure", "KingbaseES");
    c.change(s, cfg);
    auto plans = MakePlan({}, s, cfg);
    EXPECT_EQ(messageOf(plans), c.want) << c.name;
    // A refused result holds no plan list, so its size must not be read.
    if (!plans) continue;
    // Accepted cases plan t alone. In the last case the blank-named table is left out because its
    // structure flag is false, so its name is not held against the request.
    EXPECT_EQ(plans->size(), 1u) << c.name;
  }
}

// A structure request follows IncludeStructure and a data request follows IncludeData, both in
// snapshot order: b stays ahead of a, so nothing is sorted by name.
TEST(MakePlan, SelectionAndOrder) {
  // The view has both flags set, yet it is expected only in the structure plans. Its kind, not its
  // flag, keeps it out of the data plans.
  SnapshotTable view = source("v", {col("a", "INT")});
  view.Kind = "view";
  const Snapshot s = snapshot("KingbaseES", "mysql",
                              {source("b", {col("a", "INT")}), source("a", {col("a", "INT")}, false, true),
                               source("c", {col("a", "INT")}, true, false), view});
  auto structure = MakePlan({}, s, request("structure", "KingbaseES"));
  ASSERT_TRUE(structure);
  EXPECT_EQ(names(*structure), (strings{"b", "c", "v"}));
  auto data = MakePlan({}, s, request("data", "KingbaseES"));
  ASSERT_TRUE(data);
  EXPECT_EQ(names(*data), (strings{"b", "a"}));
  for (const auto& p : *data) {
    // No target tables were passed, so a data plan reports one issue per table and proposes no
    // structure actions to make up for it.
    EXPECT_EQ(domain::Items(p.DataIssues).size(), 1u) << p.Name;
    EXPECT_EQ(domain::Items(p.Structure).size(), 0u) << p.Name;
  }
  // Selecting nothing is a success with an empty list, not a refusal.
  Snapshot none = s;
  for (auto& t : *none.Tables) t.IncludeStructure = false;
  auto empty = MakePlan({}, none, request("structure", "KingbaseES"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MakePlan, DataPlansWithTheRules) {
  // OceanBase INT into a KingbaseES boolean passes only through a user rule for the column.
  SnapshotTable t = source("t", {fixtures::key("id", "INT"), col("flag", "INT")});
  // Both values are the integer 1, so the expected write shows that only flag is converted and id
  // is left as it is.
  t.Rows =
      std::vector<domain::Row>{domain::Row{{"id", domain::WireValue::Int(1)}, {"flag", domain::WireValue::Int(1)}}};
  const Snapshot s = snapshot("OceanBase", "MySQL", {t});
  DbTable target = fixtures::table("t", {fixtures::key("id", "INTEGER"), col("flag", "BOOLEAN")});
  // The target is present with no rows, so the source row has to turn into an insert.
  target.Rows.emplace();
  PlanConfig cfg = request("data", "KingbaseES", "pg");
  auto plans = MakePlan({target}, s, cfg);
  ASSERT_TRUE(plans);
  // The source was declared INT but the issue says INTEGER, so the text shows the type in its
  // normalized spelling.
  EXPECT_EQ(domain::Items(plans->front().DataIssues),
            strings{"字段 flag 的来源类型 INTEGER 与目标类型 BOOLEAN 不兼容"});

  domain::RuleSet rules;
  rules.SourceEngine = "OceanBase";
  rules.TargetEngine = "KingbaseES";
  domain::RuleMapping m;
  m.SourceType = "INT";
  m.TargetType = "BOOLEAN";
  // Table and column narrow the mapping to t.flag. The id column is also INT and must still be
  // written as an integer.
  m.Table = "t";
  m.Column = "flag";
  rules.Mappings = std::vector<domain::RuleMapping>{m};
  cfg.Rule = rules;
  plans = MakePlan({target}, s, cfg);
  ASSERT_TRUE(plans);
  const PlanTable& p = plans->front();
  EXPECT_EQ(domain::Items(p.DataIssues), strings{});
  ASSERT_EQ(domain::Items(p.Data).size(), 1u);
  // The rule turns integer 1 into TRUE. The SQL lists flag before id although the table declares
  // id first, so the column order of the statement does not follow the declaration.
  EXPECT_EQ(*(*p.Data)[0].Write,
            (domain::Row{{"flag", domain::WireValue::Bool(true)}, {"id", domain::WireValue::Int(1)}}));
  EXPECT_EQ(domain::Items(p.DataSQL), strings{"INSERT INTO \"dst\".\"t\" (\"flag\", \"id\") VALUES (TRUE, 1);"});

  // The encrypted-column rules of the rules layer reach data plans too.
  DbTable secret = target;
  // Only the target has this column, so the expected issue names the target side. The user rule is
  // still in cfg, which is why no issue about flag appears beside it.
  secret.Columns->push_back(col("sealed", "pg_catalog.byteawithoutordercol"));
  // Write modes are keyed by table name. Even with truncate-insert, the missing storage proof is
  // the one issue reported.
  cfg.WriteModes = domain::TextMap<std::string>{{"t", "truncate-insert"}};
  plans = MakePlan({secret}, s, cfg);
  ASSERT_TRUE(plans);
  EXPECT_EQ(domain::Items(plans->front().DataIssues),
            strings{"目标字段 sealed 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"});
}

// Covers which target table is paired with a source table, and how Desired differs from Source:
// the schema of foreign keys is rewritten and the rows are dropped.
TEST(MakePlan, TablesAndDesiredCopies) {
  SnapshotTable t = source("t", {col("id", "INT"), col("name", "VARCHAR(20)")});
  domain::ForeignKey same, other;
  same.Name = "fk1";
  // This matches the snapshot's own schema, so the reference has to follow the table to dst. The
  // other key points outside it and must keep its schema.
  same.ReferencedSchema = "src";
  other.Name = "fk2";
  other.ReferencedSchema = "elsewhere";
  t.ForeignKeys = {same, other};
  t.Rows = std::vector<domain::Row>{domain::Row{{"id", domain::WireValue::Int(1)}}};
  const Snapshot s = snapshot("OceanBase", "MySQL", {t});

  // Both targets are called t and differ only in their columns, so the comparison below shows
  // which one was chosen.
  DbTable first = t;
  first.Columns = std::vector<Column>{col("x", "INT")};
  DbTable second = t;
  second.Columns = std::vector<Column>{col("id", "INTEGER"), col("name", "VARCHAR(20)")};
  auto plans = MakePlan({first, second}, s, request("structure", "KingbaseES"));
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 1u);
  const PlanTable& p = plans->front();
  ASSERT_TRUE(p.Target);
  EXPECT_EQ(*p.Target, second);  // the later namesake
  EXPECT_EQ(p.Desired.ForeignKeys[0].ReferencedSchema, "dst");
  EXPECT_EQ(p.Desired.ForeignKeys[1].ReferencedSchema, "elsewhere");
  // Desired keeps an empty row list instead of an absent one, while Source still holds its single
  // row.
  EXPECT_EQ(domain::Items(p.Desired.Rows).size(), 0u);
  EXPECT_TRUE(p.Desired.Rows.has_value());
  EXPECT_EQ(domain::Items(p.Source.Rows).size(), 1u);
  EXPECT_EQ((*p.Desired.Columns)[1].Type, "VARCHAR(20)");
  // Two foreign keys give one issue for the table, not one for each key.
  EXPECT_EQ(domain::Items(p.StructureIssues), strings{"来源表含有需要手工处理的外键依赖"});
}

// When a column cannot be converted, its type stays as the source spelled it, the issue is
// reported, and no structure actions are planned for the table.
TEST(MakePlan, ConversionIssues) {
  const Snapshot kb = snapshot("KingbaseES", "mysql", {source("orders", {col("amount", "NUMERIC"), col("id", "INT")})});
  auto plans = MakePlan({}, kb, request("structure", "OceanBase", "MySQL"));
  ASSERT_TRUE(plans);
  const PlanTable& p = plans->front();
  EXPECT_EQ(domain::Items(p.StructureIssues),
            strings{"字段 amount（NUMERIC）没有固定精度，目标的默认精度会缩小来源可表示的范围"});
  // A lost precision is recorded in its own list, apart from the type conversion issues, although
  // both kinds also appear in StructureIssues.
  ASSERT_EQ(p.PrecisionIssues.size(), 1u);
  EXPECT_TRUE(p.TypeConversionIssues.empty());
  EXPECT_TRUE(domain::Items(p.Structure).empty());  // no actions with conversion issues
  EXPECT_EQ((*p.Desired.Columns)[0].Type, "NUMERIC");

  Column identity = col("seq", "BIGINT");
  identity.Identity = "always";
  const Snapshot og = snapshot("openGauss", "A",
                               {source("t", {col("at", "TIMESTAMPTZ"), identity, col("g", "GEOMETRY"), col("ok", "INT")})});
  plans = MakePlan({}, og, request("structure", "OceanBase", "MySQL"));
  ASSERT_TRUE(plans);
  const PlanTable& q = plans->front();
  // Four columns give three issues: the INT column converts, the other three do not.
  EXPECT_EQ(domain::Items(q.StructureIssues).size(), 3u);
  ASSERT_EQ(q.TypeConversionIssues.size(), 1u);  // only the common type
  // The record repeats the issue text, and comparing it with the first entry also fixes the order,
  // since at is the first column.
  EXPECT_EQ(q.TypeConversionIssues[0],
            (domain::TypeConversionIssue{"t", "at", "TIMESTAMPTZ", "OceanBase", domain::Items(q.StructureIssues)[0]}));

  // Same engine: nothing is converted.
  const Snapshot same = snapshot("openGauss", "A", {source("t", {col("at", "TIMESTAMPTZ")})});
  plans = MakePlan({}, same, request("structure", "openGauss", "A"));
  ASSERT_TRUE(plans);
  EXPECT_TRUE(plans->front().TypeConversionIssues.empty());
  EXPECT_EQ((*plans->front().Desired.Columns)[0].Type, "TIMESTAMPTZ");
}

// MakePlan must not change arguments passed as lvalues, and the same input must give the same
// plans. Comparing JSON covers nested fields that separate checks would miss.
TEST(MakePlan, PureAndRepeatable) {
  SnapshotTable t = source("t", {col("id", "INT"), col("name", "VARCHAR(20)")});
  t.Indexes->push_back(domain::DbIndex{"by_name", strings{"name"}, false, false, false});
  const Snapshot s = snapshot("OceanBase", "MySQL", {t, source("u", {col("x", "TEXT")})});
  // The target starts as a copy of the source table and then gets a shorter name column, so the
  // plan has a real difference to work on.
  std::vector<DbTable> targets{DbTable(t)};
  (*targets[0].Columns)[1].Type = "VARCHAR(10)";
  PlanConfig cfg = request("structure", "openGauss", "PG");
  const std::string before = domain::EncodeJSON(s) + domain::EncodeJSON(targets) + domain::EncodeJSON(cfg);
  auto a = MakePlan(targets, s, cfg);
  auto b = MakePlan(targets, s, cfg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(domain::EncodeJSON(*a), domain::EncodeJSON(*b));
  EXPECT_EQ(domain::EncodeJSON(s) + domain::EncodeJSON(targets) + domain::EncodeJSON(cfg), before);
  // The snapshot names OceanBase, but that must not be written back into the caller's request.
  EXPECT_EQ(cfg.SourceEngine, "");
}

// Passing a snapshot or targets as rvalues may save copies but must not change the plans. The test
// reads the moved-from objects on purpose, so their state after the call is part of what MakePlan
// has to keep.
TEST(MakePlan, TakingTheRowsPlansTheSame) {
  auto rows = [](int n) {
    std::vector<domain::Row> out;
    for (int i = 1; i <= n; ++i)
      out.push_back(domain::Row{{"id", domain::WireValue::Int(i)}, {"name", domain::WireValue::Text("n")}});
    return out;
  };
  SnapshotTable planned = source("t", {fixtures::key("id", "INT"), col("name", "VARCHAR(20)")});
  planned.Rows = rows(3);
  // This table is not selected for data, so its two rows must stay in the snapshot even when the
  // snapshot is moved in.
  SnapshotTable skipped = source("u", {fixtures::key("id", "INT"), col("name", "VARCHAR(20)")}, true, false);
  skipped.Rows = rows(2);
  const Snapshot s = snapshot("OceanBase", "MySQL", {planned, skipped});
  DbTable target = fixtures::table("t", {fixtures::key("id", "INTEGER"), col("name", "VARCHAR(20)")});
  // Row 1 equals the first source row, so three source rows leave two data actions, for ids 2 and
  // 3.
  target.Rows = rows(1);
  const PlanConfig cfg = request("data", "KingbaseES", "pg");

  auto copied = MakePlan({target}, s, cfg);
  Snapshot taken = s;
  auto moved = MakePlan({target}, std::move(taken), cfg);
  ASSERT_TRUE(copied && moved);
  EXPECT_EQ(domain::EncodeJSON(*moved), domain::EncodeJSON(*copied));
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(domain::Items(moved->front().Source.Rows).size(), 3u);
  EXPECT_EQ(domain::Items(moved->front().Data).size(), 2u);
  // Only the planned table gives its rows up.
  EXPECT_EQ(domain::Items((*taken.Tables)[0].Rows).size(), 0u);
  EXPECT_EQ((*taken.Tables)[1], skipped);

  // Two plans against one target: the first copies it, the last takes it over.
  const Snapshot twice = snapshot("OceanBase", "MySQL", {planned, planned});
  auto copiedTwice = MakePlan({target}, twice, cfg);
  std::vector<DbTable> targets{target};
  // The temporary copy keeps twice intact. The targets are moved as well, so a target taken over
  // too early would be missing from one of the two plans.
  auto movedTwice = MakePlan(std::move(targets), Snapshot(twice), cfg);
  ASSERT_TRUE(copiedTwice && movedTwice);
  EXPECT_EQ(domain::EncodeJSON(*movedTwice), domain::EncodeJSON(*copiedTwice));
  ASSERT_EQ(movedTwice->size(), 2u);
  for (const auto& p : *movedTwice) {
    ASSERT_TRUE(p.Target);
    EXPECT_EQ(*p.Target, target);
  }

  // A refused request keeps every row where it was.
  Snapshot refused = s;
  // The bad name comes after two good tables. Names must therefore be checked before any rows are
  // taken, or t would already be empty when the request is refused.
  refused.Tables->push_back(source(" ", {col("a", "INT")}));
  const Snapshot before = refused;
  std::vector<DbTable> kept{target};
  EXPECT_EQ(messageOf(MakePlan(std::move(kept), std::move(refused), cfg)), "来源含无效表名");
  EXPECT_EQ(refused, before);
  EXPECT_EQ(kept, std::vector<DbTable>{target});
}

// The comparators are reached through verificationPlanner, without a full plan. Spellings of one
// type, such as int4 and INTEGER, are equal, while INTEGER and BIGINT are not.
TEST(Verification, TakesTheStructureComparators) {
  const structurePlanner p = verificationPlanner();
  PlanConfig cfg = request("structure", "KingbaseES");
  EXPECT_TRUE(p.columnsEqual(col("c", "int4"), col("c", "INTEGER"), cfg));
  EXPECT_FALSE(p.columnsEqual(col("c", "INTEGER"), col("c", "BIGINT"), cfg));
  cfg.SourceEngine = "KingbaseES";
  Column owned = col("id", "INTEGER");
  owned.OwnedSequence = true;
  owned.DefaultValue = "nextval('a'::regclass)";
  Column unbound = owned;
  unbound.OwnedSequence = false;
  // The columns share type and default text and differ only in OwnedSequence, and that alone must
  // make them unequal.
  EXPECT_FALSE(p.newStructureColumnsEqual(owned, unbound, cfg));
}

}  // namespace
}  // namespace zarn::transfer
