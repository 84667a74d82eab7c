/*
 * Checks the trial of a single type declaration against a rule set, without a real table.
 * TrialRuleType places the declaration in a synthetic column named 试算字段, and the result says which
 * target was chosen, whether a mapping or the default decided, and why a refused type is
 * unavailable. The helpers that pick modes, adjust the source declaration and reword failures for
 * a type instead of a column are tested on their own as well.
 */
#include "transfer/rules/rule_trial.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/rules/built_in_set.h"

#include "base/json_fields.h"
#include "transfer/rules/rules_catalog.h"

namespace zarn::transfer {
namespace {

// With no mappings given, the default conversion is what decides, which the refusal and shape
// tests rely on.
domain::RuleSet userSet(std::string source, std::string target, std::vector<domain::RuleMapping> mappings = {}) {
  domain::RuleSet s;
  s.ID = "mine";
  s.Name = "mine";
  s.SourceEngine = std::move(source);
  s.TargetEngine = std::move(target);
  s.Mappings = std::move(mappings);
  return s;
}

// Parameters are fixed, so the target is taken as written, for example NUMERIC(20,0), and inherits
// nothing from the source.
domain::RuleMapping mapping(std::string id, std::string source, std::string target) {
  domain::RuleMapping m;
  m.ID = std::move(id);
  m.SourceType = std::move(source);
  m.TargetType = std::move(target);
  m.Parameters = "fixed";
  return m;
}

// Surrounding spaces are trimmed while the case is kept. The largest INT UNSIGNED, 4294967295, has
// ten digits, hence NUMERIC(10,0). The JSON has no mapping and no reason because neither is set.
TEST(TrialRuleType, UnsignedIntegerTakesAnExactNumeric) {
  const RuleTrialResult r = TrialRuleType(" int unsigned ", userSet("OceanBase", "KingbaseES"));
  EXPECT_EQ(r.SourceType, "int unsigned");
  EXPECT_EQ(r.TargetType, "NUMERIC(10,0)");
  EXPECT_EQ(r.Match, "builtin");
  EXPECT_FALSE(r.Mapping);
  EXPECT_EQ(r.Basis, "使用 10 位精确整数保留完整无符号值域");
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(json::Encode(r),
            R"j({"sourceType":"int unsigned","targetType":"NUMERIC(10,0)","match":"builtin",)j"
            R"j("basis":"使用 10 位精确整数保留完整无符号值域","available":true,)j"
            R"j("targetShape":{"integerDigits":10,"fractionalDigits":0}})j");
}

// Refusals arise at different stages. DECIMAL(80,2) already breaks the source limit of 65, whereas
// NUMERIC(70,2) is valid on KingbaseES and fails only once it has become DECIMAL(70,2) for
// OceanBase; the reason names the side concerned.
TEST(TrialRuleType, Refusals) {
  struct Case {
    std::string source, target, declaration, reason;
  } cases[] = {
      {"OceanBase", "KingbaseES", "int zerofill", "该类型包含零填充显示属性，当前映射无法在目标保留"},
      {"OceanBase", "openGauss", "DECIMAL(80,2)", "来源类型的精度超出范围（精度需为 1 至 65）。"},
      {"OceanBase", "openGauss", "FOO", "请填写该来源库支持的类型声明。"},
      {"KingbaseES", "OceanBase", "NUMERIC(70,2)",
       "该字段的目标类型 DECIMAL(70,2) 超出 OceanBase 支持的范围（精度需为 1 至 65）"},
  };
  for (const auto& c : cases) {
    const RuleTrialResult r = TrialRuleType(c.declaration, userSet(c.source, c.target));
    EXPECT_FALSE(r.Available) << c.declaration;
    EXPECT_EQ(r.Reason, c.reason) << c.declaration;
  }
  // A declaration the source does not know sets nothing else.
  const RuleTrialResult unknown = TrialRuleType("FOO", userSet("OceanBase", "openGauss"));
  EXPECT_EQ(json::Encode(unknown), R"({"sourceType":"FOO","available":false,"reason":"请填写该来源库支持的类型声明。"})");
  // KingbaseES allows a scale beyond the precision.
  const RuleTrialResult wide = TrialRuleType("NUMERIC(10,20)", userSet("KingbaseES", "openGauss"));
  // Only the source range message is ruled out here; whether the target accepts the type is left
  // open.
  EXPECT_EQ(wide.Reason.find("来源类型的精度超出范围"), std::string::npos) << wide.Reason;
}

TEST(TrialRuleType, RefusedDefaultKeepsWhatTheConversionRecorded) {
  const RuleTrialResult r = TrialRuleType("NUMERIC(70,2)", userSet("KingbaseES", "OceanBase"));
  EXPECT_EQ(r.TargetType, "DECIMAL(70,2)");
  EXPECT_EQ(r.Match, "builtin");
  ASSERT_TRUE(r.SourceShape);
  ASSERT_TRUE(r.TargetShape);
  // The shape counts digits on either side of the point: precision 70 less scale 2 leaves 68
  // integer digits. Both shapes are present although the target was refused.
  EXPECT_EQ(*r.SourceShape, (decimalShape{68, 2}));
  EXPECT_EQ(*r.TargetShape, (decimalShape{68, 2}));
}

TEST(TrialRuleType, UserMappings) {
  auto conflicting = userSet("OceanBase", "KingbaseES",
                             {mapping("a", "INT", "BIGINT"), mapping("b", "INT", "NUMERIC(20,0)")});
  // Two mappings match INT equally well but name different targets, so the trial refuses instead
  // of taking the first.
  EXPECT_EQ(TrialRuleType("INT", conflicting).Reason, "该字段的 INT 命中多个冲突规则");

  auto field = mapping("f", "INT", "BIGINT");
  // The mapping is bound to the name of the synthetic column, so it applies as a field rule and
  // the match becomes "field".
  field.Column = "试算字段";
  const RuleTrialResult byField = TrialRuleType("INT", userSet("OceanBase", "KingbaseES", {field}));
  EXPECT_TRUE(byField.Available);
  EXPECT_EQ(byField.Match, "field");
  EXPECT_EQ(byField.TargetType, "BIGINT");
  ASSERT_TRUE(byField.Mapping);
  EXPECT_EQ(byField.Mapping->ID, "f");

  auto tabled = field;
  // A table name narrows the mapping to a table that the synthetic column does not belong to, so
  // the mapping is passed over and the default decides.
  tabled.Table = "orders";
  const RuleTrialResult byTable = TrialRuleType("INT", userSet("OceanBase", "KingbaseES", {tabled}));
  EXPECT_EQ(byTable.Match, "builtin");
  EXPECT_FALSE(byTable.Mapping);
}

// For a built-in set the target comes with the catalog mapping that gives it, so the match reads
// "general" and the ID is that of the catalog entry.
TEST(TrialRuleType, BuiltInTrialNamesTheCatalogMapping) {
  const RuleTrialResult r = TrialRuleType("BIGINT", builtInSet("built-in-OceanBase-KingbaseES"));
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.Match, "general");
  ASSERT_TRUE(r.Mapping);
  EXPECT_EQ(r.Mapping->ID, "built-in-OceanBase-KingbaseES-4");
  // No catalog mapping gives this target: the record keeps the default's word.
  const RuleTrialResult other = TrialRuleType("INT UNSIGNED", builtInSet("built-in-OceanBase-KingbaseES"));
  EXPECT_TRUE(other.Available);
  EXPECT_EQ(other.Match, "builtin");
  EXPECT_FALSE(other.Mapping);
}

// Each side of the arrow is read separately. Without an arrow the text is ignored altogether, even
// "oracle", and both modes come from the engine table; with an empty left side only the source
// falls back.
TEST(TrialModes, FromTheArrowOrTheEngineTable) {
  domain::RuleSet s = userSet("KingbaseES", "openGauss");
  s.Mode = "oracle → PG";
  EXPECT_EQ(trialModes(s).source, "oracle");
  EXPECT_EQ(trialModes(s).target, "PG");
  s.Mode = "oracle";
  EXPECT_EQ(trialModes(s).source, "mysql");
  EXPECT_EQ(trialModes(s).target, "A");
  s.Mode = " → B";
  EXPECT_EQ(trialModes(s).source, "mysql");
  EXPECT_EQ(trialModes(s).target, "B");
}

// On OceanBase a ZEROFILL column is unsigned, so the word is inserted before ZEROFILL and the
// result is in upper case. Declarations that need no insertion come back exactly as given.
TEST(TrialSourceDeclaration, ZerofillIsMadeUnsignedOnOceanBaseOnly) {
  struct Case {
    Engine engine;
    std::string in, want;
  } cases[] = {
      {Engine::OceanBase, "int zerofill", "INT UNSIGNED ZEROFILL"},
      {Engine::OceanBase, "int(5) zerofill", "INT(5) UNSIGNED ZEROFILL"},
      {Engine::OceanBase, "int unsigned zerofill", "int unsigned zerofill"},
      {Engine::OceanBase, "int unsigned", "int unsigned"},
      {Engine::KingbaseES, "int zerofill", "int zerofill"},
  };
  for (const auto& c : cases) EXPECT_EQ(trialSourceDeclaration(c.in, c.engine), c.want) << c.in;
}

// A leading mention of the synthetic column becomes 该类型 when the declaration follows it in
// brackets and 该字段 otherwise. An issue that does not mention the column passes through unchanged.
TEST(TrialFailureReason, WordsTheSyntheticColumnForAType) {
  struct Case {
    std::string issue, declaration, want;
  } cases[] = {
      {"字段 试算字段（INT UNSIGNED ZEROFILL）包含零填充显示属性，当前映射无法在目标保留", "INT UNSIGNED ZEROFILL",
       "该类型包含零填充显示属性，当前映射无法在目标保留"},
      {"字段 试算字段 的目标类型 DECIMAL(70,2) 超出 OceanBase 支持的范围（精度需为 1 至 65）", "NUMERIC(70,2)",
       "该字段的目标类型 DECIMAL(70,2) 超出 OceanBase 支持的范围（精度需为 1 至 65）"},
      {"试算字段 的 INT 命中多个冲突规则", "INT", "该字段的 INT 命中多个冲突规则"},
      {"同步目标或来源类型无效", "INT", "同步目标或来源类型无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(trialFailureReason(c.issue, c.declaration), c.want);
}

}  // namespace
}  // namespace zarn::transfer
