/*
 * Checks how sampled source and target type pairs are judged against the default conversion before
 * a mapping is learned from them. AssessLearningBaseline takes both engines, both modes, both
 * versions and the pairs, and its records are read by the position of their pair. The other tests
 * cover the clean-up of mode names and the numeric range check, which works on classified types
 * and so needs the engine of each side.
 */
#include "transfer/rules/rule_learning.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_fields.h"

namespace zarn::transfer {
namespace {

// Trailing mode words are stripped repeatedly along with the spaces around them, so "B 语义 兼容"
// loses both words and leaves "B". A text that consists of such a word alone is kept instead of
// becoming empty.
TEST(LearningCompatibilityMode, TrailingModeWords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" MySQL 兼容 ", "MySQL"}, {"A 模式", "A"}, {"B 语义 兼容", "B"}, {"兼容", "兼容"}, {"PG", "PG"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(learningCompatibilityMode(c.in), c.want) << c.in;
}

TEST(AssessLearningBaseline, EmptyModesAndVersionsComeFromTheBuiltInSet) {
  const std::vector<LearningTypePair> pairs{{"TIME(4)", "TIME(4)"}, {"VARCHAR(8)", "VARCHAR(8 CHAR)"},
                                            {"INTEGER", "BIGINT"}};
  // The two calls differ in the mode and version arguments alone: source mode, target mode, source
  // version, target version. Equal results show that empty arguments stand for the values spelled
  // out in the second call.
  EXPECT_EQ(AssessLearningBaseline(Engine::KingbaseES, Engine::openGauss, "", "", "", "", pairs),
            AssessLearningBaseline(Engine::KingbaseES, Engine::openGauss, "mysql 兼容", "A", "V008R030C011",
                                   "7.0.0-RC1 Lite", pairs));
}

// Covered means the default conversion already gives the sampled target. Not covered with an empty
// issue is the case where a mapping can be learned; a non-empty issue explains why the pair is not
// taken as it is.
TEST(AssessLearningBaseline, Assessments) {
  const std::vector<LearningTypePair> pairs{
      {"INTEGER", "integer"},            // the default, spelled differently
      {" INTEGER ", "BIGINT"},           // a wider target: a learned mapping works
      {"INTEGER", "INTEGER; DROP"},      // not writable on the target
      {"BIGINT", "SMALLINT"},            // narrower
      {"NUMERIC(80,2)", "NUMERIC(10,2)"},
  };
  const auto out = AssessLearningBaseline(Engine::openGauss, Engine::KingbaseES, "", "", "", "", pairs);
  ASSERT_EQ(out.size(), pairs.size());
  EXPECT_TRUE(out[0].Covered);
  EXPECT_EQ(out[0].Issue, "");
  EXPECT_EQ(out[0].DefaultTarget, "INTEGER");
  EXPECT_FALSE(out[1].Covered);
  // The source type is echoed with its spaces, although the default target was found for the type
  // without them.
  EXPECT_EQ(out[1].SourceType, " INTEGER ");
  EXPECT_EQ(out[1].DefaultTarget, "INTEGER");
  EXPECT_EQ(out[1].Issue, "");
  EXPECT_EQ(out[2].Issue, "样本目标类型需要手工核对。");
  EXPECT_FALSE(out[3].Covered);
  EXPECT_FALSE(out[3].Issue.empty());
  EXPECT_FALSE(out[4].Covered);
  // The keys hold the normalised spelling, so "integer" compares equal to INTEGER, and an empty
  // issue leaves no field in the JSON.
  EXPECT_EQ(json::Encode(out[0]),
            R"j({"sourceType":"INTEGER","targetType":"integer","covered":true,"defaultTarget":"INTEGER","sourceKey":"INTEGER","targetKey":"INTEGER"})j");

  const auto ocean = AssessLearningBaseline(Engine::OceanBase, Engine::KingbaseES, "", "", "", "",
                                            {{"DECIMAL(80,2)", "NUMERIC(65,2)"}});
  // The precision of 80 is past the OceanBase limit of 65, so the issue names the source type and
  // not the target.
  EXPECT_EQ(ocean[0].Issue, "样本源类型的精度超出范围（精度需为 1 至 65）。");
}

// The target must hold the whole source range, not just likely values. NUMERIC(5,0) reaches 99999,
// which fits INTEGER but not SMALLINT with its maximum of 32767; NUMERIC(10,2) fails on BIGINT
// because of its fraction. Signed into unsigned fails, the reverse passes. When either side is not
// numeric the answer is true, so true alone does not mean that the types are compatible.
TEST(LearningNumericRangeFits, FullSourceRange) {
  struct Case {
    std::string source;
    Engine sourceEngine;
    std::string target;
    Engine targetEngine;
    bool fits;
  } cases[] = {
      {"INTEGER", Engine::openGauss, "SMALLINT", Engine::KingbaseES, false},
      {"INTEGER", Engine::openGauss, "BIGINT", Engine::KingbaseES, true},
      {"NUMERIC(5,0)", Engine::openGauss, "INTEGER", Engine::KingbaseES, true},
      {"NUMERIC(5,0)", Engine::openGauss, "SMALLINT", Engine::KingbaseES, false},
      {"NUMERIC(10,2)", Engine::openGauss, "BIGINT", Engine::KingbaseES, false},
      {"DECIMAL(5,0)", Engine::OceanBase, "DECIMAL(5,0) UNSIGNED", Engine::OceanBase, false},
      {"DECIMAL(5,0) UNSIGNED", Engine::OceanBase, "DECIMAL(5,0)", Engine::OceanBase, true},
      {"INT UNSIGNED", Engine::OceanBase, "BIGINT", Engine::KingbaseES, true},
      {"TEXT", Engine::openGauss, "SMALLINT", Engine::KingbaseES, true},
      {"INTEGER", Engine::openGauss, "TEXT", Engine::KingbaseES, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(learningNumericRangeFits(classify(c.source, c.sourceEngine), classify(c.target, c.targetEngine)), c.fits)
        << c.source << " -> " << c.target;
}

}  // namespace
}  // namespace zarn::transfer
