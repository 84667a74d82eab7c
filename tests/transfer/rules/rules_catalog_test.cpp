/*
 * Checks the built-in rule sets and the functions that fill them. Sample mappings come first, then
 * coverage rows are grouped into common type families, and a family that no mapping covers gets
 * either a reference mapping or a policy with a note. The tests pin the order and IDs of the sets,
 * the wording of the notes, and the fact that callers receive independent copies. The completion
 * test empties parts of a set and runs completeCommonTypeCatalog again on a few hand-made rows.
 */
#include "transfer/rules/rules_catalog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/rules/built_in_set.h"

#include "transfer/rules/rule_common_types.h"
#include "transfer/rules/rule_trial.h"

namespace zarn::transfer {
namespace {

// Returns a pointer into the set's own mappings, or null when the ID is absent. The set must
// therefore be a named variable that outlives the pointer, as it is in the tests below, and must
// not have its mappings changed meanwhile.
const domain::RuleMapping* findMapping(const domain::RuleSet& set, std::string_view id) {
  for (const auto& m : domain::Items(set.Mappings))
    if (m.ID == id) return &m;
  return nullptr;
}

// Three engines, each paired with the other two, give six directed sets. Comparing by index also
// pins their order, and each version and mode moves to the other side when the direction is
// reversed.
TEST(BuiltInRuleSets, TheSixSetsInEngineTableOrder) {
  struct Want {
    std::string id, sourceVersion, targetVersion, mode;
  } want[] = {
      {"built-in-OceanBase-KingbaseES", "CE 4.6.0.1", "V008R030C011", "MySQL → mysql"},
      {"built-in-OceanBase-openGauss", "CE 4.6.0.1", "7.0.0-RC1 Lite", "MySQL → A"},
      {"built-in-KingbaseES-OceanBase", "V008R030C011", "CE 4.6.0.1", "mysql → MySQL"},
      {"built-in-KingbaseES-openGauss", "V008R030C011", "7.0.0-RC1 Lite", "mysql → A"},
      {"built-in-openGauss-OceanBase", "7.0.0-RC1 Lite", "CE 4.6.0.1", "A → MySQL"},
      {"built-in-openGauss-KingbaseES", "7.0.0-RC1 Lite", "V008R030C011", "A → mysql"},
  };
  const auto sets = BuiltInRuleSets();
  // The sizes must agree before the loop, which uses the same index for both arrays.
  ASSERT_EQ(sets.size(), std::size(want));
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i].ID, want[i].id);
    EXPECT_EQ(sets[i].ID, builtInRuleID(sets[i].SourceEngine, sets[i].TargetEngine));
    EXPECT_EQ(sets[i].Name, "内置规则");
    EXPECT_TRUE(sets[i].BuiltIn);
    EXPECT_EQ(sets[i].SourceVersion, want[i].sourceVersion);
    EXPECT_EQ(sets[i].TargetVersion, want[i].targetVersion);
    EXPECT_EQ(sets[i].Mode, want[i].mode);
    EXPECT_FALSE(domain::Items(sets[i].Mappings).empty()) << sets[i].ID;
  }
}

// The number at the end of an ID is the position of the sample, not of the mapping, so a sample
// that yields no mapping leaves a hole and later IDs do not shift.
TEST(BuiltInRuleSets, SampleMappings) {
  const auto oceanToKingbase = builtInSet("built-in-OceanBase-KingbaseES");
  // The broad floating samples FLOAT (7) and DOUBLE (8) yield none, so the ids have a gap.
  EXPECT_FALSE(findMapping(oceanToKingbase, "built-in-OceanBase-KingbaseES-7"));
  EXPECT_FALSE(findMapping(oceanToKingbase, "built-in-OceanBase-KingbaseES-8"));
  const auto* unsignedBig = findMapping(oceanToKingbase, "built-in-OceanBase-KingbaseES-5");
  ASSERT_TRUE(unsignedBig);
  EXPECT_EQ(unsignedBig->SourceType, "BIGINT UNSIGNED");
  // The largest BIGINT UNSIGNED, 18446744073709551615, has 20 digits, which a signed 64-bit
  // integer cannot hold.
  EXPECT_EQ(unsignedBig->TargetType, "NUMERIC(20,0)");
  EXPECT_EQ(unsignedBig->Parameters, "fixed");
  EXPECT_EQ(unsignedBig->Note, "使用 20 位精确整数容纳来源的完整无符号值域。");
  const auto* decimal = findMapping(oceanToKingbase, "built-in-OceanBase-KingbaseES-6");
  ASSERT_TRUE(decimal);
  EXPECT_EQ(decimal->SourceType, "DECIMAL");
  EXPECT_EQ(decimal->Parameters, "inherit");
  // No condition is needed in this direction, whereas the reverse mapping below is limited to
  // 精度<=65, since a KingbaseES NUMERIC may be declared wider than an OceanBase DECIMAL.
  EXPECT_EQ(decimal->Condition, "");

  const auto kingbaseToOcean = builtInSet("built-in-KingbaseES-OceanBase");
  // PG-family REAL (5) and DOUBLE PRECISION (6) are not broad.
  EXPECT_TRUE(findMapping(kingbaseToOcean, "built-in-KingbaseES-OceanBase-5"));
  EXPECT_TRUE(findMapping(kingbaseToOcean, "built-in-KingbaseES-OceanBase-6"));
  const auto* numeric = findMapping(kingbaseToOcean, "built-in-KingbaseES-OceanBase-4");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->SourceType, "NUMERIC");
  EXPECT_EQ(numeric->TargetType, "DECIMAL");
  EXPECT_EQ(numeric->Condition, "精度<=65");
  EXPECT_EQ(numeric->Note,
            "继承总精度和小数位。例如 (10,4) 允许 6 位整数和 4 位小数。"
            "目标允许的总精度为 1 到 65，小数位为 0 到 30，且不能超过总精度。");
}

TEST(BuiltInRuleSets, EveryCallIsACopy) {
  auto first = BuiltInRuleSets();
  // Both the mappings and the policies of the first result are emptied, so a list shared between
  // calls would show up as empty in the second.
  domain::Fill(first[0].Mappings).clear();
  first[0].CommonTypePolicies.clear();
  const auto second = BuiltInRuleSets();
  EXPECT_FALSE(domain::Items(second[0].Mappings).empty());
  EXPECT_FALSE(second[0].CommonTypePolicies.empty());
}

// The note depends on the source kind under its mode and on the target engine, not on the type
// name alone. TIME(4) is a duration in KingbaseES mysql mode but a clock time in openGauss A mode,
// so the same text gets two notes. VARCHAR(96) to openGauss warns about empty strings when it
// comes from OceanBase and states the length limit when it comes from KingbaseES.
TEST(CatalogMappingNote, FollowsTheSourceKind) {
  struct Case {
    Engine source;
    std::string mode, sample, target;
    Engine targetEngine;
    std::string want;
  } cases[] = {
      {Engine::KingbaseES, "mysql", "BIT VARYING(17)", "BIT VARYING(17)", Engine::openGauss,
       "保留位串内容及声明中的位数限制。"},
      {Engine::OceanBase, "MySQL", "VARCHAR(96)", "VARCHAR(96 CHAR)", Engine::openGauss,
       "目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。"},
      {Engine::KingbaseES, "mysql", "VARCHAR(96)", "VARCHAR(96 CHAR)", Engine::openGauss,
       "目标长度上限为 96 个字符。结构预览核对来源长度单位。"},
      {Engine::KingbaseES, "mysql", "CHAR(16)", "CHAR(16 BYTE)", Engine::openGauss,
       "目标长度上限为 16 字节。结构预览核对来源长度单位。"},
      {Engine::KingbaseES, "mysql", "TEXT", "TEXT", Engine::OceanBase,
       "使用目标文本类型保存字符内容，数据预览校验目标字段可写入性。"},
      {Engine::KingbaseES, "mysql", "TIME(4)", "TIME(4)", Engine::OceanBase,
       "按时长类型保留秒的小数位，覆盖负时长和超过 24 小时的值。"},
      {Engine::openGauss, "A", "TIME(4)", "TIME(4)", Engine::KingbaseES, "按时钟时间类型保留秒的小数位。"},
      {Engine::openGauss, "A", "UUID", "VARCHAR(36)", Engine::OceanBase, "用 36 字符的标准文本格式保存 UUID。"},
      {Engine::OceanBase, "MySQL", "DATE", "pg_catalog.date", Engine::openGauss,
       "显式使用目标原生日期类型，保留仅包含年月日的定义。"},
      {Engine::openGauss, "A", "REAL", "FLOAT", Engine::OceanBase, "保留来源的 32 位近似数值表示。"},
      {Engine::openGauss, "A", "BOOLEAN", "TINYINT(1)", Engine::OceanBase,
       "使用目标布尔类型的整数表示，真值为 1，假值为 0。"},
      {Engine::openGauss, "A", "BOOLEAN", "BOOLEAN", Engine::KingbaseES, "保留布尔类型的真值和假值。"},
      {Engine::OceanBase, "MySQL", "TINYINT", "SMALLINT", Engine::KingbaseES, "目标类型覆盖来源 8 位整数的值域。"},
      {Engine::openGauss, "A", "TIMESTAMP(4) WITH TIME ZONE", "TIMESTAMP(4) WITH TIME ZONE", Engine::KingbaseES,
       "保留同一绝对时间点和秒的小数位。"},
  };
  // The sample is classified with the source engine and mode, while the target is merely parsed;
  // swapping the two would lose the difference between duration and clock time.
  for (const auto& c : cases)
    EXPECT_EQ(catalogMappingNote(parseType(c.target), classifyTarget(c.sample, c.source, c.mode), c.targetEngine),
              c.want)
        << c.sample << " -> " << c.target;
}

// Rows whose declaration was rejected or that exist in the catalog alone are dropped, and so are
// the sys schema row and the array. A rejected fixture does not exclude a row by itself: TEXT
// stays. The pg_catalog name bpchar counts as CHAR.
TEST(CommonTypesByFamily, SkipsRefusedSourcesAndForeignSchemas) {
  const std::vector<RuleCoverageEntry> entries{
      coverageRow("VARCHAR(8)", "verified", "varchar(8)"),
      coverageRow("bpchar", "verified", "", "pg_catalog"),
      coverageRow("int4", "pending", "", "sys"),
      coverageRow("NCLOB", "source-unavailable", "", "", "declaration-rejected"),
      coverageRow("anyelement", "source-unavailable", "", "pg_catalog", "catalog-only"),
      coverageRow("XML", "source-unavailable", "", "", "fixture-rejected"),
      coverageRow("TEXT", "source-unavailable", "", "", "fixture-rejected"),
      coverageRow("INTEGER[]", "verified", "integer[]"),
      coverageRow("VARCHAR(24)", "pending"),
  };
  const auto families = commonTypesByFamily(entries);
  EXPECT_EQ(commonTypeNames(families), (std::vector<std::string>{"CHAR", "TEXT", "VARCHAR"}));
  ASSERT_EQ(families.at("VARCHAR").size(), 2u);
  // Rows of a family keep their input order, so VARCHAR(24) follows VARCHAR(8).
  EXPECT_EQ(families.at("VARCHAR")[1].SourceType, "VARCHAR(24)");
}

// Labels are taken from a trial of each row against the set. Both spellings of the zoned timestamp
// lead to one label, without the precision of 4.
TEST(CommonTypeTargets, LabelsWithoutParameters) {
  const auto set = builtInSet("built-in-KingbaseES-openGauss");
  EXPECT_EQ(commonTypeTargets({coverageRow("TIMESTAMP(4) WITH TIME ZONE", "pending"), coverageRow("timestamptz", "pending")}, set),
            (std::vector<std::string>{"TIMESTAMP WITH TIME ZONE"}));
  // A trial that fails falls back on verified evidence only.
  EXPECT_EQ(commonTypeTargets({coverageRow("FOO", "verified", "numeric(3,1)"), coverageRow("BAR", "pending", "text")}, set),
            (std::vector<std::string>{"NUMERIC"}));
}

TEST(CompleteCommonTypeCatalog, PoliciesForUncoveredFamilies) {
  domain::RuleSet set = builtInSet("built-in-OceanBase-openGauss");
  // The list is set but empty, so completion finds no sample mapping that could cover a family.
  set.Mappings = std::vector<domain::RuleMapping>{};
  set.CommonTypePolicies.clear();
  completeCommonTypeCatalog(set, {coverageRow("YEAR", "pending"), coverageRow("TIME", "pending"), coverageRow("TINYINT", "verified", "smallint")});
  // Without mappings no candidate names TINYINT: it becomes a policy with its trial's target.
  ASSERT_EQ(domain::Items(set.Mappings).size(), 0u);
  ASSERT_EQ(set.CommonTypePolicies.size(), 3u);
  // Policies come out by family name, TIME, TINYINT, YEAR, although the rows were passed as YEAR,
  // TIME, TINYINT.
  EXPECT_EQ(set.CommonTypePolicies[0].SourceType, "TIME");
  // An empty target list marks a family with no equivalent declaration, and the note then gives
  // the reason instead of a way to convert.
  EXPECT_TRUE(set.CommonTypePolicies[0].TargetTypes.empty());
  EXPECT_EQ(set.CommonTypePolicies[0].Note, "源 TIME 支持负时长以及超过 24 小时的值，目标 TIME 表示时钟时间。");
  EXPECT_EQ(set.CommonTypePolicies[1].SourceType, "TINYINT");
  EXPECT_EQ(set.CommonTypePolicies[1].TargetTypes, (std::vector<std::string>{"SMALLINT"}));
  EXPECT_EQ(set.CommonTypePolicies[1].Note, "目标类型按实际字段声明和两端兼容模式选定，预览时校验参数及值域。");
  EXPECT_EQ(set.CommonTypePolicies[2].SourceType, "YEAR");
  EXPECT_EQ(set.CommonTypePolicies[2].Note, "目标库没有能保留零年及完整 YEAR 值域的等价声明。");

  // With the samples back, the TINYINT sample covers its family and a reference proves BLOB.
  domain::RuleSet full = builtInSet("built-in-OceanBase-openGauss");
  // Counted before the reference mappings are removed, so this is the upper bound for the size
  // after completion has put some back.
  const size_t samples = domain::Items(full.Mappings).size();
  full.CommonTypePolicies.clear();
  // Reference mappings are recognised by the word in their ID. They are removed so that the BLOB
  // mapping found below must have been made by this call.
  std::erase_if(domain::Fill(full.Mappings), [](const domain::RuleMapping& m) { return m.ID.find("reference") != std::string::npos; });
  completeCommonTypeCatalog(full, {coverageRow("TINYINT", "verified", "smallint"), coverageRow("BLOB", "verified", "bytea")});
  EXPECT_TRUE(full.CommonTypePolicies.empty());
  ASSERT_TRUE(findMapping(full, "built-in-OceanBase-openGauss-reference-blob"));
  // Completion here restores at most what was erased; a larger count would mean that mappings were
  // duplicated.
  EXPECT_LE(domain::Items(full.Mappings).size(), samples);
}

// With targets the note says how a conversion is made, without them why there is none. Direction
// matters too: VARCHAR towards openGauss warns that A mode writes empty strings as NULL, while
// VARCHAR towards OceanBase speaks of length units.
TEST(CommonTypePolicyNote, WithAndWithoutTargets) {
  domain::RuleSet oceanToGauss, gaussToOcean;
  oceanToGauss.SourceEngine = "OceanBase";
  oceanToGauss.TargetEngine = "openGauss";
  gaussToOcean.SourceEngine = "openGauss";
  gaussToOcean.TargetEngine = "OceanBase";
  struct Case {
    // Held by reference, so the two sets above must be declared before the table and live as long
    // as it does.
    const domain::RuleSet& set;
    std::string family;
    bool targets;
    std::string want;
  } cases[] = {
      {oceanToGauss, "VARCHAR", true, "按字符长度转换。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。"},
      {gaussToOcean, "VARCHAR", true, "按字段声明继承长度，结构预览核对字符或字节单位以及目标长度范围。"},
      {oceanToGauss, "LONGTEXT", true, "结构使用目标文本类型。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。"},
      {gaussToOcean, "TEXT", true, "目标类型按实际字段声明和两端兼容模式选定，预览时校验参数及值域。"},
      {gaussToOcean, "INT1", true, "按来源库采集到的原生字段类型和参数转换。"},
      {gaussToOcean, "TIME", false, "当前转换方向缺少已验证的等价声明，请根据实际字段确认替代类型。"},
      {gaussToOcean, "TIMETZ", false, "目标库没有同时保留时钟时间和时区偏移的等价声明。"},
      {gaussToOcean, "BIT VARYING", false, "目标库只支持最长 64 位的定长位串。"},
      {gaussToOcean, "TIMESTAMPTZ", false, "目标带时区时间点的范围无法覆盖源类型。"},
      {gaussToOcean, "CHAR", false, "在当前兼容模式下，目标尚无可保留源端长度和计量单位的等价声明。"},
      {oceanToGauss, "STRING", false, "目标库缺少能保留键长度和空字符串语义的等价声明。"},
  };
  for (const auto& c : cases) EXPECT_EQ(commonTypePolicyNote(c.family, c.set, c.targets), c.want) << c.family;
}

}  // namespace
}  // namespace zarn::transfer
