/*
 * Compares the SQL text rendered for names, literals, types, defaults, columns and indexes with
 * exact expected strings, without running any of it. Most tests are tables of cases looped over
 * one function, with the engine as part of the input because the same declaration can render
 * differently or be refused. The type and default functions signal refusal with an empty optional,
 * while the column and index functions return an error whose message is compared too. Those
 * messages are therefore part of what is pinned down here, and a change of wording fails the
 * tests.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "transfer/engine_text.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

constexpr Engine OB = Engine::OceanBase;
constexpr Engine KB = Engine::KingbaseES;
constexpr Engine OG = Engine::openGauss;

// The engine is stored as its name, not as the enum, so the functions that take a config have to
// find the engine again from that text.
domain::PlanConfig config(Engine engine, std::string schema) {
  domain::PlanConfig c;
  c.TargetEngine = std::string(domain::engineName(engine));
  c.TargetSchema = std::move(schema);
  return c;
}

// Only the engine's own quote character is doubled: a"b becomes "a""b" on KingbaseES but stays
// `a"b` in backticks on OceanBase. Schema and name are quoted separately, so the dot between them
// is never inside the quotes.
TEST(PlanSQL, QualifyQuotesSchemaAndName) {
  EXPECT_EQ(qualify("a\"b", config(KB, "s")), R"("s"."a""b")");
  EXPECT_EQ(qualify("a\"b", config(OB, "s")), "`s`.`a\"b`");
  EXPECT_EQ(qualify("x`; DROP TABLE t; --", config(OB, "db`")), "`db```.`x``; DROP TABLE t; --`");
  EXPECT_EQ(qualify("t", config(OG, "public")), R"("public"."t")");
}

// A value without a backslash is put in plain quotes with inner quotes doubled. With a backslash,
// KingbaseES and openGauss get an E'' string with backslashes doubled as well, while OceanBase
// gets the UTF-8 bytes in hex: a\b'c is 61 5c 62 27 63. Neither form depends on whether the server
// reads backslashes in plain strings as escapes.
TEST(PlanSQL, QuoteLiteral) {
  struct Case {
    std::string value;
    Engine engine;
    std::string want;
  } cases[] = {
      {"it's", OB, "'it''s'"},
      {"it's", KB, "'it''s'"},
      {"it's", OG, "'it''s'"},
      {"a\\b'c", KB, "E'a\\\\b''c'"},
      {"a\\b'c", OG, "E'a\\\\b''c'"},
      {"a\\b'c", OB, "CONVERT(X'615c622763' USING utf8mb4)"},
      {"x'); DROP TABLE t; --", KB, "'x''); DROP TABLE t; --'"},
      {"", OB, "''"},
      {"中", OB, "'中'"},
      {"''", KB, "''''''"},
      {"'a'", OB, "'''a'''"},
      {"\\'\\", OG, "E'\\\\''\\\\'"},
      {"a\\\\b", KB, "E'a\\\\\\\\b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteLiteral(c.value, c.engine), c.want) << c.value << " on " << c.engine;
}

// A declaration is rebuilt from recognised parts instead of being copied, so varchar(20) comes out
// in upper case and trailing SQL or a comment gets the whole text refused. The same input may
// differ by engine: REAL is FLOAT on OceanBase, FLOAT(24) on KingbaseES and REAL on openGauss.
// Limits are tested on both sides, for example six array dimensions pass on KingbaseES and seven
// do not.
TEST(PlanSQL, SafeTypeSQL) {
  struct Case {
    std::string declaration;
    Engine engine;
    std::optional<std::string> want;  // nothing: refused
  } cases[] = {
      {"VARCHAR", OB, std::nullopt},
      {"VARCHAR", OG, "VARCHAR"},
      {"varchar(20)", OB, "VARCHAR(20)"},
      {"NUMERIC(10,2)", OB, "DECIMAL(10,2)"},
      {"DECIMAL(10,2)", KB, "NUMERIC(10,2)"},
      {"INT UNSIGNED", OB, "INTEGER UNSIGNED"},
      {"int(11) unsigned zerofill", OB, "INTEGER(11) UNSIGNED ZEROFILL"},
      {"INT UNSIGNED", OG, std::nullopt},
      {"VARCHAR(10) UNSIGNED", OB, std::nullopt},
      {"DOUBLE PRECISION", OB, "DOUBLE"},
      {"REAL", OB, "FLOAT"},
      {"REAL", KB, "FLOAT(24)"},
      {"REAL", OG, "REAL"},
      {"DATE", OG, "pg_catalog.date"},
      {"DATE", KB, "DATE"},
      {"PG_CATALOG.DATE[]", KB, "pg_catalog.date[]"},
      {"VARCHAR(10 BYTE)", OG, "VARCHAR(10 BYTE)"},
      {"VARCHAR(10 BYTE)", OB, std::nullopt},
      {"TEXT(10 CHAR)", OG, std::nullopt},
      {"CHAR(0)", OG, std::nullopt},
      {"CHAR(0)", KB, "CHAR(0)"},
      {"VARCHAR(00 CHAR)", OG, std::nullopt},
      {"VARCHAR(0,1)", OG, "VARCHAR(0,1)"},
      {"INTERVAL DAY TO SECOND(3)", OG, "INTERVAL DAY TO SECOND(3)"},
      {"interval year to month[]", KB, "INTERVAL YEAR TO MONTH[]"},
      {"INTERVAL", OB, std::nullopt},
      {"INTEGER[][][][][][]", KB, "INTEGER[][][][][][]"},
      {"INTEGER[][][][][][][]", KB, std::nullopt},
      {"INTEGER[][][][][][][]", OG, std::nullopt},
      {"INTEGER[]", OB, std::nullopt},
      {"VARCHAR(1234567890)", OG, std::nullopt},
      {"NUMERIC(1,2,3)", OG, std::nullopt},
      {"BIT", KB, "pg_catalog.\"bit\"(1)"},
      {"BIT(8)", OG, "pg_catalog.\"bit\"(8)"},
      {"BIT(8,2)", OG, std::nullopt},
      {"PG_CATALOG.BIT", OG, "pg_catalog.\"bit\""},
      {"\"BIT\"[]", OG, "pg_catalog.\"bit\"[]"},
      {"BIT(8)", OB, "BIT(8)"},
      {"TIMESTAMP WITH TIME ZONE", OG, "TIMESTAMP WITH TIME ZONE"},
      {"TIMESTAMP WITH TIME ZONE", OB, std::nullopt},
      {"TIME(3) WITHOUT TIME ZONE", KB, "TIME(3) WITHOUT TIME ZONE"},
      {"INT16", KB, "pg_catalog.int16"},
      {"INT16(3)", KB, std::nullopt},
      {"INT16", OB, std::nullopt},
      {"\"CHAR\"[]", OG, "pg_catalog.\"char\"[]"},
      {"PG_CATALOG.\"CHAR\"", KB, "pg_catalog.\"char\""},
      {"GTSVECTOR[]", OG, "pg_catalog.gtsvector[]"},
      {"GTSVECTOR", OG, std::nullopt},
      {"BPCHAR", KB, "pg_catalog.bpchar"},
      {"BPCHAR(3)", KB, "CHAR(3)"},
      {"REGCLASS", KB, "pg_catalog.regclass"},
      {"regrole[]", KB, "pg_catalog.regrole[]"},
      {"REGROLE", OG, std::nullopt},
      {"REGCLASS", OB, std::nullopt},
      {"PG_CATALOG.BYTEAWITHOUTORDERCOL", OG, "pg_catalog.byteawithoutordercol"},
      {"pg_catalog.byteawithoutorderwithequalcol", KB, "pg_catalog.byteawithoutorderwithequalcol"},
      {"BYTEAWITHOUTORDERCOL", OB, std::nullopt},
      {"PG_CATALOG.SPARSEVEC(1000)", OG, "pg_catalog.sparsevec(1000)"},
      {"PG_CATALOG.SPARSEVEC[]", OG, "pg_catalog.sparsevec[]"},
      {"PG_CATALOG.SPARSEVEC(1000)", KB, std::nullopt},
      {"JSON", KB, std::nullopt},
      {"JSONB", KB, "JSONB"},
      {"JSON", OG, "JSON"},
      {"UUID", OB, std::nullopt},
      {"TINYTEXT", OB, "TINYTEXT"},
      {"TINYTEXT", OG, std::nullopt},
      {"NCLOB", KB, "NCLOB"},
      {"NCLOB", OG, std::nullopt},
      {"RAW(16)", OG, "RAW(16)"},
      {"SMALLDATETIME", OG, "SMALLDATETIME"},
      {"RAW(16)", KB, std::nullopt},
      {"INT4", OG, "INTEGER"},
      {"TEXT); DROP TABLE t; --", OG, std::nullopt},
      {"VARCHAR(10); DROP TABLE t", OG, std::nullopt},
      {"VARCHAR(10) /* x */", OG, std::nullopt},
  };
  for (const auto& c : cases) {
    // The optionals are compared directly, so a refused type matches only nullopt and an empty
    // string would not pass for a refusal.
    auto got = safeTypeSQL(c.declaration, c.engine);
    EXPECT_EQ(got, c.want) << c.declaration << " on " << c.engine;
  }
}

// Columns start nullable with no key, default or identity, so a NOT NULL in a result must come
// from something the case sets.
domain::Column column(std::string name, std::string type) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = true;
  return c;
}

// There are two kinds of nothing here: a column with no default gives an empty string, while
// nullopt means the default was refused. A cast is dropped only if it agrees with the column, so
// 'abc'::character varying(10) passes for VARCHAR(10) on OceanBase but the cast without a length
// does not. Numbers are checked against the type: 300 is beyond TINYINT, and 123.456 has three
// decimals where NUMERIC(10,2) keeps two, yet 1e3 fits as 1000.
TEST(PlanSQL, SafeDefault) {
  struct Case {
    std::optional<std::string> value;
    Engine engine;
    std::string type;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, OB, "INT", ""},
      {"  ", OG, "TEXT", std::nullopt},
      {std::string("a\0b", 3), OG, "TEXT", std::nullopt},
      {"'abc'::character varying", OG, "VARCHAR(10)", "'abc'"},
      {"'abc'::character varying", OB, "VARCHAR(10)", std::nullopt},
      {"'abc'::character varying(10)", OB, "VARCHAR(10)", "'abc'"},
      {"now()", OG, "TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"current_timestamp(3)", OB, "DATETIME(3)", "CURRENT_TIMESTAMP(3)"},
      {"current_time", KB, "TIME", "CURRENT_TIME"},
      {"current_timestamp(7)", OB, "DATETIME", std::nullopt},
      {"nextval('s'::regclass)", KB, "INTEGER", std::nullopt},
      {"null", OB, "INT", "NULL"},
      {" true ", KB, "BOOLEAN", "TRUE"},
      {"current_date", OG, "DATE", "CURRENT_DATE"},
      {"'it''s'", OB, "TEXT", "'it''s'"},
      {"'a\\b'", OG, "TEXT", std::nullopt},
      {"'x'); DROP TABLE t; --'", KB, "TEXT", std::nullopt},
      {"'x''); DROP TABLE t; --'", KB, "TEXT", "'x''); DROP TABLE t; --'"},
      {"'a' || 'b'", KB, "TEXT", std::nullopt},
      {"'1'::integer; DROP TABLE t", KB, "INTEGER", std::nullopt},
      {"12.5", KB, "INTEGER", std::nullopt},
      {"12.5", KB, "DOUBLE PRECISION", "12.5"},
      {"-3", OB, "TINYINT", "-3"},
      {"300", OB, "TINYINT", std::nullopt},
      {"-1", OB, "INT UNSIGNED", std::nullopt},
      {"1e3", OG, "NUMERIC(10,2)", "1e3"},
      {"123.456", OG, "NUMERIC(10,2)", std::nullopt},
      {"1", KB, "BOOLEAN", std::nullopt},
      {"1; DROP TABLE t", KB, "INTEGER", std::nullopt},
  };
  for (const auto& c : cases) {
    // The column name plays no part in these cases; the type does, since 12.5 is refused for
    // INTEGER and kept for DOUBLE PRECISION.
    auto got = safeDefault(c.value, c.engine, column("c", c.type));
    EXPECT_EQ(got, c.want) << c.value.value_or("<none>") << " on " << c.engine << " " << c.type;
  }
}

// The small lambdas take a column by value and return the changed copy, so they can be nested and
// no case affects another. Accepted cases expect a full definition, refused ones the exact issue
// text with the field name in it.
TEST(PlanSQL, ColumnSQL) {
  // Nullable is left true on purpose of the check: the NOT NULL expected for such a column then
  // comes from PrimaryKey alone.
  auto key = [](domain::Column c) {
    c.PrimaryKey = true;
    return c;
  };
  auto withDefault = [](domain::Column c, std::string d) {
    c.DefaultValue = std::move(d);
    return c;
  };
  auto notNull = [](domain::Column c) {
    c.Nullable = false;
    return c;
  };
  // The identity text must suit the engine: auto_increment passes on OceanBase only for a key of
  // integer type, and always is refused on KingbaseES even for a key.
  auto identity = [](domain::Column c, std::string i) {
    c.Identity = std::move(i);
    return c;
  };
  domain::Column generated = column("g", "INT");
  generated.Generated = true;
  domain::Column enumColumn = column("e", "ENUM('a','b')");
  // A type described by PGType as a user enum is refused with its qualified name, public.mood,
  // because it has to exist in the target first.
  domain::Column dependent = column("d", "mood");
  dependent.PGType.emplace();
  dependent.PGType->Namespace = "public";
  dependent.PGType->Name = "mood";
  dependent.PGType->Kind = "enum";

  struct Case {
    Engine engine;
    domain::Column column;
    std::string want;  // the definition, or the issue text
    bool ok;
  } cases[] = {
      {KB, column("a\"b", "VARCHAR(10)"), R"("a""b" VARCHAR(10))", true},
      {OB, notNull(column("a`b", "INT")), "`a``b` INTEGER NOT NULL", true},
      {OG, key(column("id", "BIGINT")), R"("id" BIGINT NOT NULL)", true},
      {OG, withDefault(column("s", "TEXT"), "'x''; DROP TABLE t; --'"), R"("s" TEXT DEFAULT 'x''; DROP TABLE t; --')",
       true},
      {OB, withDefault(column("s", "TEXT"), "'a''b'"), "`s` TEXT DEFAULT 'a''b'", true},
      {KB, column(" ", "INT"), "表中含无效字段名", false},
      {KB, column(std::string("a\0b", 3), "INT"), "表中含无效字段名", false},
      {KB, dependent, "字段 d 引用类型 public.mood，需先在目标库建立并核对该类型及其依赖", false},
      {KB, column("j", "JSON"), "字段 j 的金仓 JSON 缺少原生目录类型，请重新采集来源结构", false},
      {KB, column("b", "BIT"), "字段 b 的金仓 BIT 缺少原生目录类型，请重新采集来源结构", false},
      {OG, column("b", "BIT"), R"("b" pg_catalog."bit"(1))", true},
      {OB, column("v", "VARCHAR"), "字段 v 的目标类型 VARCHAR 需要手工核对", false},
      {OB, enumColumn, "字段 e 的目标类型 ENUM('a','b') 需要手工核对", false},
      {OG, generated, "生成字段 g 需要手工处理", false},
      {KB, withDefault(column("r", "REGCLASS"), "'t'::regclass"), "字段 r 的目录引用默认值需要手工核对", false},
      {KB, withDefault(column("r", "REGCLASS"), " null "), R"("r" pg_catalog.regclass DEFAULT NULL)", true},
      {KB, identity(key(column("id", "INT")), "always"), "标识字段 id 的生成方式需要手工处理", false},
      {OB, identity(column("id", "INT"), "auto_increment"), "标识字段 id 的生成方式需要手工处理", false},
      {OB, identity(key(column("id", "VARCHAR(10)")), "auto_increment"), "标识字段 id 的生成方式需要手工处理", false},
      {OB, identity(key(column("id", "BIGINT")), "auto_increment"), "`id` BIGINT NOT NULL AUTO_INCREMENT", true},
      {OB, withDefault(identity(key(column("id", "BIGINT")), "auto_increment"), "NULL"),
       "`id` BIGINT NOT NULL AUTO_INCREMENT", true},
      {OB, withDefault(identity(key(column("id", "BIGINT")), "auto_increment"), "0"),
       "自增字段 id 含额外默认值，需要手工处理", false},
      {KB, withDefault(column("n", "INT"), "nextval('s')"), "字段 n 的默认值表达式需要手工核对", false},
  };
  for (const auto& c : cases) {
    auto got = columnSQL(c.engine, c.column);
    // A wrong outcome ends the whole test here, so later rows are not reached; a wrong text below
    // is only recorded and the loop goes on.
    ASSERT_EQ(got.has_value(), c.ok) << c.column.Name << " " << c.column.Type << ": "
                                     << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// A partial index, an empty column list or a blank name is refused as a whole definition, while a
// blank column name has its own message. The blank index name is still put into the text, which is
// why that expected string has three spaces in a row.
TEST(PlanSQL, IndexSQL) {
  auto kb = config(KB, "app");
  auto ob = config(OB, "app");
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    bool unique;
    bool partial;
    // This is a reference to kb or ob above, so those configs have to outlive the table of cases.
    const domain::PlanConfig& cfg;
    std::string want;
    bool ok;
  } cases[] = {
      {"idx_a", {"a", "b\"c"}, false, false, kb, R"(CREATE INDEX "idx_a" ON "app"."t" ("a", "b""c"))", true},
      {"u`x", {"a"}, true, false, ob, "CREATE UNIQUE INDEX `u``x` ON `app`.`t` (`a`)", true},
      {"idx", {}, false, false, kb, "索引 idx 的定义需要手工处理", false},
      {"idx", {"a"}, false, true, kb, "索引 idx 的定义需要手工处理", false},
      {" ", {"a"}, false, false, kb, "索引   的定义需要手工处理", false},
      {"idx", {"a", ""}, false, false, kb, "索引 idx 引用了无效字段", false},
  };
  for (const auto& c : cases) {
    // The fourth argument stays true for all rows; only uniqueness and the partial flag vary.
    auto got = indexSQL(c.name, c.columns, c.unique, true, c.partial, "t", c.cfg);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zarn::transfer
