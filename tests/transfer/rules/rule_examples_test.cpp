/*
 * Checks how sample declarations are derived for a rule set: the family a declaration falls under,
 * the probe declarations one mapping contributes, the key that folds equivalent trial results into
 * one example, and the grouped list that RuleExamples returns. The first three are fed literal
 * inputs, while RuleExamples runs on a built-in set, on a user set with a single mapping, and on a
 * set whose two engines are equal. Its result holds either groups or an error, so the tests assert
 * which one it is before reading it.
 */
#include "transfer/rules/rule_examples.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/rules/built_in_set.h"

#include "transfer/rules/rules_catalog.h"

namespace zarn::transfer {
namespace {

// The target and parameters here are only defaults; a test that depends on them overwrites them
// afterwards, as UserMappingsAddTheirProbes does. That test also recognises its mapping by the
// fixed ID "m".
domain::RuleMapping mapping(std::string source, std::string condition = "") {
  domain::RuleMapping m;
  m.ID = "m";
  m.SourceType = std::move(source);
  m.Condition = std::move(condition);
  m.TargetType = "TEXT";
  m.Parameters = "fixed";
  return m;
}

// The family drops length, precision, length unit, time zone suffix and ZEROFILL, but keeps array
// brackets with their depth. The name follows the engine: DEC(7,0) is DECIMAL on OceanBase and
// NUMERIC on openGauss. A nested ARRAY(ARRAY(INT)) shrinks to ARRAY.
TEST(RuleExampleFamily, NamesWithoutParameters) {
  struct Case {
    std::string declaration;
    Engine engine;
    std::string want;
  } cases[] = {
      {"DECIMAL(38,8)", Engine::OceanBase, "DECIMAL"},     {"NUMERIC(12,4)", Engine::OceanBase, "DECIMAL"},
      {"DEC(7,0)", Engine::OceanBase, "DECIMAL"},          {"DECIMAL(38,8)", Engine::KingbaseES, "NUMERIC"},
      {"DEC(7,0)", Engine::openGauss, "NUMERIC"},          {"INTEGER[]", Engine::KingbaseES, "INTEGER[]"},
      {"INTEGER[][]", Engine::KingbaseES, "INTEGER[][]"},  {"VARCHAR(8 CHAR)", Engine::KingbaseES, "VARCHAR"},
      {"VARCHAR(96)", Engine::KingbaseES, "VARCHAR"},      {"TIMESTAMP(4) WITH TIME ZONE", Engine::openGauss, "TIMESTAMP"},
      {"ARRAY(ARRAY(INT))", Engine::OceanBase, "ARRAY"},   {"INT(8) ZEROFILL", Engine::OceanBase, "INTEGER"},
  };
  for (const auto& c : cases) EXPECT_EQ(ruleExampleFamily(c.declaration, c.engine), c.want) << c.declaration;
}

// A length condition yields its bound and the neighbour on the other side: both <=10 and >10 give
// 10 and 11, while >=999999999 steps down to 999999998. A condition on a mapping that is not a
// user's yields nothing, and neither does a bare type without a usable condition. A declaration
// that is already specific, such as VARCHAR(8), is its own probe.
TEST(RuleExampleProbes, BothSidesOfTheCondition) {
  struct Case {
    bool user;
    domain::RuleMapping m;
    std::vector<std::string> want;
  } cases[] = {
      {true, mapping("VARCHAR", "长度<=10"), {"VARCHAR(10)", "VARCHAR(11)"}},
      {true, mapping("VARCHAR", "长度>10"), {"VARCHAR(10)", "VARCHAR(11)"}},
      {true, mapping("VARCHAR", "长度=0"), {"VARCHAR(0)", "VARCHAR(1)"}},
      {true, mapping("VARCHAR", "长度>=999999999"), {"VARCHAR(999999999)", "VARCHAR(999999998)"}},
      {true, mapping("INT", "无符号"), {"INT", "INT UNSIGNED"}},
      {true, mapping("INT"), {}},
      {true, mapping("INT", "普通"), {}},
      {false, mapping("VARCHAR", "长度<=10"), {}},
      {false, mapping("VARCHAR(8)"), {"VARCHAR(8)"}},
      {true, mapping("BIGINT UNSIGNED"), {"BIGINT UNSIGNED"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ruleExampleProbes(c.user, c.m), c.want) << c.m.SourceType << " " << c.m.Condition;
}

TEST(ExampleOutcome, SameTargetShapeIsOneExample) {
  RuleTrialResult a, b, c;
  a.SourceType = "VARCHAR(8)";
  a.TargetType = "VARCHAR(8)";
  b.SourceType = "VARCHAR(24)";
  b.TargetType = "VARCHAR(24)";
  c.SourceType = "VARCHAR(24)";
  c.TargetType = "TEXT";
  // Availability and match are made equal on all three, so the types are all that can separate the
  // outcomes.
  for (auto* r : {&a, &b, &c}) {
    r->Available = true;
    r->Match = "builtin";
  }
  EXPECT_EQ(exampleOutcome("VARCHAR", a), exampleOutcome("VARCHAR", b));
  EXPECT_NE(exampleOutcome("VARCHAR", a), exampleOutcome("VARCHAR", c));
}

TEST(RuleExamples, BuiltInSetGroups) {
  auto groups = RuleExamples(builtInSet("built-in-OceanBase-KingbaseES"));
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_FALSE(groups->empty());
  EXPECT_EQ(groups->front().SourceType, "TINYINT");
  std::vector<std::string> tried;
  bool decimalSample = false;
  for (const auto& g : *groups) {
    EXPECT_FALSE(g.Examples.empty());
    for (const auto& e : g.Examples) {
      tried.push_back(e.SourceType);
      decimalSample = decimalSample || (g.SourceType == "DECIMAL" && e.SourceType == "DECIMAL(18,4)");
    }
  }
  EXPECT_TRUE(decimalSample);
  // Each declaration is tried once, and the OceanBase sample "DECIMAL(26,8)" only as 18,4.
  std::sort(tried.begin(), tried.end());
  // Sorting has put equal declarations side by side across all groups, so reaching the end proves
  // that no two groups share one either.
  EXPECT_EQ(std::adjacent_find(tried.begin(), tried.end()), tried.end());
  EXPECT_EQ(std::find(tried.begin(), tried.end(), "DECIMAL(26,8)"), tried.end());
}

TEST(RuleExamples, UserMappingsAddTheirProbes) {
  domain::RuleSet user;
  user.ID = "mine";
  user.SourceEngine = "KingbaseES";
  user.TargetEngine = "OceanBase";
  // The condition splits the family in two: VARCHAR(10) falls to this mapping and VARCHAR(11) to
  // the default conversion, which is why both flags below must end up true.
  domain::RuleMapping m = mapping("VARCHAR", "长度<=10");
  m.TargetType = "VARCHAR";
  m.Parameters = "inherit";
  user.Mappings = std::vector<domain::RuleMapping>{m};
  auto groups = RuleExamples(user);
  ASSERT_TRUE(groups) << groups.error().message();
  // Inside the condition the mapping decides, outside the default does; lengths kept
  // under one decision are one example.
  bool ruled = false, builtin = false;
  for (const auto& g : *groups) {
    if (g.SourceType != "VARCHAR") continue;
    for (const auto& e : g.Examples) {
      // Mapping is optional and is tested before its ID is read, because results decided by the
      // default may carry none.
      ruled = ruled || (e.Mapping && e.Mapping->ID == "m" && e.Match == "general");
      builtin = builtin || e.Match == "builtin";
    }
  }
  EXPECT_TRUE(ruled);
  EXPECT_TRUE(builtin);
}

TEST(RuleExamples, NoInventoryForOneEngine) {
  domain::RuleSet same;
  same.SourceEngine = "OceanBase";
  same.TargetEngine = "OceanBase";
  auto groups = RuleExamples(same);
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message(), "no source inventory for OceanBase → OceanBase");
}

}  // namespace
}  // namespace zarn::transfer
