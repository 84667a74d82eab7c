/*
 * Drives the conversion of single columns between OceanBase, KingbaseES and openGauss and compares
 * either the exact spelling of the target type or the whole issue text. Small helpers build a plan
 * configuration and a column, and a table runner feeds source and expected pairs through them; the
 * later helpers put a user rule set on top of the same configuration. The compatibility mode on
 * both sides is part of the input, since one spelling can convert differently under another mode.
 * The last tests leave conversion and check the reasons for refusing fields that need manual work.
 * The tests share no mutable state, so they may run in any order.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "transfer/engine_text.h"
#include "transfer/types/pg_manual_fields.h"
#include "transfer/rules/decimal_precision_issue.h"
#include "transfer/rules/plan_mapping.h"
#include "transfer/sql/plan_sql.h"

namespace zarn::transfer {
namespace {

// The compatibility modes the built-in catalogue describes.
std::string modeOf(Engine engine) {
  // The spelling is significant: OceanBase gets "MySQL" and KingbaseES gets "mysql", and openGauss
  // falls through to "A". Many expectations below rest on these defaults, such as openGauss
  // lengths counting bytes and a bare KingbaseES TIMESTAMP being an instant.
  if (engine == Engine::OceanBase) return "MySQL";
  if (engine == Engine::KingbaseES) return "mysql";
  return "A";
}

// Leaves the rule set and both version strings unset, so a conversion with this configuration uses
// the default mapping. The test is on the optional and not on its text, so an empty mode passed
// explicitly is kept rather than replaced by the engine's default.
domain::PlanConfig settings(Engine target, std::optional<std::string> mode = std::nullopt) {
  domain::PlanConfig cfg;
  cfg.TargetEngine = std::string(domain::engineName(target));
  cfg.TargetMode = mode ? *mode : modeOf(target);
  return cfg;
}

// Sets just name, type and nullability. A test that needs an identity, a type dependency or a
// protected storage state adds it afterwards, so a refusal in the plain tables comes from the type
// text and the modes.
domain::Column column(std::string name, std::string type) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = true;
  return c;
}

// The flag comes last and defaults to false, so a two-element initializer such as {"TEXT", "TEXT"}
// means a successful conversion. Moving the members would silently change what the tables below
// mean.
struct Case {
  std::string source;
  std::string expected;  // the target type, or the issue text when `issue` is set
  bool issue = false;
};

// Converts column "c" of each case from one engine to another; an expected issue
// is compared whole.
void expectConversions(Engine from, Engine to, const std::vector<Case>& cases,
                       std::optional<std::string> sourceMode = std::nullopt,
                       std::optional<std::string> targetMode = std::nullopt) {
  // One configuration serves the whole table, so cases that need another target mode must go into
  // a separate call.
  const domain::PlanConfig cfg = settings(to, targetMode);
  for (const auto& c : cases) {
    // The table is named "t" and the column "c"; issue texts in the case tables therefore have to
    // name c. A missing source mode falls back to the default of the source engine, independently
    // of the target mode.
    auto out = convertColumn("t", from, sourceMode ? *sourceMode : modeOf(from), column("c", c.source), cfg);
    if (c.issue) {
      // A failed ASSERT returns from this helper only: the remaining cases of the call are
      // skipped, but the calling test goes on. The streamed out->Type is evaluated only on
      // failure, which is when a value is present; the success branch reads the error under the
      // same condition.
      ASSERT_FALSE(out.has_value()) << from << " " << c.source << " -> " << to << ": " << out->Type;
      EXPECT_EQ(out.error().error.message(), c.expected) << from << " " << c.source << " -> " << to;
    } else {
      ASSERT_TRUE(out.has_value()) << from << " " << c.source << " -> " << to << ": " << out.error().error.message();
      EXPECT_EQ(out->Type, c.expected) << from << " " << c.source << " -> " << to;
    }
  }
}

// Builds the common issue form, so none("TIME(4)", "X") expects "字段 c（TIME(4)）X". Messages worded
// differently, without the source type in brackets, have to be written out in full with the flag
// set to true.
Case none(std::string source, std::string reason) {
  return {source, "字段 c（" + source + "）" + reason, true};
}

TEST(DefaultMapping, OceanBaseSamplesOfTheEngineTable) {
  // BIGINT UNSIGNED needs NUMERIC(20,0) because its maximum, 18446744073709551615, has 20 digits
  // and does not fit a signed BIGINT. Character lengths carry no unit in this target mode.
  // DATETIME becomes a timestamp without time zone while TIMESTAMP, an instant, keeps the zone.
  expectConversions(Engine::OceanBase, Engine::KingbaseES,
                    {{"TINYINT", "SMALLINT"},
                     {"SMALLINT", "SMALLINT"},
                     {"MEDIUMINT", "INTEGER"},
                     {"INTEGER", "INTEGER"},
                     {"BIGINT", "BIGINT"},
                     {"BIGINT UNSIGNED", "NUMERIC(20,0)"},
                     {"DECIMAL(26,8)", "NUMERIC(26,8)"},
                     {"FLOAT", "FLOAT(24)"},
                     {"DOUBLE", "DOUBLE PRECISION"},
                     {"CHAR(16)", "CHAR(16)"},
                     {"VARCHAR(96)", "VARCHAR(96)"},
                     {"TINYTEXT", "TEXT"},
                     {"TEXT", "TEXT"},
                     {"MEDIUMTEXT", "TEXT"},
                     {"LONGTEXT", "TEXT"},
                     {"VARBINARY(48)", "BYTEA"},
                     {"LONGBLOB", "BYTEA"},
                     {"JSON", "sys.json"},
                     {"DATE", "DATE"},
                     {"TIME(4)", "sys.time(4)"},
                     {"DATETIME(4)", "TIMESTAMP(4) WITHOUT TIME ZONE"},
                     {"TIMESTAMP(4)", "TIMESTAMP(4) WITH TIME ZONE"}});
  // Nearly the same sources as above give other spellings here. Lengths get an explicit CHAR unit,
  // because openGauss counts bytes in mode "A" and 96 characters may need more than 96 bytes. TIME
  // is refused, since a source value may be negative or exceed 24 hours and the target type is a
  // time of day.
  expectConversions(Engine::OceanBase, Engine::openGauss,
                    {{"TINYINT", "SMALLINT"},
                     {"SMALLINT", "SMALLINT"},
                     {"MEDIUMINT", "INTEGER"},
                     {"INTEGER", "INTEGER"},
                     {"BIGINT", "BIGINT"},
                     {"BIGINT UNSIGNED", "NUMERIC(20,0)"},
                     {"DECIMAL(26,8)", "NUMERIC(26,8)"},
                     {"FLOAT", "REAL"},
                     {"DOUBLE", "DOUBLE PRECISION"},
                     {"CHAR(16)", "CHAR(16 CHAR)"},
                     {"VARCHAR(96)", "VARCHAR(96 CHAR)"},
                     {"TINYTEXT", "TEXT"},
                     {"LONGTEXT", "TEXT"},
                     {"VARBINARY(48)", "BYTEA"},
                     {"LONGBLOB", "BYTEA"},
                     {"JSON", "JSON"},
                     {"DATE", "pg_catalog.date"},
                     none("TIME(4)", "可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围"),
                     {"DATETIME(4)", "TIMESTAMP(4)"},
                     {"TIMESTAMP(4)", "TIMESTAMP(4) WITH TIME ZONE"}});
}

// Covers both PG-family engines as sources, first towards OceanBase and then towards each other.
// The two directions between them need separate tables because length units, TIME and JSON do not
// map symmetrically.
TEST(DefaultMapping, PGFamilySamplesOfTheEngineTable) {
  const std::string zone = "保存带时区的时间点，目标时间点类型的范围不能覆盖来源";
  const std::string bits = "目标只支持最长 64 位的定长位串";
  // These three names are the same on both sides in all the directions tested here, so they are
  // appended as identity pairs instead of being repeated in each table.
  const std::vector<std::string> integers{"SMALLINT", "INTEGER", "BIGINT"};
  for (Engine from : {Engine::KingbaseES, Engine::openGauss}) {
    // Both sources must give identical results towards OceanBase. A UUID takes VARCHAR(36) because
    // its text form has 32 hexadecimal digits and 4 hyphens. BIT VARYING(17) is refused although
    // 17 is below 64, since the target offers fixed-length bit strings only and the varying length
    // would be lost. The zoned timestamp is refused for its range, not for its precision.
    std::vector<Case> toOcean{{"BOOLEAN", "TINYINT(1)"},
                              {"NUMERIC(26,8)", "DECIMAL(26,8)"},
                              {"REAL", "FLOAT"},
                              {"DOUBLE PRECISION", "DOUBLE"},
                              {"CHAR(16)", "CHAR(16)"},
                              {"VARCHAR(96)", "VARCHAR(96)"},
                              {"TEXT", "TEXT"},
                              {"BYTEA", "LONGBLOB"},
                              {"JSON", "JSON"},
                              {"JSONB", "JSON"},
                              {"UUID", "VARCHAR(36)"},
                              {"DATE", "DATE"},
                              {"TIME(4)", "TIME(4)"},
                              {"TIMESTAMP(4) WITHOUT TIME ZONE", "DATETIME(4)"},
                              none("TIMESTAMP(4) WITH TIME ZONE", zone),
                              none("BIT VARYING(17)", bits)};
    for (const auto& i : integers) toOcean.push_back({i, i});
    expectConversions(from, Engine::OceanBase, toOcean);
  }
  // KingbaseES in mode "mysql" gives character lengths, so the openGauss side must say CHAR. Its
  // TIME can hold negative and over-24-hour values in that mode and is refused with a wording of
  // its own, which is why that row does not use none().
  std::vector<Case> kingbaseToOpenGauss{
      {"BOOLEAN", "BOOLEAN"},
      {"NUMERIC(26,8)", "NUMERIC(26,8)"},
      {"REAL", "REAL"},
      {"DOUBLE PRECISION", "DOUBLE PRECISION"},
      {"CHAR(16)", "CHAR(16 CHAR)"},
      {"VARCHAR(96)", "VARCHAR(96 CHAR)"},
      {"TEXT", "TEXT"},
      {"BYTEA", "BYTEA"},
      {"JSON", "JSON"},
      {"JSONB", "JSONB"},
      {"UUID", "UUID"},
      {"DATE", "pg_catalog.date"},
      {"TIME(4)", "字段 c 的金仓 TIME 可以保存负时长及超过 24 小时的值，目标 TIME 是时钟时间", true},
      {"TIMESTAMP(4) WITHOUT TIME ZONE", "TIMESTAMP(4)"},
      {"TIMESTAMP(4) WITH TIME ZONE", "TIMESTAMP(4) WITH TIME ZONE"},
      {"BIT VARYING(17)", "BIT VARYING(17)"}};
  // The reverse direction starts from byte lengths, hence the BYTE unit on the target. TIME
  // converts here because an openGauss TIME is a time of day; the target is qualified as
  // PG_CATALOG.TIME, unlike the sys.time that OceanBase durations receive.
  std::vector<Case> openGaussToKingbase{{"BOOLEAN", "BOOLEAN"},
                                        {"NUMERIC(26,8)", "NUMERIC(26,8)"},
                                        {"REAL", "FLOAT(24)"},
                                        {"DOUBLE PRECISION", "DOUBLE PRECISION"},
                                        {"CHAR(16)", "CHAR(16 BYTE)"},
                                        {"VARCHAR(96)", "VARCHAR(96 BYTE)"},
                                        {"TEXT", "TEXT"},
                                        {"BYTEA", "BYTEA"},
                                        {"JSON", "pg_catalog.json"},
                                        {"JSONB", "JSONB"},
                                        {"UUID", "UUID"},
                                        {"DATE", "DATE"},
                                        {"TIME(4)", "PG_CATALOG.TIME(4)"},
                                        {"TIMESTAMP(4) WITHOUT TIME ZONE", "TIMESTAMP(4) WITHOUT TIME ZONE"},
                                        {"TIMESTAMP(4) WITH TIME ZONE", "TIMESTAMP(4) WITH TIME ZONE"},
                                        {"BIT VARYING(17)", "BIT VARYING(17)"}};
  for (const auto& i : integers) {
    kingbaseToOpenGauss.push_back({i, i});
    openGaussToKingbase.push_back({i, i});
  }
  expectConversions(Engine::KingbaseES, Engine::openGauss, kingbaseToOpenGauss);
  expectConversions(Engine::openGauss, Engine::KingbaseES, openGaussToKingbase);
  // Outside mode "A" openGauss lengths are not bytes, and the units stay away.
  expectConversions(Engine::openGauss, Engine::KingbaseES, {{"VARCHAR(96)", "VARCHAR(96)"}, {"CHAR(16)", "CHAR(16)"}}, "PG");
}

TEST(DefaultMapping, IntegersBooleansBinariesAndUUIDs) {
  // The precision is the digit count of the unsigned maximum: 255 gives 3, 65535 gives 5, 16777215
  // gives 8, 4294967295 gives 10. The display width plays no part, so INT(11) UNSIGNED still
  // becomes NUMERIC(10,0).
  const std::vector<Case> unsignedIntegers{{"INT UNSIGNED", "NUMERIC(10,0)"},
                                           {"BIGINT UNSIGNED", "NUMERIC(20,0)"},
                                           {"TINYINT UNSIGNED", "NUMERIC(3,0)"},
                                           {"SMALLINT UNSIGNED", "NUMERIC(5,0)"},
                                           {"MEDIUMINT UNSIGNED", "NUMERIC(8,0)"},
                                           {"INT(11) UNSIGNED", "NUMERIC(10,0)"},
                                           {"VARBINARY(16)", "BYTEA"},
                                           {"BINARY(4)", "BYTEA"},
                                           {"BLOB", "BYTEA"}};
  const std::string zerofill = "包含零填充显示属性，当前映射无法在目标保留";
  for (Engine to : {Engine::KingbaseES, Engine::openGauss}) {
    expectConversions(Engine::OceanBase, to, unsignedIntegers);
    // ZEROFILL is refused whether or not UNSIGNED is written beside it. Dropping it quietly would
    // change how the values are displayed, which the target type cannot express.
    expectConversions(Engine::OceanBase, to, {none("INT UNSIGNED ZEROFILL", zerofill), none("INT(5) ZEROFILL", zerofill)});
  }
  expectConversions(Engine::KingbaseES, Engine::openGauss, {none("INT UNSIGNED ZEROFILL", zerofill)});
  expectConversions(Engine::openGauss, Engine::KingbaseES, {{"TINYINT", "SMALLINT"}, {"UUID", "UUID"}, {"BYTEA", "BYTEA"}});
  // An openGauss TINYINT holds 0 to 255, so towards OceanBase it needs the UNSIGNED form; a signed
  // TINYINT would stop at 127.
  expectConversions(Engine::openGauss, Engine::OceanBase, {{"TINYINT", "TINYINT UNSIGNED"}, {"UUID", "VARCHAR(36)"}});
  // In this direction the signed source reaches down to -128, which an openGauss TINYINT cannot
  // hold, so SMALLINT is used. TINYINT(1) is treated as a number as well and does not turn into
  // BOOLEAN.
  expectConversions(Engine::OceanBase, Engine::openGauss, {{"TINYINT", "SMALLINT"}, {"TINYINT(1)", "SMALLINT"}});
  expectConversions(Engine::OceanBase, Engine::KingbaseES, {{"MEDIUMINT", "INTEGER"}});
  // KingbaseES native scalars with an OceanBase equivalent.
  expectConversions(Engine::KingbaseES, Engine::OceanBase,
                    {{"INT1", "TINYINT"},
                     {"MIDDLEINT", "MEDIUMINT"},
                     {"UINT4", "INT UNSIGNED"},
                     {"UINT8", "BIGINT UNSIGNED"},
                     {"TINYBLOB", "TINYBLOB"}});

  // The trial variant reports how the result was reached besides returning the column. The record
  // is passed by pointer and filled during the call.
  RuleTrialResult trial;
  auto out = convertColumnWithTrial("t", Engine::OceanBase, "MySQL", &trial, column("c", "INT UNSIGNED"),
                                    settings(Engine::KingbaseES));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(trial.Basis, "使用 10 位精确整数保留完整无符号值域");
  // "builtin" marks a result of the default mapping; a matching user rule gives another value,
  // such as "general" in the rule test below.
  EXPECT_EQ(trial.Match, "builtin");
  EXPECT_EQ(trial.TargetType, "NUMERIC(10,0)");
  EXPECT_FALSE(trial.SourceShape.has_value());  // the source is an integer
  // A shape holds integer digits and fraction digits, not precision and scale. For NUMERIC(10,0)
  // the two readings coincide; DECIMAL(14,4) in the rule test tells them apart with {10, 4}.
  EXPECT_EQ(trial.TargetShape, (decimalShape{10, 0}));
}

// A decimal that does not fit returns a structured precision issue next to the plain error, so a
// caller can use table, column, types and reason separately instead of parsing the message.
TEST(DefaultMapping, DecimalsAndTheirPrecisionIssues) {
  struct Precision {
    Engine from, to;
    std::string source, target, reason;
  };
  // The target is empty when the source has no precision, since no concrete target type can be
  // proposed then. NUMERIC(40,35) has an acceptable precision for OceanBase and fails on its
  // scale, 35 against a limit of 30. NUMERIC(1001) shows that a missing scale is written out as 0
  // in the proposed target.
  const std::vector<Precision> cases{
      {Engine::KingbaseES, Engine::OceanBase, "NUMERIC", "", "没有固定精度，目标的默认精度会缩小来源可表示的范围"},
      {Engine::openGauss, Engine::OceanBase, "NUMERIC", "", "没有固定精度，目标的默认精度会缩小来源可表示的范围"},
      {Engine::KingbaseES, Engine::OceanBase, "NUMERIC(70,2)", "DECIMAL(70,2)", "精度需为 1 至 65"},
      {Engine::openGauss, Engine::OceanBase, "NUMERIC(40,35)", "DECIMAL(40,35)", "小数位需为 0 至 30"},
      {Engine::KingbaseES, Engine::openGauss, "NUMERIC(1001)", "NUMERIC(1001,0)", "精度需为 1 至 1000"},
  };
  for (const auto& c : cases) {
    auto out = convertColumn("orders", c.from, modeOf(c.from), column("amount", c.source), settings(c.to));
    ASSERT_FALSE(out.has_value()) << c.source;
    ASSERT_TRUE(out.error().precision.has_value()) << out.error().error.message();
    const auto& p = *out.error().precision;
    // The whole record is compared, so a new member of the issue also takes part here if its
    // equality covers it. The source type must stay as it was written, and the table name must be
    // the one given to the conversion.
    EXPECT_EQ(p, (domain::DecimalPrecisionIssue{"orders", "amount", c.source, c.target, std::string(domain::engineName(c.to)), c.reason}));
    // The plain error must carry the same text as the structured issue; otherwise the two ways of
    // reporting one refusal would drift apart.
    EXPECT_EQ(out.error().error.message(), p.Error());
  }
  // Pins both wordings of the message. Without a target type the text names the source, NUMERIC;
  // with one it names the target, DECIMAL(70,2), together with the engine and the permitted range.
  auto out = convertColumn("orders", Engine::KingbaseES, "mysql", column("amount", "NUMERIC"), settings(Engine::OceanBase));
  EXPECT_EQ(out.error().error.message(), "字段 amount（NUMERIC）没有固定精度，目标的默认精度会缩小来源可表示的范围");
  out = convertColumn("orders", Engine::KingbaseES, "mysql", column("amount", "NUMERIC(70,2)"), settings(Engine::OceanBase));
  EXPECT_EQ(out.error().error.message(), "字段 amount 的目标类型 DECIMAL(70,2) 超出 OceanBase 支持的范围（精度需为 1 至 65）");
  // Without precision the PG-family engines keep the type.
  expectConversions(Engine::KingbaseES, Engine::openGauss, {{"NUMERIC", "NUMERIC"}, {"DECIMAL(10,2)", "NUMERIC(10,2)"}});
  // Unlike integers, unsigned decimals and doubles need no wider target: leaving out negative
  // values adds no digits, so the precision and scale are taken over unchanged.
  expectConversions(Engine::OceanBase, Engine::KingbaseES, {{"DECIMAL(10,2) UNSIGNED", "NUMERIC(10,2)"}, {"DOUBLE UNSIGNED", "DOUBLE PRECISION"}});
}

// Checks the limit function alone, on target types, without a conversion around it. An empty
// reason means that there is no objection.
TEST(DefaultMapping, DecimalTargetLimits) {
  struct Limit {
    std::string type;
    Engine engine;
    std::string reason;
  };
  // The upper bound for the scale depends on the engine. OceanBase uses the smaller of the
  // precision and 30, so DECIMAL(20,21) reports 20 and DECIMAL(40,31) reports 30. openGauss
  // reports 10 for NUMERIC(10,11), while KingbaseES reports 1000 even at precision 10, so its
  // scale may exceed the precision. An unreadable precision, NUMBER(x), counts as out of range. A
  // bare NUMERIC and a non-decimal type pass, as neither declares a precision to check.
  const std::vector<Limit> limits{
      {"DECIMAL(65,30)", Engine::OceanBase, ""},        {"DECIMAL(66,2)", Engine::OceanBase, "精度需为 1 至 65"},
      {"DECIMAL(0,0)", Engine::OceanBase, "精度需为 1 至 65"}, {"DECIMAL(20,21)", Engine::OceanBase, "小数位需为 0 至 20"},
      {"DECIMAL(40,31)", Engine::OceanBase, "小数位需为 0 至 30"}, {"NUMERIC(1000,1000)", Engine::KingbaseES, ""},
      {"NUMERIC(10,1001)", Engine::KingbaseES, "小数位需为 0 至 1000"}, {"NUMERIC(10,11)", Engine::openGauss, "小数位需为 0 至 10"},
      {"NUMERIC(1001)", Engine::openGauss, "精度需为 1 至 1000"}, {"NUMBER(x)", Engine::openGauss, "精度需为 1 至 1000"},
      {"NUMERIC", Engine::OceanBase, ""},                {"VARCHAR(2000)", Engine::OceanBase, ""},
  };
  for (const auto& l : limits)
    EXPECT_EQ(decimalTargetLimitIssue(parseType(l.type), l.engine), l.reason) << l.type << " on " << l.engine;
}

TEST(DefaultMapping, TimesTimestampsAndText) {
  const std::string clock = "可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围";
  // The last argument is the target mode. Under "oracle" the duration source is refused, whereas
  // the default "mysql" mode in the next call accepts it as sys.time.
  expectConversions(Engine::OceanBase, Engine::KingbaseES, {none("TIME", clock)}, std::nullopt, "oracle");
  // A bare TIME in OceanBase has no fraction digits, so the target spells out 0. Left out, a
  // PG-style time type would default to 6 digits and change the definition.
  expectConversions(Engine::OceanBase, Engine::KingbaseES, {{"TIME", "sys.time(0)"}, {"TIME(3)", "sys.time(3)"}});
  expectConversions(Engine::OceanBase, Engine::openGauss,
                    {{"DATETIME(3)", "TIMESTAMP(3)"},
                     {"TIMESTAMP", "TIMESTAMP(0) WITH TIME ZONE"},
                     {"VARCHAR(20)", "VARCHAR(20 CHAR)"}});
  expectConversions(Engine::OceanBase, Engine::KingbaseES, {{"VARCHAR(20)", "VARCHAR(20)"}});
  // The missing-length cases are refused because a bound invented for the target would reject
  // values the source accepts. NVARCHAR2 and CLOB fall to the generic "no rule for this direction"
  // reason, which asks the user to configure a mapping.
  expectConversions(Engine::openGauss, Engine::OceanBase,
                    {none("TIMESTAMPTZ", "保存带时区的时间点，目标时间点类型的范围不能覆盖来源"),
                     none("TIME WITH TIME ZONE", "保存时钟时间和偏移量，目标数据库缺少对应的带时区时钟类型"),
                     none("VARCHAR", "没有声明长度，目标 VARCHAR 必须指定长度，无法保留来源定义"),
                     none("BPCHAR", "没有声明长度，目标定长字符类型无法保留来源定义"),
                     none("NVARCHAR2(10)", "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则"),
                     {"CLOB", "字段 c（CLOB）缺少适用于此方向的字段类型规则，请核对目标声明并配置规则", true}});
  // KingbaseES in mode "mysql" reads a bare TIMESTAMP as an instant.
  expectConversions(Engine::KingbaseES, Engine::openGauss, {{"TIMESTAMP(3)", "TIMESTAMP(3) WITH TIME ZONE"}});
  // The bare TIMESTAMP passes to OceanBase as TIMESTAMP, while the spelled-out WITH TIME ZONE form
  // in the PG-family table is refused. The two source spellings are therefore not interchangeable
  // in this mode.
  expectConversions(Engine::KingbaseES, Engine::OceanBase, {{"TIMESTAMP(3)", "TIMESTAMP(3)"}});
  // Here "oracle" is the source mode. In it a bare TIMESTAMP carries no zone and TIME is a plain
  // time of day, so both keep their spelling towards openGauss, unlike under "mysql".
  expectConversions(Engine::KingbaseES, Engine::openGauss, {{"TIMESTAMP(3)", "TIMESTAMP(3)"}, {"TIME(2)", "TIME(2)"}}, "oracle");
  expectConversions(Engine::KingbaseES, Engine::openGauss, {{"VARCHAR(20 BYTE)", "VARCHAR(20 BYTE)"}, {"DATE[]", "pg_catalog.date[]"}});
  // Twenty bytes never hold more than twenty characters, so a character-counted VARCHAR(20) takes
  // any value of VARCHAR(20 BYTE). The fixed-length CHAR(4 BYTE) gets no such treatment and needs
  // a user rule.
  expectConversions(Engine::KingbaseES, Engine::OceanBase, {{"VARCHAR(20 BYTE)", "VARCHAR(20)"}, none("CHAR(4 BYTE)", "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则")});
  // A declared length of 0 is kept from openGauss to KingbaseES; the opposite direction below
  // refuses it, because openGauss requires a length of at least 1.
  expectConversions(Engine::openGauss, Engine::KingbaseES, {{"CLOB", "TEXT"}, {"VARCHAR(0)", "VARCHAR(0 BYTE)"}});
  expectConversions(Engine::KingbaseES, Engine::openGauss, {none("VARCHAR(0)", "长度为 0，目标 CHAR 与 VARCHAR 要求最小长度为 1")});
  // Types peculiar to OceanBase have a reason of their own that tells the user what would be lost.
  // INT[] has none and ends at the generic reason.
  expectConversions(Engine::OceanBase, Engine::KingbaseES,
                    {none("YEAR", "需要保留包括零年在内的 YEAR 值域，目标原生定义不等价"),
                     none("GEOMETRY", "需要保留空间参考标识和几何定义，目标未确认有等价空间类型"),
                     none("STRING", "需要保留 STRING 列的键长度和空字符串语义，目标未确认有等价定义"),
                     none("ENUM('a','b')", "需要在目标保留有序成员和字符排序规则，当前未确认等价声明"),
                     none("ROARINGBITMAP", "是 OceanBase 的原生类型，当前没有经验证的目标等价声明"),
                     none("INT[]", "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则")});
}

TEST(DefaultMapping, ArraysAndPGNativeTypes) {
  // Array brackets are set aside while the element type is converted and put back afterwards:
  // VARCHAR(8)[][] becomes VARCHAR(8 CHAR)[][]. BIT(8) is refused because the column carries no
  // native catalogue type, which KingbaseES sources need for this type.
  expectConversions(Engine::KingbaseES, Engine::openGauss,
                    {{"INTEGER[]", "INTEGER[]"},
                     {"VARCHAR(8)[][]", "VARCHAR(8 CHAR)[][]"},
                     {"INTERVAL DAY TO SECOND(3)", "INTERVAL DAY TO SECOND(3)"},
                     {"INET", "INET"},
                     {"NAME", "NAME"},
                     {"\"CHAR\"", "PG_CATALOG.\"CHAR\""},
                     {"GTSVECTOR[]", "GTSVECTOR[]"},
                     {"BIT(8)", "字段 c 的金仓 BIT 缺少原生目录类型，请重新采集来源结构", true},
                     none("LINE[]", "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则"),
                     none("TSQUERY", "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则")});
  // LINE[] and TSQUERY pass in this direction though the reverse refuses them. HASH32 exists under
  // the same name on both sides, but with 32 hexadecimal characters on one and 64 on the other, so
  // an equal name is not enough.
  expectConversions(Engine::openGauss, Engine::KingbaseES,
                    {{"LINE[]", "LINE[]"},
                     {"TSQUERY", "TSQUERY"},
                     {"BIT(8)", "pg_catalog.\"bit\"(8)"},
                     none("HASH32", "的原生值使用 32 个十六进制字符，金仓同名类型要求 64 个字符，无法保留原生哈希定义")});
  // Types both PG-family engines carry keep their spelling; other native targets are refused.
  expectConversions(Engine::openGauss, Engine::KingbaseES,
                    {{"NAME", "NAME"},
                     {"HASH16", "HASH16"},
                     {"INT2VECTOR", "INT2VECTOR"},
                     {"INT16", "pg_catalog.int16"},
                     {"\"CHAR\"[]", "PG_CATALOG.\"CHAR\"[]"},
                     {"BYTEAWITHOUTORDERCOL[]", "BYTEAWITHOUTORDERCOL[]"}});
  expectConversions(Engine::openGauss, Engine::KingbaseES, {{"NAME", "NAME"}}, std::nullopt, "oracle");
  expectConversions(Engine::OceanBase, Engine::openGauss, {{"VECTOR(3)", "pg_catalog.vector(3)"}, {"BIT(8)", "pg_catalog.\"bit\"(8)"}});
  // 64 bits is the limit, so BIT(65) is the first length refused. Arrays have no default
  // counterpart in OceanBase, even for an element type that converts by itself.
  expectConversions(Engine::openGauss, Engine::OceanBase,
                    {{"BIT(8)", "BIT(8)"},
                     none("BIT(65)", "目标只支持最长 64 位的定长位串"),
                     none("INTEGER[]", "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则")});
}

// Adds a rule set aimed at the same engine as the configuration. The configuration is built
// afresh, so a test that needs source and target versions has to set them again on the result.
domain::PlanConfig withRules(Engine target, std::vector<domain::RuleMapping> mappings,
                             std::optional<std::string> mode = std::nullopt, bool builtIn = false) {
  domain::PlanConfig cfg = settings(target, mode);
  domain::RuleSet set;
  set.TargetEngine = std::string(domain::engineName(target));
  set.BuiltIn = builtIn;
  set.Mappings = std::move(mappings);
  cfg.Rule = std::move(set);
  return cfg;
}

// "inherit" carries the source's length or precision over to a target written without one; "fixed"
// takes the target's own parameters or its defaults. NUMERIC(10,0) under a fixed rule to DECIMAL
// thus gives DECIMAL(10,0).
domain::RuleMapping rule(std::string source, std::string target, std::string parameters = "inherit",
                         std::string fixed = {}) {
  domain::RuleMapping m;
  // The ID must be built before the source text is moved on the next line; afterwards the string's
  // content is unspecified.
  m.ID = "m-" + source;
  m.SourceType = std::move(source);
  m.TargetType = std::move(target);
  m.Parameters = std::move(parameters);
  m.FixedParameters = std::move(fixed);
  return m;
}

// These refusals come from what a column refers to or how its values arise, not from a type too
// small for it. Their order matters when one column has several such traits, because a single
// reason is returned.
TEST(ColumnConversion, RefusalsInTheirOrder) {
  const domain::PlanConfig cfg = settings(Engine::openGauss);
  domain::Column dependent = column("status", "MOOD");
  dependent.PGType = domain::PGTypeDependency{"public", "mood", "enum", false, {"a"}, ""};
  dependent.Identity = "always";  // the dependency is told first
  auto out = convertColumn("t", Engine::KingbaseES, "mysql", dependent, cfg);
  EXPECT_EQ(out.error().error.message(), "字段 status 引用类型 public.mood，需先在目标库建立并核对该类型及其依赖");

  // BIGINT converts by default in both directions tried here, so the refusal can come only from
  // the identity attribute.
  domain::Column id = column("id", "BIGINT");
  id.Identity = "always";
  for (Engine to : {Engine::OceanBase, Engine::KingbaseES}) {
    out = convertColumn("t", Engine::openGauss, "A", id, settings(to));
    EXPECT_EQ(out.error().error.message(), "标识字段 id 的跨库生成方式需要手工处理");
  }
  // Even a matching rule does not help an identity column.
  domain::PlanConfig ruled = settings(Engine::KingbaseES);
  ruled.Rule = domain::RuleSet{};
  ruled.Rule->TargetEngine = std::string(domain::kKingbaseES);
  // The mapping is filled by position, BIGINT to BIGINT. Adding or reordering members of
  // RuleMapping would shift these values without necessarily failing to compile.
  ruled.Rule->Mappings = std::vector<domain::RuleMapping>{{"", "BIGINT", "", "BIGINT", "inherit", "", "", "", ""}};
  out = convertColumn("t", Engine::openGauss, "A", id, ruled);
  EXPECT_EQ(out.error().error.message(), "标识字段 id 的跨库生成方式需要手工处理");

  out = convertColumn("t", Engine::KingbaseES, "mysql", column("owner_oid", "OID"), cfg);
  EXPECT_EQ(out.error().error.message(), "字段 owner_oid（OID）引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象");
  out = convertColumn("t", Engine::openGauss, "A", column("v", "PG_CATALOG.SPARSEVEC(10)"), settings(Engine::KingbaseES));
  EXPECT_EQ(out.error().error.message(), "字段 v 的原生稀疏向量当前仅支持 openGauss 同库同步");
  out = convertColumn("t", Engine::openGauss, "A", column("r", "REGCLASS"), settings(Engine::KingbaseES));
  EXPECT_EQ(out.error().error.message(), "字段 r 的数据库目录引用不能直接跨引擎转换");
  out = convertColumn("t", Engine::OceanBase, "MySQL", column("x", "INT UNSIGNED"), settings(Engine::KingbaseES));
}

// A bare encrypted column may cross engines only if the storage state, both database versions and
// the target type agree; the tests vary these one by one, starting from a configuration that
// passes.
TEST(ColumnConversion, EncryptedColumnsKeepTheirNativeType) {
  const std::string openGaussBuild = "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled at 2025-03-21";
  domain::Column p = column("p", "pg_catalog.byteawithoutordercol");
  p.PGProtectedStorage = "bare";
  domain::PlanConfig cfg = settings(Engine::KingbaseES);
  cfg.SourceVersion = openGaussBuild;
  cfg.TargetVersion = "KingbaseES V008R030C011";

  auto out = convertColumn("t", Engine::openGauss, "A", p, cfg);
  ASSERT_TRUE(out.has_value()) << out.error().error.message();
  // The whole column is compared: the native type must come back with its original lower-case
  // spelling and the storage state untouched.
  EXPECT_EQ(*out, p);

  domain::Column unproven = p;
  // With both versions still acceptable, the storage state alone decides. Any value taken over
  // without the bare state would lack the proof that no key is bound to it.
  unproven.PGProtectedStorage = "encrypted";
  out = convertColumn("t", Engine::openGauss, "A", unproven, cfg);
  EXPECT_EQ(out.error().error.message(), "来源字段 p 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理");

  domain::PlanConfig otherBuild = cfg;
  // Only the target version changes, and the message turns into the general refusal for encrypted
  // types, since the exception no longer applies.
  otherBuild.TargetVersion = "KingbaseES V008R006";
  out = convertColumn("t", Engine::openGauss, "A", p, otherBuild);
  EXPECT_EQ(out.error().error.message(), "字段 p 的密态类型不能直接跨数据库引擎转换");

  // The rule's target differs from the column type in letter case and has surrounding spaces, yet
  // counts as the same type, so the comparison normalizes both.
  domain::PlanConfig same = withRules(Engine::KingbaseES, {rule("PG_CATALOG.BYTEAWITHOUTORDERCOL", " PG_CATALOG.ByteaWithoutOrderCol ")});
  same.SourceVersion = cfg.SourceVersion;
  same.TargetVersion = cfg.TargetVersion;
  EXPECT_TRUE(convertColumn("t", Engine::openGauss, "A", p, same).has_value());
  domain::PlanConfig changed = same;
  changed.Rule->Mappings = std::vector<domain::RuleMapping>{rule("PG_CATALOG.BYTEAWITHOUTORDERCOL", "BYTEA")};
  out = convertColumn("t", Engine::openGauss, "A", p, changed);
  EXPECT_EQ(out.error().error.message(), "字段 p 的裸密态列必须保留完全相同的原生类型");
  // An ordinary column converts with no versions configured, so the version condition is confined
  // to encrypted types.
  out = convertColumn("t", Engine::OceanBase, "MySQL", column("x", "INT UNSIGNED"), settings(Engine::KingbaseES));
  ASSERT_TRUE(out.has_value());
}

TEST(ColumnConversion, KeepsEveryOtherField) {
  domain::Column c = column("amount", "DECIMAL(12,2)");
  // The fields are given values other than their defaults, so that one lost during conversion
  // makes the final comparison fail. Only Type may differ from the input.
  c.Nullable = false;
  c.DefaultValue = "0";
  c.Comment = "money";
  c.PrimaryKey = true;
  c.PGLocalType = "x";
  auto out = convertColumn("t", Engine::OceanBase, "MySQL", c, settings(Engine::KingbaseES));
  ASSERT_TRUE(out.has_value());
  domain::Column expected = c;
  expected.Type = "NUMERIC(12,2)";
  EXPECT_EQ(*out, expected);
}

// A user rule may allow what the default mapping refuses, such as TIME(3) to openGauss TIME, but
// it is still checked: a target that narrows the source, counts bytes where the source counts
// characters, or refers to catalogue objects is refused.
TEST(ColumnConversion, UserRules) {
  struct RuleCase {
    Engine from, to;
    domain::RuleMapping mapping;
    std::string name, source;
    std::string expected;
    bool issue = false;
    std::optional<std::string> targetMode = std::nullopt;
  };
  // Decimals are compared by integer and fraction digits apart. DECIMAL(13,2) has 11 and 2:
  // NUMERIC(12,2) offers 10 and 2 and is refused, NUMERIC(14,3) offers 11 and 3 and passes.
  // NUMERIC(12,2) to DECIMAL(10,0) keeps 10 integer digits but loses the fraction. A source
  // without precision fits no fixed target. For arrays the element types are compared, so
  // INTEGER[] may widen to BIGINT[] but not shrink to SMALLINT[].
  const std::vector<RuleCase> cases{
      {Engine::KingbaseES, Engine::OceanBase, rule("NUMERIC", "DECIMAL", "fixed"), "amount", "NUMERIC(10,0)", "DECIMAL(10,0)"},
      {Engine::KingbaseES, Engine::OceanBase, rule("NUMERIC", "DECIMAL", "fixed"), "amount", "NUMERIC(12,2)",
       "amount 的 DECIMAL(10,0) 会缩小来源字段的范围", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("VARCHAR", "VARCHAR(50)"), "c", "VARCHAR(100)",
       "c 的 VARCHAR(50) 会缩小来源字段的范围", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("VARCHAR", "TEXT"), "c", "VARCHAR(100)", "TEXT"},
      {Engine::OceanBase, Engine::KingbaseES, rule("INT", "SMALLINT"), "c", "INTEGER", "c 的 SMALLINT 会缩小来源字段的范围", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("BIGINT UNSIGNED", "BIGINT"), "c", "BIGINT UNSIGNED",
       "c 的 BIGINT 会缩小来源字段的范围", true},
      {Engine::OceanBase, Engine::openGauss, rule("VARCHAR", "VARCHAR"), "title", "VARCHAR(20)",
       "字段 title 的目标类型 VARCHAR(20) 按字节限制长度，不能保证保留来源字符；请使用 CHAR 长度语义", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("VARCHAR(20)", "VARCHAR(20 BYTE)"), "title", "VARCHAR(20)",
       "字段 title 的目标类型 VARCHAR(20 BYTE) 按字节限制长度，不能保证保留来源字符；请使用 CHAR 长度语义", true},
      {Engine::KingbaseES, Engine::openGauss, rule("TIMESTAMP", "TIMESTAMP(6)", "fixed"), "ts", "TIMESTAMP",
       "字段 ts 的目标类型 TIMESTAMP(6) 无法保留金仓 TIMESTAMP 的绝对时间和秒精度", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("BIGINT", "OID"), "c", "BIGINT",
       "字段 c 的目标类型 OID 引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("BIGINT", "REGCLASS"), "c", "BIGINT", "字段 c 的目标目录引用需要手工核对", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("BLOB", "PG_CATALOG.BYTEAWITHOUTORDERCOL"), "c", "BLOB",
       "字段 c 的密态类型不能作为跨数据库引擎的转换目标", true},
      {Engine::OceanBase, Engine::openGauss, rule("TEXT", "PG_CATALOG.SPARSEVEC(3)"), "c", "TEXT",
       "字段 c 的原生稀疏向量当前仅支持 openGauss 同库同步", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("INT", "UINT4"), "c", "INT", "字段 c 的金仓原生类型 UINT4 需要核对跨库约束", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("TEXT", "WIDGET"), "c", "TEXT", "c 的目标类型 WIDGET 需要手工核对", true},
      {Engine::OceanBase, Engine::openGauss, rule("BIT", "BIT"), "c", "BIT(8)", "pg_catalog.\"bit\"(8)"},
      {Engine::OceanBase, Engine::openGauss, rule("TIME", "TIME"), "c", "TIME(3)", "TIME(3)"},
      {Engine::openGauss, Engine::KingbaseES, rule("NAME", "NAME"), "c", "NAME", "NAME"},
      {Engine::OceanBase, Engine::KingbaseES, rule("VARCHAR", "NAME"), "c", "VARCHAR(10)",
       "字段 c 的金仓原生类型 NAME 需要核对跨库约束", true},
      {Engine::openGauss, Engine::KingbaseES, rule("INTEGER[]", "SMALLINT[]"), "c", "INTEGER[]",
       "c 的 SMALLINT[] 会缩小来源字段的范围", true},
      {Engine::openGauss, Engine::KingbaseES, rule("INTEGER[]", "BIGINT[]"), "c", "INTEGER[]", "BIGINT[]"},
      {Engine::OceanBase, Engine::KingbaseES, rule("DECIMAL", "NUMERIC(12,1)"), "c", "DECIMAL(12,2)",
       "c 的 NUMERIC(12,1) 会缩小来源字段的范围", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("DECIMAL", "NUMERIC(12,2)"), "c", "DECIMAL(13,2)",
       "c 的 NUMERIC(12,2) 会缩小来源字段的范围", true},
      {Engine::OceanBase, Engine::KingbaseES, rule("DECIMAL", "NUMERIC(14,3)"), "c", "DECIMAL(13,2)", "NUMERIC(14,3)"},
      {Engine::KingbaseES, Engine::openGauss, rule("NUMERIC", "NUMERIC(38,4)", "fixed"), "c", "NUMERIC",
       "c 的 NUMERIC(38,4) 会缩小来源字段的范围", true},
      {Engine::openGauss, Engine::KingbaseES, rule("VARCHAR(20)", "VARCHAR(20 CHAR)"), "c", "VARCHAR(20)",
       "字段 c 的来源类型 VARCHAR(20) 按字节限制长度，目标类型 VARCHAR(20 CHAR) 按字符限制，无法保留相同的长度约束", true},
      {Engine::openGauss, Engine::OceanBase, rule("VARCHAR(20)", "VARCHAR(20)"), "c", "VARCHAR(20)", "VARCHAR(20)"},
      {Engine::OceanBase, Engine::KingbaseES, rule("TEXT", "VARCHAR(10)"), "c", "TEXT", "c 的 VARCHAR(10) 会缩小来源字段的范围", true},
  };
  for (const auto& c : cases) {
    auto out = convertColumn("t", c.from, modeOf(c.from), column(c.name, c.source),
                             withRules(c.to, {c.mapping}, c.targetMode));
    if (c.issue) {
      ASSERT_FALSE(out.has_value()) << c.source << " -> " << out->Type;
      EXPECT_EQ(out.error().error.message(), c.expected) << c.source;
      // A rule that narrows a decimal gives a plain error. The structured precision issue belongs
      // to the default mapping's refusals and must not appear here.
      EXPECT_FALSE(out.error().precision.has_value());
    } else {
      ASSERT_TRUE(out.has_value()) << c.source << ": " << out.error().error.message();
      EXPECT_EQ(out->Type, c.expected) << c.source;
    }
  }

  // A conflict comes back as the lookup worded it.
  auto conflict = convertColumn("t", Engine::OceanBase, "MySQL", column("price", "INT"),
                                withRules(Engine::KingbaseES, {rule("INT", "BIGINT"), rule("INT", "NUMERIC(10,0)")}));
  // Both rules match INT equally well but name different targets. Neither wins by its place in the
  // list; the user has to resolve it.
  EXPECT_EQ(conflict.error().error.message(), "price 的 INT 命中多个冲突规则");
  // A built-in set behaves like no set.
  auto builtIn = convertColumn("t", Engine::OceanBase, "MySQL", column("c", "VARCHAR(100)"),
                               withRules(Engine::KingbaseES, {rule("VARCHAR", "VARCHAR(50)")}, std::nullopt, true));
  // If the rule were applied, VARCHAR(50) would narrow VARCHAR(100) and be refused. Success with
  // length 100 therefore shows that the mapping was ignored.
  ASSERT_TRUE(builtIn.has_value());
  EXPECT_EQ(builtIn->Type, "VARCHAR(100)");

  RuleTrialResult trial;
  auto out = convertColumnWithTrial("t", Engine::KingbaseES, "mysql", &trial, column("amount", "NUMERIC(12,2)"),
                                    withRules(Engine::OceanBase, {rule("NUMERIC", "DECIMAL(14,4)", "fixed")}));
  ASSERT_TRUE(out.has_value()) << out.error().error.message();
  // The rule names NUMERIC without parameters and so matches any precision, which the trial
  // reports as "general". The mapping that matched is returned too, recognizable by its ID.
  EXPECT_EQ(trial.Match, "general");
  ASSERT_TRUE(trial.Mapping.has_value());
  EXPECT_EQ(trial.Mapping->ID, "m-NUMERIC");
  EXPECT_EQ(trial.TargetType, "DECIMAL(14,4)");
  // NUMERIC(12,2) has 12 - 2 = 10 integer digits and DECIMAL(14,4) has 14 - 4 = 10, so the target
  // keeps the whole part and gains two fraction digits.
  EXPECT_EQ(trial.SourceShape, (decimalShape{10, 2}));
  EXPECT_EQ(trial.TargetShape, (decimalShape{10, 4}));
}

TEST(ManualFields, ReasonsByEngineAndSpelling) {
  const std::string tid = "引用来源表中的物理行位置，需要按业务主键重新定位目标行";
  const std::string oid = "引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象";
  const std::string sparse = "缺少可核验的稀疏向量原生定义，请重新采集来源结构或数据";
  const std::string tdigest = "保存分位统计质心，文本读回会舍入，当前无法无损写入";
  const std::string stats = "金仓优化器统计值由数据库根据表数据生成，不能作为普通字段值同步";
  const std::string tree = "金仓内部表达式树由数据库根据对象定义生成，不能作为普通字段值同步";
  struct Reason {
    std::string type;
    Engine engine;
    std::string reason;
  };
  // Names match in either letter case, with or without the pg_catalog prefix, and often as arrays,
  // but the engine decides whether a reason applies. SPARSEVEC is held to a strict form on
  // openGauss: it needs the prefix, a dimension if given must lie in range (0 and 1000000001 fail)
  // and carry no unit, and six array levels pass while seven do not. TDIGESTDATA has a reason as a
  // scalar only, not as an array.
  const std::vector<Reason> reasons{
      {"pg_catalog.pg_node_tree", Engine::KingbaseES, tree},
      {"pg_catalog.pg_node_tree", Engine::openGauss, ""},
      {"PG_NDISTINCT", Engine::KingbaseES, stats},
      {"pg_dependencies", Engine::KingbaseES, stats},
      {"PG_MCV_LIST[]", Engine::KingbaseES, stats},
      {"\"PG_CATALOG\".PG_MCV_LIST", Engine::KingbaseES, ""},
      {"TID", Engine::KingbaseES, tid},
      {"tid", Engine::openGauss, tid},
      {"XID32", Engine::openGauss, "依赖来源库的事务和可见性，目标需要使用本地事务状态"},
      {"txid_snapshot", Engine::KingbaseES, "依赖来源库的事务和可见性，目标需要使用本地事务状态"},
      {"CID", Engine::KingbaseES, "保存来源事务中的命令编号，目标需要按本地命令顺序生成"},
      {"OID[]", Engine::openGauss, oid},
      {"PG_CATALOG.OID", Engine::openGauss, oid},
      {"\"PG_CATALOG\".\"OID\"", Engine::openGauss, oid},
      {"oidvector_extend", Engine::KingbaseES, oid},
      {"BFILE", Engine::openGauss, "引用数据库服务器上的外部文件，需要在目标环境手工配置目录并核对文件内容"},
      {"REFCURSOR", Engine::KingbaseES, "引用来源会话的游标，需要在目标会话中重新打开"},
      {"OID", Engine::OceanBase, ""},
      {"TID", Engine::OceanBase, ""},
      {"TDIGESTDATA", Engine::openGauss, tdigest},
      {"PG_CATALOG.\"TDIGESTDATA\"", Engine::openGauss, tdigest},
      {"TDIGESTDATA[]", Engine::openGauss, ""},
      {"TDIGESTDATA", Engine::KingbaseES, ""},
      {"PG_CATALOG.SPARSEVEC(1000)", Engine::openGauss, ""},
      {"PG_CATALOG.SPARSEVEC", Engine::openGauss, ""},
      {"PG_CATALOG.SPARSEVEC(1000)[][][][][][]", Engine::openGauss, ""},
      {"PG_CATALOG.SPARSEVEC(1000)[][][][][][][]", Engine::openGauss, sparse},
      {"SPARSEVEC(10)", Engine::openGauss, sparse},
      {"PG_CATALOG.SPARSEVEC(0)", Engine::openGauss, sparse},
      {"PG_CATALOG.SPARSEVEC(1000000001)", Engine::openGauss, sparse},
      {"PG_CATALOG.SPARSEVEC(10 CHAR)", Engine::openGauss, sparse},
      {"SPARSEVEC(10)", Engine::KingbaseES, ""},
      {"INTEGER", Engine::KingbaseES, ""},
  };
  for (const auto& r : reasons)
    EXPECT_EQ(pgManualFieldReason(r.type, r.engine), r.reason) << r.type << " on " << r.engine;
  // The narrower lookup knows the optimizer types alone, so TID, which has a reason in the general
  // lookup for KingbaseES, yields an empty text.
  EXPECT_EQ(kingbaseOptimizerFieldReason("pg_catalog.PG_NODE_TREE"), tree);
  EXPECT_EQ(kingbaseOptimizerFieldReason("TID"), "");
}

TEST(ManualFields, RefusedColumnDefinitionsTellTheReason) {
  auto def = columnSQL(Engine::KingbaseES, column("ctid_copy", "TID"));
  ASSERT_FALSE(def.has_value());
  EXPECT_EQ(def.error().message(), "字段 ctid_copy（TID）引用来源表中的物理行位置，需要按业务主键重新定位目标行");
  // For OceanBase the name TID has no manual-field reason, so the definition fails later with the
  // general message about an unknown target type.
  def = columnSQL(Engine::OceanBase, column("x", "TID"));
  ASSERT_FALSE(def.has_value());
  EXPECT_EQ(def.error().message(), "字段 x 的目标类型 TID 需要手工核对");
}

TEST(ManualFields, ColumnIssues) {
  // The second argument is put in front of the message to tell source from target; an empty one
  // simply leaves the text starting with the field.
  auto issue = pgManualColumnIssue(Engine::KingbaseES, "来源", column("ctid_copy", "TID"));
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->message(), "来源字段 ctid_copy（TID）引用来源表中的物理行位置，需要按业务主键重新定位目标行");
  issue = pgManualColumnIssue(Engine::openGauss, "", column("x", "XID"));
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->message(), "字段 x（XID）依赖来源库的事务和可见性，目标需要使用本地事务状态");
  EXPECT_EQ(pgManualColumnIssue(Engine::openGauss, "目标", column("x", "XID"))->message(),
            "目标字段 x（XID）依赖来源库的事务和可见性，目标需要使用本地事务状态");

  domain::Column typed = column("o", "OID");
  // A column with a user-type dependency is left out here even though its type text is OID. In
  // conversion such a column is reported through its dependency instead.
  typed.PGType = domain::PGTypeDependency{"public", "oid_domain", "domain", false, {}, "oid"};
  EXPECT_FALSE(pgManualColumnIssue(Engine::openGauss, "来源", typed).has_value());
  EXPECT_FALSE(pgManualColumnIssue(Engine::OceanBase, "来源", column("o", "OID")).has_value());

  const std::vector<domain::Column> columns{column("id", "BIGINT"), column("a", "OID"), column("b", "TID")};
  // The first affected column in list order is reported: id passes, a is named, and b stays
  // unmentioned until a is dealt with.
  auto first = ManualDataSourceIssue(columns, Engine::KingbaseES);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), "来源字段 a（OID）引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象");
  // Excluded names are skipped and the search goes on, so b surfaces once a is left out. Excluding
  // both gives no issue at all.
  auto second = manualDataSourceIssueExcept(columns, Engine::KingbaseES, {"a"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message(), "来源字段 b（TID）引用来源表中的物理行位置，需要按业务主键重新定位目标行");
  EXPECT_FALSE(manualDataSourceIssueExcept(columns, Engine::KingbaseES, {"a", "b"}).has_value());
  EXPECT_FALSE(ManualDataSourceIssue(columns, Engine::OceanBase).has_value());
}

}  // namespace
}  // namespace zarn::transfer
