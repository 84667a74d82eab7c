// The data statements of one plan table: texts, argument order, preview
// literals and the refusals, on each engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/records.h"
#include "transfer/data/data_statements.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::DataChange;
using domain::Row;
using domain::SqlArg;
using domain::Statement;
using domain::WireValue;

// Assembles small plan tables in memory, passes them to buildDataStatements and compares the SQL
// text, arguments, expected row counts, transaction marks and error messages with exact values. A
// test usually starts from table(), adds changes made by insert() and update(), and then reads the
// outcome through build() when statements are wanted or refusal() when an error is. Some tests go
// one step lower and call placeBoundValue with an argument list that it appends to. Fixtures are
// made inside the tests, so a test may alter its plan freely without touching another one.
WireValue I(int64_t i) { return WireValue::Int(i); }
WireValue T(std::string s) { return WireValue::Text(std::move(s)); }

// Nullable is derived from pk: a key column comes out as not nullable, all others as nullable. The
// type text is passed on as declared and is not checked here.
domain::Column col(std::string name, std::string type, bool pk = false) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = !pk;
  c.PrimaryKey = pk;
  return c;
}

// buildDataStatements needs both halves: the plan holds the table and its changes, the config
// names the engines and the target schema.
struct fixture {
  domain::PlanTable plan;
  domain::PlanConfig cfg;
};

// Table "t" in schema "s" with id integer key and texts b and c.
fixture table(Engine engine, std::string mode = "upsert") {
  fixture f;
  // One engine name serves as both source and target, so these plans never cross engines unless a
  // test rewrites the config.
  std::string name(domain::engineName(engine));
  f.cfg.Kind = "data";
  f.cfg.SourceEngine = name;
  f.cfg.TargetEngine = name;
  f.cfg.TargetSchema = "s";
  const std::string text = engine == Engine::OceanBase ? "varchar(20)" : "text";
  std::vector<domain::Column> columns = {col("id", "integer", true), col("b", text), col("c", text)};
  f.plan.Name = "t";
  f.plan.Source.Name = "t";
  f.plan.Source.IncludeData = true;
  // Tests that need a further column push it onto the target's list and leave this one alone,
  // since it is the target's columns that give written values their types.
  f.plan.Source.Columns = columns;
  domain::DbTable target;
  target.Name = "t";
  target.Kind = "table";
  target.Columns = columns;
  f.plan.Target = target;
  f.plan.WriteMode = std::move(mode);
  // Leaves the change list present but empty. The tests push through it without a check, so it has
  // to exist before table() returns.
  f.plan.Data.emplace();
  return f;
}

// Before stays unset, as an insert has nothing to guard. An empty row is accepted and stands for a
// row made of defaults only.
DataChange insert(Row write) {
  DataChange c;
  c.Status = "insert";
  c.Write = std::move(write);
  return c;
}

// The before row feeds the WHERE clause with the key and the old values, and the write row feeds
// SET. A written column without an old value in the before row is refused, so callers must supply
// both.
DataChange update(Row before, Row write) {
  DataChange c;
  c.Status = "update";
  c.Before = std::move(before);
  c.Write = std::move(write);
  return c;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure it
// returns an empty list, so callers assert the size before they index. The streamed message is
// evaluated only when the expectation fails, which keeps r.error() from being read on success.
std::vector<Statement> build(const fixture& f, bool preview = false) {
  auto r = buildDataStatements(preview, f.plan, f.cfg, nullptr);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<Statement>{};
}

// Success is turned into a text of its own, so a missing refusal shows up as an ordinary mismatch
// with the wanted message.
std::string refusal(const fixture& f) {
  auto r = buildDataStatements(false, f.plan, f.cfg, nullptr);
  return r ? "(no refusal)" : r.error().message();
}

TEST(DataStatements, UpdateArgumentsAreSetValuesThenGuardValues) {
  struct row {
    Engine engine;
    std::string sql;
  } rows[] = {
      {Engine::KingbaseES, R"(UPDATE "s"."t" SET "b" = $1, "c" = $2 WHERE "id" = $3 AND "b" = $4 AND "c" = $5)"},
      {Engine::OceanBase, "UPDATE `s`.`t` SET `b` = ?, `c` = ? WHERE `id` = ? AND `b` = ? AND `c` = ?"},
  };
  for (const auto& r : rows) {
    fixture f = table(r.engine);
    // The write row names c before b, yet SET is expected to list b first: the order in which a
    // test spells out a row does not decide the order in the statement.
    f.plan.Data->push_back(update({{"id", I(7)}, {"b", T("b0")}, {"c", T("c0")}}, {{"c", T("c1")}, {"b", T("b1")}}));
    auto st = build(f);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].SQL, r.sql);
    // SET values come first, then the key, then the old values, matching $1 to $5. OceanBase's
    // question marks carry no numbers, so there the position in this list is the only link between
    // a value and its column.
    EXPECT_EQ(st[0].Args, (std::vector<SqlArg>{"b1", "c1", int64_t{7}, "b0", "c0"}));
    // The guard matches no row once b or c has changed in the target, so an affected count other
    // than 1 reveals that the row is no longer as planned.
    EXPECT_EQ(st[0].ExpectAffected, 1);
    EXPECT_FALSE(st[0].NonTransactional);
  }
}

TEST(DataStatements, NullBeforeValueAddsNoArgument) {
  fixture f = table(Engine::openGauss);
  f.plan.Data->push_back(update({{"id", I(1)}, {"b", WireValue::Null()}, {"c", T("x")}}, {{"b", T("y")}, {"c", T("z")}}));
  auto st = build(f);
  ASSERT_EQ(st.size(), 1u);
  // A comparison with NULL is never true in SQL, so the old null must become IS NULL. It takes no
  // placeholder, and the numbering closes up: id is $3 and the guard on c is $4, not $5.
  EXPECT_EQ(st[0].SQL, R"(UPDATE "s"."t" SET "b" = $1, "c" = $2 WHERE "id" = $3 AND "b" IS NULL AND "c" = $4)");
  EXPECT_EQ(st[0].Args, (std::vector<SqlArg>{"y", "z", int64_t{1}, "x"}));
}

TEST(DataStatements, InsertsAndTruncate) {
  struct row {
    Engine engine;
    std::string mode;
    std::vector<std::string> sql;
    // Whether the TRUNCATE must be marked as NonTransactional. It is read only for the
    // truncate-insert rows, so the value in the plain insert row has no effect.
    bool truncateOutside;
  } rows[] = {
      {Engine::KingbaseES,
       "truncate-insert",
       {R"(TRUNCATE TABLE "s"."t" CONTINUE IDENTITY RESTRICT)", R"(INSERT INTO "s"."t" ("B", "a") VALUES ($1, $2))",
        R"(INSERT INTO "s"."t" DEFAULT VALUES)"},
       false},
      {Engine::OceanBase,
       "truncate-insert",
       {"TRUNCATE TABLE `s`.`t`", "INSERT INTO `s`.`t` (`B`, `a`) VALUES (?, ?)", "INSERT INTO `s`.`t` () VALUES ()"},
       true},
      {Engine::openGauss,
       "insert",
       {R"(INSERT INTO "s"."t" ("B", "a") VALUES ($1, $2))", R"(INSERT INTO "s"."t" DEFAULT VALUES)"},
       false},
  };
  for (const auto& r : rows) {
    fixture f = table(r.engine, r.mode);
    // The columns are added as a, then B, and the row below is spelled the same way, but the
    // statement lists B first. Names sort by byte, where capitals come before small letters, so
    // the arguments are 1 for B and then 2 for a.
    f.plan.Target->Columns->push_back(col("a", "integer"));
    f.plan.Target->Columns->push_back(col("B", "integer"));
    f.plan.Data->push_back(insert({{"a", I(2)}, {"B", I(1)}}));
    // A row without values still has to create a row. KingbaseES and openGauss write DEFAULT
    // VALUES for it, OceanBase an empty column list with an empty value list.
    f.plan.Data->push_back(insert(Row{}));
    auto st = build(f);
    ASSERT_EQ(st.size(), r.sql.size());
    for (size_t i = 0; i < st.size(); ++i) EXPECT_EQ(st[i].SQL, r.sql[i]);
    // Index of the first insert: 1 when a TRUNCATE precedes it, 0 otherwise.
    const size_t first = r.mode == "truncate-insert" ? 1 : 0;
    if (first) {
      EXPECT_EQ(st[0].NonTransactional, r.truncateOutside);
      // No row count is expected of a TRUNCATE, so nothing may be compared with the number of rows
      // it removes.
      EXPECT_FALSE(st[0].ExpectAffected);
      EXPECT_TRUE(st[0].Args.empty());
    }
    EXPECT_EQ(st[first].Args, (std::vector<SqlArg>{int64_t{1}, int64_t{2}}));
    // The last statement is the insert of defaults, which is still expected to add exactly one
    // row.
    EXPECT_EQ(st.back().ExpectAffected, 1);
  }
}

TEST(DataStatements, PreviewWritesValuesInline) {
  struct row {
    Engine engine;
    // The smallest bigint is spelled as a subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal, and the minus sign is applied only after the literal is read.
    WireValue value;
    std::string declaration;
    // The text wanted between the brackets of VALUES. With a backslash, OceanBase gets hex bytes,
    // a\b giving 61 5c 62, which read the same whatever the session does with backslashes.
    // KingbaseES switches to the E'' form and doubles both the backslash and the quote. Binary
    // columns take base64 text and come out as hex.
    std::string literal;
  } rows[] = {
      {Engine::OceanBase, T("a\\b"), "varchar(20)", "CONVERT(X'615c62' USING utf8mb4)"},
      {Engine::KingbaseES, T("a\\'b"), "text", R"(E'a\\''b')"},
      {Engine::openGauss, T("it's"), "text", "'it''s'"},
      {Engine::openGauss, T("AP8="), "bytea", "decode('00ff', 'hex')"},
      {Engine::OceanBase, T("AQ=="), "blob", "X'01'"},
      {Engine::openGauss, WireValue::Float64(1e6), "double precision", "1e+06"},
      {Engine::openGauss, WireValue::Float64(1.5e-5), "double precision", "1.5e-05"},
      {Engine::openGauss, WireValue::Float64(0.25), "double precision", "0.25"},
      {Engine::KingbaseES, WireValue::Bool(true), "boolean", "TRUE"},
      {Engine::KingbaseES, WireValue::Null(), "integer", "NULL"},
      {Engine::OceanBase, I(-9223372036854775807 - 1), "bigint", "-9223372036854775808"},
  };
  for (const auto& r : rows) {
    fixture f = table(r.engine, "insert");
    // Only v is written, so id, b and c stay out of the statement and the literal can be compared
    // on its own.
    f.plan.Target->Columns->push_back(col("v", r.declaration));
    f.plan.Data->push_back(insert({{"v", r.value}}));
    auto st = build(f, true);
    ASSERT_EQ(st.size(), 1u) << r.literal;
    const std::string q = r.engine == Engine::OceanBase ? "`" : "\"";
    EXPECT_EQ(st[0].SQL, "INSERT INTO " + q + "s" + q + "." + q + "t" + q + " (" + q + "v" + q + ") VALUES (" +
                             r.literal + ")");
    // The values already stand in the text, so a leftover argument would have no placeholder to
    // belong to.
    EXPECT_TRUE(st[0].Args.empty());
  }
}

// A preview writes the plain values of inserts straight into the text; it must
// give what placing their bound values gives, refusals included.
TEST(DataStatements, PreviewLiteralsMatchTheirBoundValues) {
  // Each declaration meets every value of the list below, so pairs that do not fit are tested as
  // well, and their error texts have to agree too.
  const std::vector<std::pair<Engine, std::vector<std::string>>> fields = {
      {Engine::KingbaseES,
       {"integer", "smallint", "bigint", "text", "varchar(3)", "char(3)", "date", "boolean", "numeric(5,2)"}},
      {Engine::openGauss, {"integer", "tinyint", "text", "varchar(3)", "date", "boolean"}},
      {Engine::OceanBase,
       {"int", "tinyint", "int unsigned", "bigint unsigned", "varchar(3)", "char(3)", "text", "date", "tinyint(1)"}},
  };
  // Values on both sides of limits: 127 and 128 for a signed tinyint, -32769 just below smallint,
  // 2147483647 and 2147483648 around integer, three and four characters for varchar(3). 2023-02-29
  // is no calendar date. The text with a zero byte gets its length explicitly, because a plain
  // literal would end at that byte.
  const std::vector<WireValue> values = {WireValue::Null(),
                                         I(0),
                                         I(-1),
                                         I(127),
                                         I(128),
                                         I(-32769),
                                         I(2147483647),
                                         I(2147483648),
                                         I(-9223372036854775807 - 1),
                                         I(9223372036854775807),
                                         T("abc"),
                                         T("abcd"),
                                         T("ab "),
                                         T("it's"),
                                         T("a\\b"),
                                         T("é中"),
                                         T("éé中中"),
                                         T(std::string("a\0b", 3)),
                                         T("\xff"),
                                         T("2024-02-29"),
                                         T("2023-02-29"),
                                         T("0000-01-01"),
                                         T("12"),
                                         WireValue::Bool(true),
                                         WireValue::Bool(false),
                                         WireValue::Number("7"),
                                         WireValue::Float64(2.5)};
  for (const auto& [engine, declarations] : fields) {
    for (const auto& declaration : declarations) {
      const fieldType field = dataColumns({col("v", declaration)}, engine, "").at("v");
      for (size_t i = 0; i < values.size(); ++i) {
        const WireValue& value = values[i];
        // Stands when boundValueFor yields nothing for the pair. Otherwise the result of placing
        // the bound value replaces it, be that a literal or an error of its own.
        std::string want = "error: 字段 v 的值不符合目标字段类型";
        if (auto bound = boundValueFor(value, field)) {
          std::vector<SqlArg> args;
          auto placed = placeBoundValue(*bound, field, "v", engine, true, args);
          want = placed ? *placed : "error: " + placed.error().message();
        }
        fixture f = table(engine, "insert");
        f.plan.Target->Columns->push_back(col("v", declaration));
        f.plan.Data->push_back(insert({{"v", value}}));
        auto r = buildDataStatements(true, f.plan, f.cfg, nullptr);
        std::string got = r ? (*r)[0].SQL : "error: " + r.error().message();
        if (r) {
          // Cuts the literal out of the whole statement. The marker has 8 characters and the
          // closing bracket 1, hence the 9: for a text ending in VALUES (7), 10 characters remain
          // from open, and the cut takes 10 - 9 = 1 of them, the 7. None of the values contains
          // the marker, so the last match is the right one.
          const size_t open = got.rfind("VALUES (");
          got = got.substr(open + 8, got.size() - open - 9);
        }
        // Values are named by their index, since some hold bytes that would not print.
        EXPECT_EQ(got, want) << domain::engineName(engine) << " " << declaration << " value " << i;
      }
    }
  }
}

TEST(DataStatements, TypedArgumentsHaveTheirWrappers) {
  std::vector<SqlArg> args;
  // The calls share one argument list, and a placeholder's number follows from its length. By the
  // time the blob is placed, the bitmap has added one argument and the spatial value two, so the
  // blob gets $4.
  auto place = [&](const boundValue& b, const fieldType& field, Engine engine, bool preview = false) {
    auto r = placeBoundValue(b, field, "v", engine, preview, args);
    return r ? *r : "error: " + r.error().message();
  };
  const fieldType plain = classify("text", Engine::KingbaseES);
  EXPECT_EQ(place(kingbaseBitLiteral{"1010"}, plain, Engine::KingbaseES), "B'1010'");
  EXPECT_EQ(place(oceanBitmapArgument{""}, plain, Engine::OceanBase), "rb_build_empty()");
  // Neither call so far binds anything: the bits are written into the text, and rb_build_empty()
  // has no placeholder.
  EXPECT_TRUE(args.empty());
  EXPECT_EQ(place(oceanBitmapArgument{"1,2"}, plain, Engine::OceanBase), "rb_from_string(?)");
  EXPECT_EQ(place(oceanSpatialArgument{"wkb", 4326}, plain, Engine::OceanBase), "ST_GeomFromWKB(?, ?)");
  EXPECT_EQ(place(kingbaseBlobArgument{"x"}, plain, Engine::KingbaseES), "CAST($4 AS pg_catalog.bytea)");
  EXPECT_EQ(place(pgCharArgument{65}, plain, Engine::openGauss), R"(CAST(CAST($5 AS pg_catalog.int4) AS pg_catalog."char"))");
  EXPECT_EQ(place(pgCharArrayArgument{"{65}"}, plain, Engine::openGauss),
            R"(CAST(CAST($6 AS pg_catalog.int4[]) AS pg_catalog."char"[]))");
  // Bytes are bound as SqlBytes, apart from plain strings, and the spatial value adds its bytes
  // before its number, in the order of its two question marks.
  EXPECT_EQ(args, (std::vector<SqlArg>{"1,2", domain::SqlBytes{"wkb"}, int64_t{4326}, domain::SqlBytes{"x"},
                                       int64_t{65}, "{65}"}));
}

TEST(DataStatements, BinaryArgumentsKeepTheirPlaceInPreviews) {
  const fieldType sparse = classify("pg_catalog.sparsevec(3)", Engine::openGauss);
  std::vector<SqlArg> args;
  auto executable = placeBoundValue(openGaussSparseArgument{"\x01"}, sparse, "v", Engine::openGauss, false, args);
  ASSERT_TRUE(executable) << executable.error().message();
  EXPECT_EQ(args, (std::vector<SqlArg>{domain::SqlBinaryParameter{"\x01"}}));
  EXPECT_EQ(*executable, "CAST($1 AS pg_catalog.sparsevec(3))");
  // Starts the numbering again, so the preview gets $1 as the executable form did.
  args.clear();
  auto preview = placeBoundValue(openGaussSparseArgument{"\x01"}, sparse, "v", Engine::openGauss, true, args);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(*preview, "CAST($1 AS pg_catalog.sparsevec(3)) /* openGauss 原生二进制参数 */");
  // The bytes are not shown in a preview, but a null argument holds their position. Placeholder
  // and argument list therefore still agree, and values placed later keep their numbers.
  EXPECT_EQ(args, (std::vector<SqlArg>{SqlArg()}));
}

TEST(DataStatements, InlineBitsAreCheckedWhereTheyAreWritten) {
  const fieldType fixed = classify("bit(4)", Engine::KingbaseES);
  ASSERT_TRUE(fixed.fixed);
  // Bits go into the statement text and not into the arguments, so placeBoundValue itself must
  // refuse whatever is not a valid run of 0 and 1. One of these would otherwise close its quote
  // early and carry on as SQL.
  for (std::string bits : {"10x1", "1' OR '1'='1", "", "12"}) {
    std::vector<SqlArg> args;
    auto r = placeBoundValue(kingbaseBitLiteral{bits}, fixed, "flags", Engine::KingbaseES, false, args);
    ASSERT_FALSE(r) << bits;
    EXPECT_EQ(r.error().message(), "字段 flags 的值不符合目标字段类型");
  }
}

// Inserts of rows that share their names share one text as long as every value
// is placed bare; a value with a placement of its own takes the general way,
// and so do the rows of its shape after it.
TEST(DataStatements, InsertsOfOneShapeShareTheirText) {
  fixture f = table(Engine::KingbaseES, "insert");
  f.plan.Target->Columns->push_back(col("f", "bit(4)"));
  // Rows of one shape point to the same names object, and their values must be given in the order
  // of those names.
  auto plainNames = std::make_shared<domain::RowNames>(domain::RowNames{"b", "c", "id"});
  auto bitNames = std::make_shared<domain::RowNames>(domain::RowNames{"b", "f", "id"});
  auto plain = [&](std::string b, WireValue c, int64_t id) {
    return insert(Row(plainNames, {T(std::move(b)), std::move(c), I(id)}));
  };
  f.plan.Data->push_back(plain("b1", T("c1"), 1));
  // In an insert a null is still a bound argument, unlike in the guard of an update, so this row
  // keeps the shared text with its null as $2.
  f.plan.Data->push_back(plain("b2", WireValue::Null(), 2));
  f.plan.Data->push_back(insert(Row(bitNames, {T("b3"), T("1010"), I(3)})));
  // Same shape as the row before but other bits. Reusing that row's text would write 1010 again
  // instead of 0110.
  f.plan.Data->push_back(insert(Row(bitNames, {T("b4"), T("0110"), I(4)})));
  // Returns to the first shape after rows of another one, which must not have left their text or
  // numbering behind.
  f.plan.Data->push_back(plain("b5", T("c5"), 5));
  const std::string plainSQL = R"(INSERT INTO "s"."t" ("b", "c", "id") VALUES ($1, $2, $3))";
  const std::vector<std::pair<std::string, std::vector<SqlArg>>> want = {
      {plainSQL, {"b1", "c1", int64_t{1}}},
      {plainSQL, {"b2", SqlArg(), int64_t{2}}},
      {R"(INSERT INTO "s"."t" ("b", "f", "id") VALUES ($1, B'1010', $2))", {"b3", int64_t{3}}},
      {R"(INSERT INTO "s"."t" ("b", "f", "id") VALUES ($1, B'0110', $2))", {"b4", int64_t{4}}},
      {plainSQL, {"b5", "c5", int64_t{5}}},
  };
  auto st = build(f);
  ASSERT_EQ(st.size(), want.size());
  for (size_t i = 0; i < st.size(); ++i) {
    EXPECT_EQ(st[i].SQL, want[i].first) << i;
    EXPECT_EQ(st[i].Args, want[i].second) << i;
  }
  // A value that does not fit is named whichever way its row takes.
  f.plan.Data->push_back(insert(Row(plainNames, {T("b6"), T("c6"), T("six")})));
  EXPECT_EQ(refusal(f), "字段 id 的值不符合目标字段类型");
  // Replaces the bad row instead of adding another, because the earlier one would be refused first
  // and hide this message.
  f.plan.Data->back() = insert(Row(bitNames, {T("b6"), T("10x1"), I(6)}));
  EXPECT_EQ(refusal(f), "字段 f 的值不符合目标字段类型");
}

TEST(DataStatements, Refusals) {
  struct row {
    std::string message;
    // Spoils one thing in a plan that would otherwise be accepted: a KingbaseES upsert holding one
    // good insert. The message can then be traced to that single change.
    std::function<void(fixture&)> change;
  } rows[] = {
      {"同步对象或目标范围无效", [](fixture& f) { f.cfg.TargetEngine = "Oracle"; }},
      {"目标表未就绪或来源没有采集数据", [](fixture& f) { f.plan.Target.reset(); }},
      {"目标表未就绪或来源没有采集数据", [](fixture& f) { f.plan.Target->Kind = "view"; }},
      {"目标表未就绪或来源没有采集数据", [](fixture& f) { f.plan.Source.IncludeData = false; }},
      {"未知数据变更操作",
       [](fixture& f) {
         DataChange c = insert({{"b", T("x")}});
         // The change is a proper insert apart from its status, so the refusal can come only from
         // the unknown operation.
         c.Status = "delete";
         f.plan.Data->push_back(c);
       }},
      {"更新计划缺少主键、原值或写入字段",
       [](fixture& f) {
         // The update itself is complete with key, old value and new value; what makes it refused
         // is a write mode other than upsert.
         f.plan.WriteMode = "insert";
         f.plan.Data->push_back(update({{"id", I(1)}, {"b", T("x")}}, {{"b", T("y")}}));
       }},
      {"更新计划缺少主键、原值或写入字段",
       [](fixture& f) {
         f.plan.WriteMode = "truncate-insert";
         f.plan.Data->push_back(update({{"id", I(1)}, {"b", T("x")}}, {{"b", T("y")}}));
       }},
      {"更新计划缺少主键、原值或写入字段",
       [](fixture& f) { f.plan.Data->push_back(update(Row{}, {{"b", T("y")}})); }},
      {"更新计划缺少主键、原值或写入字段",
       [](fixture& f) { f.plan.Data->push_back(update({{"id", I(1)}}, Row{})); }},
      {"更新计划缺少主键、原值或写入字段",
       [](fixture& f) {
         // Without a key column in the target there is nothing to find the row by, even though the
         // before row holds id.
         for (auto& c : *f.plan.Target->Columns) c.PrimaryKey = false;
         f.plan.Data->push_back(update({{"id", I(1)}, {"b", T("x")}}, {{"b", T("y")}}));
       }},
      {"缺少字段 b 的目标原值", [](fixture& f) { f.plan.Data->push_back(update({{"id", I(1)}}, {{"b", T("y")}})); }},
      {"目标字段 pos（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行，不能清空目标表",
       [](fixture& f) {
         f.plan.Target->Columns->push_back(col("pos", "tid"));
         // No row writes pos here. The mode alone is refused, as emptying the table would lose the
         // stored positions, and the message ends with that additional reason.
         f.plan.WriteMode = "truncate-insert";
       }},
      {"目标字段 pos（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行",
       [](fixture& f) {
         f.plan.Target->Columns->push_back(col("pos", "tid"));
         f.plan.Data->push_back(insert({{"pos", T("(0,1)")}}));
       }},
      {"目标字段 pos（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行",
       [](fixture& f) {
         f.plan.Target->Columns->push_back(col("pos", "tid"));
         f.plan.Data->push_back(update({{"id", I(1)}, {"b", T("x")}, {"pos", T("(0,1)")}}, {{"pos", T("(0,2)")}}));
       }},
      {"字段 zz 未在目标表中定义", [](fixture& f) { f.plan.Data->push_back(insert({{"zz", T("y")}})); }},
      {"字段 id 的值不符合目标字段类型", [](fixture& f) { f.plan.Data->push_back(insert({{"id", T("seven")}})); }},
  };
  for (const auto& r : rows) {
    fixture f = table(Engine::KingbaseES);
    f.plan.Data->push_back(insert({{"id", I(1)}}));
    r.change(f);
    EXPECT_EQ(refusal(f), r.message);
  }
}

// A column that needs manual handling fails an upsert only where one of its
// values is rendered.
TEST(DataStatements, ManualColumnIsDeferredUntilAValueIsRendered) {
  fixture f = table(Engine::KingbaseES);
  f.plan.Target->Columns->push_back(col("pos", "tid"));
  f.plan.Data->push_back(insert({{"id", I(1)}}));
  // pos appears only in the before row, and not among the written columns. The guard wanted below
  // names just id and b, so the tid column is never rendered.
  f.plan.Data->push_back(update({{"id", I(2)}, {"b", T("x")}, {"pos", WireValue::Null()}}, {{"b", T("y")}}));
  auto st = build(f);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].SQL, R"(UPDATE "s"."t" SET "b" = $1 WHERE "id" = $2 AND "b" = $3)");
}

TEST(DataStatements, GuardComparesTextFormsOfTypesWithoutEquality) {
  fixture f = table(Engine::openGauss);
  f.plan.Target->Columns->push_back(col("p", "point"));
  f.plan.Target->Columns->push_back(col("x", "xml[]"));
  f.plan.Data->push_back(update({{"id", I(1)}, {"p", T("(1,2)")}, {"x", T("{<a/>}")}},
                                {{"p", T("(3,4)")}, {"x", T("{<b/>}")}}));
  auto st = build(f);
  ASSERT_EQ(st.size(), 1u);
  // The old value is first cast to the column's type and then to text, so both sides are in the
  // server's own spelling before they are compared. The C collation makes that a comparison of
  // bytes. Only the guard needs this; SET assigns the bare placeholders, and id keeps its plain
  // equality.
  EXPECT_EQ(st[0].SQL, R"(UPDATE "s"."t" SET "p" = $1, "x" = $2 WHERE "id" = $3 AND )"
                       R"((CAST("p" AS text) COLLATE "C") = (CAST(CAST($4 AS POINT) AS text) COLLATE "C") AND )"
                       R"((CAST("x" AS text) COLLATE "C") = (CAST(CAST($5 AS XML[]) AS text) COLLATE "C"))");
}

}  // namespace
}  // namespace zarn::transfer
