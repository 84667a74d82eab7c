/*
 * Exercises the step that turns one source row into what is written to a target table, on the
 * happy paths and on the refusals, whose message text is compared exactly. Small builders make
 * columns and engine-specific sides. The run helper then assembles a plan, a config, column types
 * and projected defaults from two sides and flattens the outcome into an error string plus two
 * rows. Three of the tests feed tables of cases through run. The fourth builds its inputs by hand,
 * because it needs one rowPreparer that lives across several rows to compare with a fresh
 * prepareRow call.
 */
#include "transfer/data/row_preparation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "transfer/structure/structure_fixtures.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::Column;
using domain::Row;
using domain::WireValue;
using fixtures::col;
using fixtures::key;

// The default is given as SQL source text, not as a value: a string default carries its own
// quotes, so 'it''s' stands for it's, and nextval('s') stays an expression.
Column withDefault(Column c, std::string d) {
  c.DefaultValue = std::move(d);
  return c;
}
// The declared type is public.mood whatever the labels are, so two columns built here can differ
// only in the dependency record. That lets a case show that a matching type name alone is not
// enough.
Column typed(std::string name, std::string kind, std::vector<std::string> labels) {
  Column c = col(std::move(name), "public.mood");
  c.PGType = domain::PGTypeDependency{"public", "mood", std::move(kind), false, std::move(labels), ""};
  return c;
}
// Marks the column as computed by the database. A source value for such a column is refused, while
// a target-only one is left out of both the written and the resulting row.
Column generated(Column c) {
  c.Generated = true;
  return c;
}

// One end of a transfer. Engine and mode travel with the columns because the same declared type,
// or the same empty string, can be handled differently depending on them.
struct side {
  Engine engine;
  std::string mode;
  std::vector<Column> columns;
};

// Flattened result of run. An empty error means success; on failure both rows are empty, so a case
// has to check error before it reads anything into them.
struct prepared {
  std::string error;
  // write holds just the columns to send, whereas after is the row expected to stand in the
  // target, including unchanged values and literal defaults. Columns whose value only the server
  // can know appear in neither.
  Row write, after;
};

// A null existing pointer means an insert; otherwise the row is compared with the current target
// values and handled as an update. An omitted mapped lookup means that no user rule applies.
prepared run(const side& source, const side& target, const Row& row, const Row* existing, const nameSet& skip = {},
             const ruleMappingLookup& mapped = {}, std::function<void(domain::PlanConfig&)> tweak = {}) {
  // The table is named t on both ends, and the rule lookups in UserRuleMapping answer only for
  // that name, so renaming it here would turn their accepted cases into refusals.
  domain::PlanTable plan = domain::NewPlanTable("t");
  plan.Source.Name = "t";
  plan.Source.Columns = source.columns;
  plan.Target = fixtures::table("t", target.columns);
  domain::PlanConfig cfg;
  cfg.Kind = "data";
  // The config carries engines as names while dataColumns takes the enum. Both are derived from
  // the same side, which keeps the two views of an engine in agreement.
  cfg.SourceEngine = std::string(domain::engineName(source.engine));
  cfg.SourceMode = source.mode;
  cfg.TargetEngine = std::string(domain::engineName(target.engine));
  cfg.TargetMode = target.mode;
  cfg.TargetSchema = "s";
  if (tweak) tweak(cfg);
  const auto S = dataColumns(source.columns, source.engine, source.mode);
  const auto T = dataColumns(target.columns, target.engine, target.mode);
  // Has to follow the target's dataColumns call, since the defaults are worked out against those
  // types. Only target columns matter here: a default fills a column that the source row does not
  // supply.
  const valueMap defaults = projectedDefaults(target.columns, T, target.engine);
  auto r = prepareRow(plan, row, existing, defaults, S, T, skip, cfg, mapped);
  if (!r) return {r.error().message(), {}, {}};
  return {"", std::move(r->write), std::move(r->after)};
}

side ob(std::vector<Column> c) { return {Engine::OceanBase, "MySQL", std::move(c)}; }
side kb(std::vector<Column> c) { return {Engine::KingbaseES, "pg", std::move(c)}; }
// The mode is a parameter only for openGauss because a case needs the A mode, where an empty
// string is stored as NULL and is therefore refused.
side og(std::vector<Column> c, std::string mode = "PG") { return {Engine::openGauss, std::move(mode), std::move(c)}; }

WireValue T(std::string_view s) { return WireValue::Text(s); }
WireValue I(int64_t i) { return WireValue::Int(i); }

TEST(PrepareRow, Refusals) {
  struct Case {
    const char* name;
    side source, target;
    Row row;
    // Empty for an insert. When set, it is the target's current row, and a column that is missing
    // from it or holds an unreadable value causes a refusal instead of counting as changed.
    std::optional<Row> existing;
    // The full message. It spells the source type in normalised form and the target type as
    // declared: a VARCHAR(10) source reads VARCHAR(10 CHAR), while a VARCHAR(2) target stays
    // VARCHAR(2).
    std::string want;
  };
  // Many cases hold a value that looks harmless but would be altered. The double 0.1 has no equal
  // single-precision value, "ab " would lose its blank's meaning in CHAR, and JSONB keeps one of
  // two members named a. Enum value a exists on both sides, yet the differing member order is
  // enough to refuse. For omitted columns, the default " null " counts as NULL despite blanks and
  // case, and a key may not rely on nextval. In the last case both columns are faulty and b comes
  // first in the source, but a is the one reported.
  const std::vector<Case> cases = {
      {"undeclared source column",
       ob({col("a", "INT")}),
       ob({col("a", "INT")}),
       {{"a", I(1)}, {"b", I(2)}},
       std::nullopt,
       "来源数据包含未声明的字段 b"},
      {"target lacks the column",
       ob({col("a", "INT"), col("b", "INT")}),
       ob({col("a", "INT")}),
       {{"a", I(1)}, {"b", I(2)}},
       std::nullopt,
       "目标缺少字段 b，请先同步表结构"},
      {"generated target column",
       ob({col("a", "INT")}),
       ob({generated(col("a", "INT"))}),
       {{"a", I(1)}},
       std::nullopt,
       "目标字段 a 的值由数据库生成，需要先核对生成逻辑"},
      {"null into NOT NULL",
       ob({col("a", "INT")}),
       ob({col("a", "INT", false)}),
       {{"a", WireValue::Null()}},
       std::nullopt,
       "目标字段 a 需要非空值"},
      {"null into the key",
       ob({col("a", "INT")}),
       ob({key("a", "INT")}),
       {{"a", WireValue::Null()}},
       std::nullopt,
       "目标字段 a 需要非空值"},
      {"encrypted empty value into another type",
       og({col("a", "pg_catalog.byteawithoutordercol")}),
       og({col("a", "pg_catalog.byteawithoutorderwithequalcol")}),
       {{"a", WireValue::Null()}},
       std::nullopt,
       "字段 a 的空密态值需保留完全相同的原生类型"},
      {"encrypted column with a real value",
       og({col("a", "pg_catalog.byteawithoutordercol")}),
       og({col("a", "pg_catalog.byteawithoutordercol")}),
       {{"a", T("secret")}},
       std::nullopt,
       "字段 a 只支持原生空密态值和 SQL NULL，请核对非空值或重新采集来源数据"},
      {"enums with members in another order",
       kb({typed("e", "enum", {"a", "b"})}),
       kb({typed("e", "enum", {"b", "a"})}),
       {{"e", T("a")}},
       std::nullopt,
       "字段 e 的自定义类型依赖需要核对。枚举须有相同成员及顺序，域须为相同的无约束基础类型"},
      {"float collection without exact floats",
       ob({col("v", "VECTOR(3)")}),
       ob({col("v", "VECTOR(3)")}),
       {{"v", T("[1,2,3]")}},
       std::nullopt,
       "字段 v 的浮点集合精度无法核验，请重新从来源数据库采集数据包"},
      {"sparse vector without exact floats",
       ob({col("v", "SPARSEVECTOR")}),
       ob({col("v", "SPARSEVECTOR")}),
       {{"v", T("{1:1.5}")}},
       std::nullopt,
       "字段 v 的稀疏向量精度无法核验。请确认来源表有主键，再重新采集数据包"},
      {"native JSON with a repeated member",
       og({col("j", "JSON")}),
       og({col("j", "JSONB")}),
       {{"j", T(R"({"a":1,"a":2})")}},
       std::nullopt,
       "字段 j 的原生 JSON 含重名键，目标类型 JSONB 无法保留这些成员"},
      {"bit array without its native form",
       kb({col("b", "SYS.BIT(2)[]")}),
       kb({col("b", "SYS.BIT(2)[]")}),
       {{"b", T("{01,10}")}},
       std::nullopt,
       "字段 b 的位串数组缺少原生数据，请重新采集来源数据或生成离线数据包"},
      {"sparse vector without its binary form",
       og({col("s", "PG_CATALOG.SPARSEVEC(3)")}),
       og({col("s", "PG_CATALOG.SPARSEVEC(3)")}),
       {{"s", T("{1:1}/3")}},
       std::nullopt,
       "字段 s 的稀疏向量缺少原生二进制数据，请重新采集来源数据"},
      {"catalog reference across engines",
       kb({col("r", "REGTYPE")}),
       og({col("r", "REGTYPE")}),
       {{"r", T("int4")}},
       std::nullopt,
       "字段 r 的数据库目录引用需要在同引擎目标中核对"},
      {"incompatible types",
       ob({col("a", "VARCHAR(10)")}),
       ob({col("a", "INT")}),
       {{"a", T("x")}},
       std::nullopt,
       "字段 a 的来源类型 VARCHAR(10 CHAR) 与目标类型 INT 不兼容"},
      {"narrower float rounds",
       ob({col("f", "DOUBLE")}),
       ob({col("f", "FLOAT")}),
       {{"f", WireValue::Float64(0.1)}},
       std::nullopt,
       "字段 f 的来源类型 DOUBLE PRECISION 与目标类型 FLOAT 不兼容"},
      {"trailing blank into CHAR",
       ob({col("c", "VARCHAR(10)")}),
       ob({col("c", "CHAR(10)")}),
       {{"c", T("ab ")}},
       std::nullopt,
       "字段 c 的来源类型 VARCHAR(10 CHAR) 与目标类型 CHAR(10) 不兼容"},
      {"value too long",
       ob({col("a", "VARCHAR(10)")}),
       ob({col("a", "VARCHAR(2)")}),
       {{"a", T("abc")}},
       std::nullopt,
       "字段 a 的值超出目标类型 VARCHAR(2) 的允许范围"},
      {"empty text on an A-mode target",
       og({col("a", "TEXT")}),
       og({col("a", "TEXT")}, "A"),
       {{"a", T("")}},
       std::nullopt,
       "目标兼容模式会将字段 a 的空字符串写成 NULL"},
      {"current value unreadable",
       ob({key("id", "INT"), col("a", "INT")}),
       ob({key("id", "INT"), col("a", "INT")}),
       {{"id", I(1)}, {"a", I(2)}},
       Row{{"id", I(1)}, {"a", T("x")}},
       "无法核验字段 a 当前在目标表中的值"},
      {"current value missing",
       ob({key("id", "INT"), col("a", "INT")}),
       ob({key("id", "INT"), col("a", "INT")}),
       {{"id", I(1)}, {"a", I(2)}},
       Row{{"id", I(1)}},
       "无法核验字段 a 当前在目标表中的值"},
      {"omitted NOT NULL column without default",
       ob({col("a", "INT")}),
       ob({col("a", "INT"), col("b", "INT", false)}),
       {{"a", I(1)}},
       std::nullopt,
       "目标字段 b 需要非空值"},
      {"omitted NOT NULL column with a NULL default",
       ob({col("a", "INT")}),
       ob({col("a", "INT"), withDefault(col("b", "INT", false), " null ")}),
       {{"a", I(1)}},
       std::nullopt,
       "目标字段 b 需要非空值"},
      {"omitted key with a computed default",
       ob({col("a", "INT")}),
       ob({col("a", "INT"), withDefault(key("id", "BIGINT"), "nextval('s')")}),
       {{"a", I(1)}},
       std::nullopt,
       "目标字段 id 需要非空值"},
      {"first faulty column in byte order",
       ob({col("b", "VARCHAR(9)"), col("a", "VARCHAR(9)")}),
       ob({col("a", "INT"), col("b", "INT")}),
       {{"b", T("x")}, {"a", T("y")}},
       std::nullopt,
       "字段 a 的来源类型 VARCHAR(9 CHAR) 与目标类型 INT 不兼容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that is wrongly accepted fails here too, because success yields an empty error and no
    // expected message is empty.
    EXPECT_EQ(run(c.source, c.target, c.row, c.existing ? &*c.existing : nullptr).error, c.want);
  }
}

TEST(PrepareRow, InsertsAndUpdates) {
  struct Case {
    const char* name;
    side source, target;
    Row row;
    std::optional<Row> existing;
    // Checked separately, since a value can be right in the resulting row and still be wrong to
    // send, as with an unchanged column in an update.
    Row write, after;
  };
  // In the defaults case only a is written. The resulting row adds b as it's and d as NULL, but
  // omits c, whose CURRENT_TIMESTAMP is known only to the server, and the generated g. In the
  // first update, source 5 equals the stored 5.00 once converted to DECIMAL(10,2), so b alone is
  // written. In the second, the texts 1 and 7 convert to the stored integers, which leaves nothing
  // to write. The skipped o is never converted: its text would not fit an INT, and the result
  // keeps the stored 3.
  const std::vector<Case> cases = {
      {"boolean into OceanBase TINYINT",
       kb({col("b", "BOOLEAN")}),
       ob({col("b", "TINYINT")}),
       {{"b", WireValue::Bool(true)}},
       std::nullopt,
       {{"b", I(1)}},
       {{"b", I(1)}}},
      {"OceanBase TINYINT into boolean",
       ob({col("b", "TINYINT")}),
       kb({col("b", "BOOLEAN")}),
       {{"b", I(1)}},
       std::nullopt,
       {{"b", WireValue::Bool(true)}},
       {{"b", WireValue::Bool(true)}}},
      {"boolean text written as a boolean",
       kb({col("b", "BOOLEAN")}),
       kb({col("b", "BOOLEAN")}),
       {{"b", T("t")}},
       std::nullopt,
       {{"b", WireValue::Bool(true)}},
       {{"b", WireValue::Bool(true)}}},
      {"literal default projected, computed one left to the server",
       ob({col("a", "INT")}),
       ob({col("a", "INT"), withDefault(col("b", "VARCHAR(9)", false), "'it''s'"),
           withDefault(col("c", "DATETIME", false), "CURRENT_TIMESTAMP"), col("d", "INT"), generated(col("g", "INT"))}),
       {{"a", I(1)}},
       std::nullopt,
       {{"a", I(1)}},
       {{"a", I(1)}, {"b", T("it's")}, {"d", WireValue::Null()}}},
      {"CHAR to CHAR keeps the blank",
       ob({col("c", "CHAR(4)")}),
       ob({col("c", "CHAR(4)")}),
       {{"c", T("ab ")}},
       std::nullopt,
       {{"c", T("ab ")}},
       {{"c", T("ab ")}}},
      {"update writes only what changes",
       ob({key("id", "INT"), col("a", "INT"), col("b", "VARCHAR(9)")}),
       ob({key("id", "INT"), col("a", "DECIMAL(10,2)"), col("b", "VARCHAR(9)"), generated(col("g", "INT"))}),
       {{"id", I(1)}, {"a", I(5)}, {"b", T("new")}},
       Row{{"id", I(1)}, {"a", WireValue::Number("5.00")}, {"b", T("old")}, {"g", I(9)}},
       {{"b", T("new")}},
       {{"id", I(1)}, {"a", WireValue::Number("5.00")}, {"b", T("new")}}},
      {"update equal in form writes nothing",
       ob({key("id", "INT"), col("a", "INT")}),
       ob({key("id", "BIGINT"), col("a", "BIGINT")}),
       {{"id", T("1")}, {"a", T("7")}},
       Row{{"id", I(1)}, {"a", I(7)}},
       {},
       {{"id", I(1)}, {"a", I(7)}}},
      {"skipped columns are passed over",
       kb({key("id", "INT"), col("o", "OID")}),
       kb({key("id", "INT"), col("o", "INT")}),
       {{"id", I(1)}, {"o", T("not even an oid")}},
       Row{{"id", I(1)}, {"o", I(3)}},
       {},
       {{"id", I(1)}, {"o", I(3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skip set goes to every case, but only the last one has a column named o, so the others
    // behave as if nothing were skipped.
    const auto r = run(c.source, c.target, c.row, c.existing ? &*c.existing : nullptr, nameSet{"o"});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.write, c.write);
    EXPECT_EQ(r.after, c.after);
  }
}

TEST(PrepareRow, OnePreparerForRowsOfChangingColumns) {
  // A preparer reused across rows gives each row what a preparer of its own gives,
  // whichever columns the row before wrote.
  const std::vector<Column> sourceColumns = {key("id", "INT"), col("a", "INT"), col("b", "VARCHAR(9)"),
                                             col("r", "INT"), col("z", "INT")};
  // Covers the ways a target column can be filled when the row omits it: a and z may become NULL,
  // b and y have literal defaults, r is NOT NULL without a default and so forces a refusal, and g
  // is generated.
  const std::vector<Column> targetColumns = {key("id", "INT"),
                                             col("a", "INT"),
                                             withDefault(col("b", "VARCHAR(9)", false), "'dflt'"),
                                             col("r", "INT", false),
                                             withDefault(col("y", "INT"), "4"),
                                             col("z", "INT"),
                                             generated(col("g", "INT"))};
  domain::PlanTable plan = domain::NewPlanTable("t");
  plan.Source.Name = "t";
  plan.Source.Columns = sourceColumns;
  plan.Target = fixtures::table("t", targetColumns);
  domain::PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = std::string(domain::engineName(Engine::OceanBase));
  cfg.SourceMode = cfg.TargetMode = "MySQL";
  cfg.TargetSchema = "s";
  const auto S = dataColumns(sourceColumns, Engine::OceanBase, "MySQL");
  const auto Ty = dataColumns(targetColumns, Engine::OceanBase, "MySQL");
  const valueMap defaults = projectedDefaults(targetColumns, Ty, Engine::OceanBase);
  // Built once, before any row is seen, so whatever it keeps between calls must not depend on the
  // columns of an earlier row.
  const rowPreparer shared(plan, defaults, S, Ty, cfg);
  struct Step {
    Row row;
    nameSet skip;
  };
  // The order matters. The first two rows share a column set, the third widens it to all source
  // columns, and the fourth has the same columns but skips z, so columns alone do not identify a
  // layout. Refused rows then sit between accepted ones, to show that a failure leaves nothing
  // behind for the next row. The last steps skip the NOT NULL column r and the key id.
  const std::vector<Step> steps = {
      {{{"id", I(1)}, {"r", I(2)}}, {}},
      {{{"id", I(2)}, {"r", I(3)}}, {}},
      {{{"a", I(1)}, {"b", T("x")}, {"id", I(3)}, {"r", I(4)}, {"z", I(5)}}, {}},
      {{{"a", I(1)}, {"b", T("x")}, {"id", I(4)}, {"r", I(4)}, {"z", I(5)}}, {"z"}},
      {{{"a", I(1)}, {"id", I(5)}}, {}},  // leaves r null
      {{{"id", I(6)}, {"r", WireValue::Null()}}, {}},
      {{{"b", T("x")}, {"id", I(7)}, {"r", I(4)}}, {"r"}},
      {{{"id", I(8)}, {"r", I(9)}}, {}},
      {{{"id", I(9)}, {"r", I(9)}, {"z", I(1)}}, {"id"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto mine = shared.prepare(steps[i].row, nullptr, steps[i].skip);
    const auto alone = prepareRow(plan, steps[i].row, nullptr, defaults, S, Ty, steps[i].skip, cfg);
    // An ASSERT rather than an EXPECT: it ends the test on a mismatch, so the code below can read
    // the error or the value of both results knowing they are in the same state.
    ASSERT_EQ(mine.has_value(), alone.has_value());
    if (!alone) {
      EXPECT_EQ(mine.error().message(), alone.error().message());
      continue;
    }
    EXPECT_EQ(mine->write, alone->write);
    EXPECT_EQ(mine->after, alone->after);
    // The converted form is compared as well, which run does not expose.
    EXPECT_EQ(mine->converted.write, alone->converted.write);
  }
  // The rows before the refusals were planned as written.
  const auto third = shared.prepare(steps[2].row, nullptr, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->after, (Row{{"a", I(1)}, {"b", T("x")}, {"id", I(3)}, {"r", I(4)}, {"y", T("4")}, {"z", I(5)}}));
}

TEST(PrepareRow, UserRuleMapping) {
  // Incompatible pairs pass only when the plan's own rule maps this very
  // column to this very target type.
  auto rule = [](std::string target) -> ruleMappingLookup {
    // The target name is captured by value, because the returned lookup outlives the call to rule.
    // An empty optional means that no rule covers the column.
    return [target](std::string_view, std::string_view table, std::string_view column,
                    const domain::PlanConfig&) -> std::optional<std::string> {
      if (table == "t" && column == "c") return target;
      return std::nullopt;
    };
  };
  struct Case {
    const char* name;
    side source, target;
    WireValue value;
    ruleMappingLookup mapped;
    std::string error;
    // Compared only when error is empty; refused cases leave it unset.
    WireValue written;
  };
  // The same INT to BOOLEAN pair is tried without a lookup, with a matching rule, and with a rule
  // naming SMALLINT; only the matching one turns 1 into true. A rule does not switch off checks on
  // the value, so the lone brace is still refused as JSON, while well-formed JSON reaches TEXT
  // unchanged. Nor does it open every pair: DATE to INTEGER is refused even though the rule names
  // INTEGER exactly.
  const std::vector<Case> cases = {
      {"no lookup",
       ob({col("c", "INT")}),
       kb({col("c", "BOOLEAN")}),
       I(1),
       {},
       "字段 c 的来源类型 INTEGER 与目标类型 BOOLEAN 不兼容",
       {}},
      {"integer into boolean", ob({col("c", "INT")}), kb({col("c", "BOOLEAN")}), I(1), rule("BOOLEAN"), "",
       WireValue::Bool(true)},
      {"boolean into integer", kb({col("c", "BOOLEAN")}), ob({col("c", "INT")}), WireValue::Bool(true), rule("INT"), "",
       I(1)},
      {"JSON into text", kb({col("c", "JSONB")}), ob({col("c", "TEXT")}), T(R"({"a":1})"), rule("TEXT"), "",
       T(R"({"a":1})")},
      {"malformed JSON into text",
       kb({col("c", "JSONB")}),
       ob({col("c", "TEXT")}),
       T("{"),
       rule("TEXT"),
       "字段 c 的来源类型 JSONB 与目标类型 TEXT 不兼容",
       {}},
      {"rule names another target type",
       ob({col("c", "INT")}),
       kb({col("c", "BOOLEAN")}),
       I(1),
       rule("SMALLINT"),
       "字段 c 的来源类型 INTEGER 与目标类型 BOOLEAN 不兼容",
       {}},
      {"mapped pair of other kinds",
       ob({col("c", "DATE")}),
       kb({col("c", "INTEGER")}),
       T("2024-01-02"),
       rule("INTEGER"),
       "字段 c 的来源类型 DATE 与目标类型 INTEGER 不兼容",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is always an insert with the single column c, the name the rule lookup answers for.
    const auto r = run(c.source, c.target, Row{{"c", c.value}}, nullptr, {}, c.mapped);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.write, (Row{{"c", c.written}}));
    }
  }
}

}  // namespace
}  // namespace zarn::transfer
