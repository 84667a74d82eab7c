/*
 * Follows rule coverage from a JSON evidence document to the mappings proposed from it. The
 * document holds, for each source type, the measured outcome towards the two other engines;
 * loadRuleCoverage checks it and regroups it by direction under the IDs of the built-in rule sets,
 * and BuiltInRuleCoverage hands out copies of the stored result. From a verified row
 * coverageAddMapping derives a mapping for that one declaration, while coverageRecommendations
 * proposes wider mappings that must reproduce the measured targets. The negative cases matter most
 * here: they fix when a document is refused and when nothing may be proposed.
 */
#include "transfer/rules/rule_coverage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/rules/built_in_set.h"

#include "base/json.h"
#include "base/json_fields.h"
#include "transfer/rules/rule_coverage_recommendations.h"
#include "transfer/rules/rules_catalog.h"

namespace zarn::transfer {
namespace {

// A document with one row per engine (towards both others), changed by the case.
std::string document(std::string_view extraRows = "", std::string_view kingbaseTargets = "") {
  // The targets of the KingbaseES BIGINT row can be swapped for faulty ones; an empty argument
  // keeps two verified targets.
  std::string kb = kingbaseTargets.empty()
                       ? R"j([{"engine":"OceanBase","status":"verified","targetType":"bigint(20)"},{"engine":"openGauss","status":"verified","targetType":"bigint"}])j"
                       : std::string(kingbaseTargets);
  // Extra rows are appended straight after the last one, so they must start with a comma. The
  // three fixed rows give each direction between the engines one entry; without them a case could
  // fail for a missing direction instead of its own fault.
  return R"j({"evidenceVersion":"t1","entries":[)j"
         R"j({"sourceEngine":"KingbaseES","sourceType":"BIGINT","sourceStatus":"declared","targets":)j" +
         kb + "}," +
         R"j({"sourceEngine":"OceanBase","sourceType":"INT","sourceStatus":"declared","targets":[{"engine":"KingbaseES","status":"pending","reason":"r"},{"engine":"openGauss","status":"pending","reason":"r"}]},)j"
         R"j({"sourceEngine":"openGauss","sourceType":"XML","sourceStatus":"fixture-rejected","sourceReason":"s","targets":[{"engine":"KingbaseES","status":"source-unavailable"},{"engine":"OceanBase","status":"source-unavailable"}]})j" +
         std::string(extraRows) + "]}";
}

TEST(RuleCoverageEvidence, TheStoredDocumentLoads) {
  auto data = decodeRuleCoverageEvidence(ruleCoverageEvidenceDocument());
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_FALSE(data->EvidenceVersion.empty());
  // Engines in their fixed order, each row towards the two others in byte order of their names.
  std::vector<std::string> order;
  for (const auto& e : data->Entries) {
    // Notes an engine only when it changes from the row before. An engine whose rows were split
    // into two runs would appear twice and fail the comparison after the loop.
    if (order.empty() || order.back() != e.SourceEngine) order.push_back(e.SourceEngine);
    ASSERT_EQ(e.Targets.size(), 2u) << e.SourceType;
    // Strictly less also rules out two targets with the same engine.
    EXPECT_LT(e.Targets[0].Engine, e.Targets[1].Engine) << e.SourceType;
    for (const auto& t : e.Targets) {
      // A type that cannot be declared in the source has nothing to measure towards a target, so
      // both targets repeat the source's reason.
      if (e.SourceStatus != "declared") {
        EXPECT_EQ(t.Status, "source-unavailable") << e.SourceType;
        EXPECT_EQ(t.Reason, e.SourceReason) << e.SourceType;
      }
      if (t.Status == "verified") {
        EXPECT_TRUE(!t.TargetType.empty() && t.Reason.empty()) << e.SourceType;
      }
      // A pending target must say why. It may still carry a target type, as the bfile row towards
      // openGauss does.
      if (t.Status == "pending") {
        EXPECT_FALSE(t.Reason.empty()) << e.SourceType;
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"KingbaseES", "OceanBase", "openGauss"}));

  // The rows measured on the engines themselves, whole.
  const std::vector<std::string> telling{
      R"j({"sourceEngine":"KingbaseES","sourceType":"BIGINT","sourceStatus":"declared","targets":[{"engine":"OceanBase","status":"verified","targetType":"bigint(20)"},{"engine":"openGauss","status":"verified","targetType":"bigint"}]})j",
      R"j({"sourceEngine":"KingbaseES","sourceType":"BIGINT[]","sourceStatus":"declared","targets":[{"engine":"OceanBase","status":"pending","reason":"字段 样本列（bigint[]）缺少适用于此方向的字段类型规则，请核对目标声明并配置规则"},{"engine":"openGauss","status":"verified","targetType":"bigint[]"}]})j",
      R"j({"sourceEngine":"KingbaseES","sourceType":"bfile","sourceStatus":"declared","catalogSchema":"pg_catalog","catalogName":"bfile","targets":[{"engine":"OceanBase","status":"pending","reason":"字段 样本列（bfile）缺少适用于此方向的字段类型规则，请核对目标声明并配置规则"},{"engine":"openGauss","status":"pending","targetType":"bfile","reason":"目标字段 样本列（bfile）引用数据库服务器上的外部文件，需要在目标环境手工配置目录并核对文件内容，不能清空目标表"}]})j",
      R"j({"sourceEngine":"KingbaseES","sourceType":"anyarray","sourceStatus":"catalog-only","catalogSchema":"pg_catalog","catalogName":"anyarray","sourceReason":"来源目录将其标记为伪类型，不能用于普通表字段。","targets":[{"engine":"OceanBase","status":"source-unavailable","reason":"来源目录将其标记为伪类型，不能用于普通表字段。"},{"engine":"openGauss","status":"source-unavailable","reason":"来源目录将其标记为伪类型，不能用于普通表字段。"}]})j",
      R"j({"sourceEngine":"OceanBase","sourceType":"VARCHAR(8)","sourceStatus":"declared","targets":[{"engine":"KingbaseES","status":"verified","targetType":"character varying(8)"},{"engine":"openGauss","status":"pending","targetType":"character varying(8 char)","reason":"目标兼容模式会将字段 样本列 的空字符串写成 NULL"}]})j",
      R"j({"sourceEngine":"openGauss","sourceType":"NCLOB","sourceStatus":"declaration-rejected","sourceReason":"来源基线实测拒绝使用该声明创建普通表字段。","targets":[{"engine":"KingbaseES","status":"source-unavailable","reason":"来源基线实测拒绝使用该声明创建普通表字段。"},{"engine":"OceanBase","status":"source-unavailable","reason":"来源基线实测拒绝使用该声明创建普通表字段。"}]})j",
      R"j({"sourceEngine":"openGauss","sourceType":"XML","sourceStatus":"fixture-rejected","sourceReason":"来源基线允许建列，现有样本未能验证该类型的值可无损写入和读回。","targets":[{"engine":"KingbaseES","status":"source-unavailable","reason":"来源基线允许建列，现有样本未能验证该类型的值可无损写入和读回。"},{"engine":"OceanBase","status":"source-unavailable","reason":"来源基线允许建列，现有样本未能验证该类型的值可无损写入和读回。"}]})j",
  };
  for (const auto& row : telling) {
    bool found = false;
    // Compares the encoded text of the whole row, so field order and the omission of empty fields
    // such as catalogSchema count as well. The position of the row does not.
    for (const auto& e : data->Entries) found = found || json::Encode(e) == row;
    EXPECT_TRUE(found) << row;
  }
}

TEST(BuiltInRuleCoverage, LoadsOnceAndCopiesOut) {
  auto coverage = BuiltInRuleCoverage("built-in-KingbaseES-OceanBase");
  // The result has three outcomes: an error, not found without an error, and found. Only the last
  // one fills the coverage.
  ASSERT_FALSE(coverage.error) << coverage.error->message();
  ASSERT_TRUE(coverage.found);
  EXPECT_EQ(coverage.coverage.SourceEngine, "KingbaseES");
  EXPECT_EQ(coverage.coverage.TargetEngine, "OceanBase");
  const RuleCoverageEntry* bigint = nullptr;
  for (const auto& e : coverage.coverage.Entries) {
    // A catalog row may bear the same type name, so the schema must be empty. The pointer refers
    // into the local entry list and is used only before that list is cleared below.
    if (e.SourceType == "BIGINT" && e.CatalogSchema.empty()) bigint = &e;
    // A target without a reason takes the source's; a verified one has none.
    if (e.Status == "source-unavailable") {
      EXPECT_FALSE(e.Reason.empty()) << e.SourceType;
    }
    if (e.Status == "verified") {
      EXPECT_TRUE(e.Reason.empty()) << e.SourceType;
    }
    // Only a verified row that does not come from a catalog schema may offer a mapping to add.
    if (e.AddMapping) {
      EXPECT_TRUE(e.Status == "verified" && e.CatalogSchema.empty()) << e.SourceType;
    }
  }
  ASSERT_TRUE(bigint);
  // The loaded row and a direct call of coverageEntryID must both give this literal. Comparing
  // them only with each other would miss a change that alters both, and with it the IDs of
  // existing entries.
  EXPECT_EQ(bigint->ID, "ea7f2a8302cf152271518f442e7a3e0f");
  EXPECT_EQ(coverageEntryID("built-in-KingbaseES-OceanBase", "", "", "BIGINT"), "ea7f2a8302cf152271518f442e7a3e0f");
  ASSERT_TRUE(bigint->AddMapping);
  EXPECT_EQ(bigint->AddMapping->ID, "built-in-KingbaseES-OceanBase-3");

  // Emptying this copy must not reach the stored data, which the next call hands out again.
  coverage.coverage.Entries.clear();
  EXPECT_FALSE(BuiltInRuleCoverage("built-in-KingbaseES-OceanBase").coverage.Entries.empty());
  for (const auto& set : BuiltInRuleSets()) {
    auto c = BuiltInRuleCoverage(set.ID);
    EXPECT_TRUE(c.found && !c.coverage.Entries.empty() && !c.coverage.CommonTypes.empty()) << set.ID;
  }
  // An ID without a built-in set is reported as not found, not as an error.
  auto missing = BuiltInRuleCoverage("built-in-OceanBase-OceanBase");
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.error);
}

TEST(LoadRuleCoverage, Checks) {
  // Valid targets for an added KingbaseES row, so that such a row is refused for its own fault and
  // not for its targets.
  const std::string twoTargets =
      R"j([{"engine":"OceanBase","status":"verified","targetType":"bigint(20)"},{"engine":"openGauss","status":"verified","targetType":"bigint"}])j";
  // The expected text is only the start of the message, because the decoding error goes on with
  // the parser's own words. Faults of a whole row name engine and type, such as "KingbaseES
  // BIGINT"; faults of one target name the set ID built from both engines.
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"not JSON", "{", "decode rule coverage evidence: "},
      {"no version", R"j({"evidenceVersion":"","entries":[{"sourceEngine":"OceanBase"}]})j",
       "rule coverage evidence has no version or inventory"},
      {"no entries", R"j({"evidenceVersion":"t1","entries":[]})j", "rule coverage evidence has no version or inventory"},
      {"three targets",
       document("", R"j([{"engine":"OceanBase","status":"verified"},{"engine":"openGauss","status":"verified"},{"engine":"openGauss","status":"pending"}])j"),
       "incomplete rule coverage evidence for KingbaseES BIGINT"},
      {"one target", document("", R"j([{"engine":"OceanBase","status":"verified"}])j"),
       "incomplete rule coverage evidence for KingbaseES BIGINT"},
      {"catalog name without schema",
       document(R"j(,{"sourceEngine":"KingbaseES","sourceType":"int4","sourceStatus":"declared","catalogName":"int4","targets":)j" +
                twoTargets + "}"),
       "incomplete rule coverage evidence for KingbaseES int4"},
      {"blank type",
       document(R"j(,{"sourceEngine":"KingbaseES","sourceType":"  ","sourceStatus":"declared","targets":)j" + twoTargets + "}"),
       "incomplete rule coverage evidence for KingbaseES   "},
      {"target on its own engine",
       document("", R"j([{"engine":"KingbaseES","status":"verified"},{"engine":"openGauss","status":"verified"}])j"),
       "invalid rule coverage evidence for built-in-KingbaseES-KingbaseES BIGINT"},
      {"unknown status",
       document("", R"j([{"engine":"OceanBase","status":"done"},{"engine":"openGauss","status":"verified"}])j"),
       "invalid rule coverage evidence for built-in-KingbaseES-OceanBase BIGINT"},
      {"duplicate row",
       document(R"j(,{"sourceEngine":"KingbaseES","sourceType":"BIGINT","sourceStatus":"declared","targets":)j" + twoTargets + "}"),
       "duplicate rule coverage evidence for built-in-KingbaseES-OceanBase BIGINT"},
  };
  for (const auto& c : cases) {
    auto loaded = loadRuleCoverage(c.doc);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(loaded.error().message().starts_with(c.want)) << c.name << ": " << loaded.error().message();
  }
  // The same type from another catalog is another row.
  auto other = loadRuleCoverage(document(
      R"j(,{"sourceEngine":"KingbaseES","sourceType":"BIGINT","sourceStatus":"declared","catalogSchema":"pg_catalog","catalogName":"int8","targets":)j" +
      twoTargets + "}"));
  ASSERT_TRUE(other) << other.error().message();
  // The fixed BIGINT row and the added one stay apart because schema and catalog name are part of
  // a row's identity; without them this would be the duplicate case above.
  EXPECT_EQ(other->at("built-in-KingbaseES-OceanBase").Entries.size(), 2u);
  // The fixture's XML targets have no reason of their own, so the "s" comes from the sourceReason
  // of the row.
  EXPECT_EQ(other->at("built-in-openGauss-KingbaseES").Entries[0].Reason, "s");

  // A direction without rows.
  auto sparse = loadRuleCoverage(
      R"j({"evidenceVersion":"t1","entries":[{"sourceEngine":"OceanBase","sourceType":"INT","sourceStatus":"declared","targets":[{"engine":"KingbaseES","status":"pending"},{"engine":"openGauss","status":"pending"}]}]})j");
  // Rows exist only from OceanBase, so directions starting at the other engines are empty and
  // loading fails. The check stops at the ID prefix and leaves open which missing direction is
  // named.
  ASSERT_FALSE(sparse);
  EXPECT_TRUE(sparse.error().message().starts_with("no rule coverage evidence for built-in-")) << sparse.error().message();
}

TEST(RuleCoverage, EmptyListsAreWrittenAsEmptyLists) {
  RuleCoverage c;
  c.EvidenceVersion = "t1";
  c.SourceEngine = "OceanBase";
  c.TargetEngine = "openGauss";
  // All three lists must appear as [], neither left out nor null, so a reader of the JSON can
  // iterate them without a check.
  EXPECT_EQ(json::Encode(c),
            R"j({"evidenceVersion":"t1","sourceEngine":"OceanBase","targetEngine":"openGauss","entries":[],"recommendations":[],"commonTypes":[]})j");
}

TEST(CoverageAddMapping, ProposedAndNotProposed) {
  const domain::RuleSet kingbaseToOcean = builtInSet("built-in-KingbaseES-OceanBase");
  // The catalog mapping that gives the measured target.
  auto fromCatalog = coverageAddMapping(coverageRow("INTEGER", "verified", "int(11)"), kingbaseToOcean);
  ASSERT_TRUE(fromCatalog);
  // The ID of the set's own mapping shows that an existing mapping is reused when it gives the
  // measured target, instead of a new one being made.
  EXPECT_EQ(fromCatalog->ID, "built-in-KingbaseES-OceanBase-2");

  // No mapping of the set matches a VARCHAR of this length: a mapping of its own declaration.
  auto own = coverageAddMapping(coverageRow("VARCHAR(24)", "verified", "varchar(24)"), kingbaseToOcean);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ID, "coverage-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(own->SourceType, "VARCHAR(24)");
  EXPECT_EQ(own->TargetType, "VARCHAR(24)");
  // The target already carries its measured length, so the parameters are fixed and nothing is
  // taken over from the source.
  EXPECT_EQ(own->Parameters, "fixed");
  EXPECT_EQ(own->Note, "按该源类型声明的实测结果填写。");

  domain::RuleSet bare = kingbaseToOcean;
  // An empty list, not an absent one: no mapping of the set can supply the answer, so each row
  // below depends on whether a mapping of its own declaration is allowed.
  bare.Mappings = std::vector<domain::RuleMapping>{};
  auto withSchema = coverageRow("int4", "verified", "int(11)");
  // The row is verified, but its schema alone rules out a proposal.
  withSchema.CatalogSchema = "pg_catalog";
  const RuleCoverageEntry none[] = {
      withSchema,
      coverageRow("pg_catalog.date", "verified", "date"),
      coverageRow("INTEGER[]", "verified", "integer[]"),
      coverageRow("NUMERIC", "verified", "decimal(10,0)"),
      coverageRow("BIGINT", "verified", "bigint(20)"),       // bare, and no mapping of `bare` matches
      coverageRow("TIMESTAMP(4)", "verified", "datetime(4)"),  // KingbaseES local times never
      coverageRow("VARCHAR(24)", "pending", "varchar(24)"),
      coverageRow("VARCHAR(24)", "verified", "varchar(25)"),   // the measured target differs
  };
  // Refused are rows from a catalog schema or with a qualified name, arrays, bare names, local
  // times from KingbaseES, pending rows and rows whose measured target differs from the converted
  // one, such as varchar(25) for VARCHAR(24). A mapping for bare NUMERIC would also catch
  // declarations with parameters, which this row did not measure.
  for (const auto& e : none) EXPECT_FALSE(coverageAddMapping(e, bare)) << e.SourceType << " " << e.TargetType;
}

TEST(CoverageRecommendations, ValidatedAndRejected) {
  const domain::RuleSet set = builtInSet("built-in-KingbaseES-openGauss");
  // The candidate is judged by a conversion for a concrete target, so engine, compatibility mode
  // and version are set to fit the rule set.
  const domain::PlanConfig settings = [&] {
    domain::PlanConfig c;
    c.TargetEngine = set.TargetEngine;
    c.TargetMode = "A";
    c.TargetVersion = set.TargetVersion;
    return c;
  }();
  domain::RuleMapping numeric;
  numeric.ID = "n";
  numeric.SourceType = "NUMERIC";
  numeric.TargetType = "NUMERIC";
  numeric.Parameters = "inherit";
  // Limits the candidate to declarations with a precision: NUMERIC(10,2) passes with 10, while
  // bare NUMERIC has no value to compare and is not caught.
  numeric.Condition = "精度>=1";
  const std::vector<RuleCoverageEntry> two{coverageRow("NUMERIC(10,2)", "verified", "numeric(10,2)"),
                                           coverageRow("NUMERIC(38,8)", "verified", "numeric(38,8)")};
  EXPECT_TRUE(validatesCoverageRecommendation(two, "NUMERIC", numeric, set, settings));
  // An inherited precision needs two shapes; a caught row that is not verified rejects.
  EXPECT_FALSE(validatesCoverageRecommendation({two[0]}, "NUMERIC", numeric, set, settings));
  // The two good rows do not outweigh the third: NUMERIC(5,1) also meets the condition with 5, and
  // a pending outcome cannot support the candidate.
  EXPECT_FALSE(validatesCoverageRecommendation({two[0], two[1], coverageRow("NUMERIC(5,1)", "pending")}, "NUMERIC", numeric,
                                               set, settings));
  // A measured target the conversion does not give rejects.
  EXPECT_FALSE(validatesCoverageRecommendation({two[0], coverageRow("NUMERIC(38,8)", "verified", "numeric(38,9)")}, "NUMERIC",
                                               numeric, set, settings));

  const domain::RuleSet toOcean = builtInSet("built-in-KingbaseES-OceanBase");
  domain::PlanConfig oceanSettings;
  oceanSettings.TargetEngine = "OceanBase";
  oceanSettings.TargetMode = "MySQL";
  oceanSettings.TargetVersion = toOcean.TargetVersion;
  domain::RuleMapping varchar;
  varchar.ID = "v";
  varchar.SourceType = "VARCHAR";
  varchar.TargetType = "VARCHAR";
  varchar.Parameters = "inherit";
  const std::vector<RuleCoverageEntry> lengths{coverageRow("VARCHAR(8)", "verified", "varchar(8)"),
                                               coverageRow("VARCHAR(24)", "verified", "varchar(24)")};
  EXPECT_TRUE(validatesCoverageRecommendation(lengths, "VARCHAR", varchar, toOcean, oceanSettings));
  // One length cannot show that the length is carried over; a target that is always VARCHAR(8)
  // would fit this row just as well.
  EXPECT_FALSE(validatesCoverageRecommendation({lengths[0]}, "VARCHAR", varchar, toOcean, oceanSettings));
  // The probe VARCHAR(256) falls outside the condition, so the candidate does not give its target.
  varchar.Condition = "长度<=255";
  EXPECT_FALSE(validatesCoverageRecommendation(lengths, "VARCHAR", varchar, toOcean, oceanSettings));

  // The recommendations of a set: candidates in order, one per canonical name, never a broad float.
  domain::RuleSet floats = set;
  domain::RuleMapping f;
  f.ID = "f";
  f.SourceType = "FLOAT";
  f.TargetType = "DOUBLE PRECISION";
  f.Parameters = "fixed";
  floats.Mappings = std::vector<domain::RuleMapping>{f};
  // The FLOAT row is verified and its mapping gives the measured target, yet it is dropped as a
  // broad float. BYTEA has no mapping in this set, so its recommendation is a reference candidate,
  // which its ID shows.
  const auto recs = coverageRecommendations({coverageRow("FLOAT", "verified", "double precision"),
                                             coverageRow("BYTEA", "verified", "bytea")},
                                            floats);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ID, "built-in-KingbaseES-openGauss-reference-bytea");
  EXPECT_EQ(recs[0].TargetType, "BYTEA");
}

TEST(CoverageRecommendations, InheritedNumericGetsItsCondition) {
  domain::RuleSet set = builtInSet("built-in-KingbaseES-openGauss");
  domain::RuleMapping numeric;
  numeric.ID = "n";
  numeric.SourceType = "NUMERIC";
  numeric.TargetType = "NUMERIC";
  numeric.Parameters = "inherit";
  numeric.Note = "继承。";
  // The only mapping has no condition, so the one expected below must have been added while
  // building the recommendation.
  set.Mappings = std::vector<domain::RuleMapping>{numeric};
  const auto recs = coverageRecommendations({coverageRow("NUMERIC(10,2)", "verified", "numeric(10,2)"),
                                             coverageRow("NUMERIC(38,8)", "verified", "numeric(38,8)")},
                                            set);
  // Must stop the test when nothing is recommended, since the lines below index the first element.
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].ID, "n");
  // Bare NUMERIC has no precision to inherit, so the condition keeps it out. The ID stays that of
  // the mapping, and the explanation is appended to its note after a space.
  EXPECT_EQ(recs[0].Condition, "精度>=1");
  EXPECT_EQ(recs[0].Note, "继承。 适用于显式声明精度的源类型。");
}

// Whether a name is broad depends on the source engine: REAL is for OceanBase but not for
// KingbaseES. A precision as in FLOAT(53) or a suffix as in DOUBLE UNSIGNED makes it specific,
// while an array of FLOAT stays broad.
TEST(CoverageBroadFloat, BareFloatingNames) {
  struct Case {
    std::string engine, source;
    bool broad;
  } cases[] = {
      {"OceanBase", "FLOAT", true},   {"OceanBase", "DOUBLE", true},     {"OceanBase", "REAL", true},
      {"OceanBase", "FLOAT(53)", false}, {"OceanBase", "DOUBLE UNSIGNED", false},
      {"KingbaseES", "FLOAT", true},  {"KingbaseES", "FLOAT[]", true},  {"KingbaseES", "REAL", false},
      {"openGauss", "DOUBLE PRECISION", false},
  };
  for (const auto& c : cases) {
    // Only the source type is filled in, so the answer must come from it and the engine alone.
    domain::RuleMapping m;
    m.SourceType = c.source;
    EXPECT_EQ(coverageBroadFloat(c.engine, m), c.broad) << c.engine << " " << c.source;
  }
}

}  // namespace
}  // namespace zarn::transfer
