/*
 * Checks how a source column type finds its mapping in a rule set and what target type text comes
 * out. Most tests build a set with the two helpers and run a table of lookups through
 * matchedRuleMapping, which reports the target, the mapping used and a match level: 0 for no
 * match, 1 for the base type, 2 for the declaration as written, 3 for a named column. A higher
 * level wins, and different targets on the same level are an error. Conditions are also tested
 * alone through conditionMatches, and mappedType is tested as the entry that takes its set from a
 * plan configuration.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "transfer/rules/plan_rules.h"

namespace zarn::transfer {
namespace {

// Table and Column stay unset, so the mapping applies to every column until a test scopes it. With
// the defaults it carries no condition and takes over the parameters of the source type.
domain::RuleMapping mapping(std::string source, std::string target, std::string condition = {},
                            std::string parameters = "inherit", std::string fixed = {}) {
  domain::RuleMapping m;
  m.SourceType = std::move(source);
  m.TargetType = std::move(target);
  m.Condition = std::move(condition);
  m.Parameters = std::move(parameters);
  m.FixedParameters = std::move(fixed);
  return m;
}

domain::RuleSet rules(std::vector<domain::RuleMapping> mappings, std::string target = std::string(domain::kKingbaseES)) {
  domain::RuleSet s;
  s.SourceEngine = std::string(domain::kOceanBase);
  s.TargetEngine = std::move(target);
  s.Mappings = std::move(mappings);
  return s;
}

// A case that gives only source and target expects a miss, because level defaults to 0 and index
// to -1. The cases use designated initializers, which C++ requires in the order of these fields.
struct Lookup {
  std::string source;
  std::string column = "c";
  std::string table = "t";
  std::string target;  // expected
  int level = 0;
  int index = -1;  // expected mapping, -1 for none
};

void expectLookups(const domain::RuleSet& set, const std::vector<Lookup>& lookups) {
  for (const auto& l : lookups) {
    auto got = matchedRuleMapping(l.source, l.table, l.column, &set);
    // A fatal assertion leaves only this helper: the remaining lookups are skipped, but the
    // calling test goes on.
    ASSERT_TRUE(got.has_value()) << l.source << ": " << got.error().message();
    EXPECT_EQ(got->target, l.target) << l.source;
    EXPECT_EQ(got->level, l.level) << l.source;
    // Compares addresses, not contents: the result has to point into the set that was passed in,
    // which therefore must outlive it. This also tells apart two mappings with equal fields.
    // Mappings is dereferenced only when a match is expected.
    const domain::RuleMapping* want = l.index < 0 ? nullptr : &(*set.Mappings)[static_cast<size_t>(l.index)];
    EXPECT_EQ(got->mapping, want) << l.source;
  }
}

TEST(RuleMatching, GeneralSpecialAndField) {
  auto note = mapping("TEXT", "CLOB");
  // A column without a table applies in any table. The name is compared with its letter case, so
  // column "Note" falls back to the general TEXT mapping.
  note.Column = "note";
  auto scoped = mapping("TEXT", "VARCHAR(100)");
  // With both set, both must match: "memo" in the default table "t" gets the general mapping 2,
  // and only "orders" reaches mapping 4.
  scoped.Table = "orders";
  scoped.Column = "memo";
  auto set = rules({mapping("VARCHAR", "TEXT"), mapping("VARCHAR(255)", "VARCHAR(255)"), mapping("TEXT", "TEXT"),
                    note, scoped});
  // VARCHAR(255) fits mappings 0 and 1, and the exact one wins at level 2; varchar(100) has only
  // the base name to go by and gets level 1. A bare name such as TEXT counts as level 1 even when
  // it equals the mapping's source. An array does not match the mapping of its element type.
  expectLookups(set, {
                         {.source = "VARCHAR(255)", .target = "VARCHAR(255)", .level = 2, .index = 1},
                         {.source = "varchar(100)", .target = "TEXT", .level = 1, .index = 0},
                         {.source = "TEXT", .target = "TEXT", .level = 1, .index = 2},
                         {.source = "TEXT", .column = "note", .target = "CLOB", .level = 3, .index = 3},
                         {.source = "TEXT", .column = "Note", .target = "TEXT", .level = 1, .index = 2},
                         {.source = "TEXT", .column = "memo", .target = "TEXT", .level = 1, .index = 2},
                         {.source = "TEXT", .column = "memo", .table = "orders", .target = "VARCHAR(100)", .level = 3,
                          .index = 4},
                         {.source = "VARCHAR[]", .target = "", .level = 0},
                         {.source = "BLOB", .target = "", .level = 0},
                     });
}

TEST(RuleMatching, Conflicts) {
  // Two general mappings for INT with different targets leave no single answer, so the lookup
  // fails instead of taking the first. The message names the column and the source type.
  auto conflicting = rules({mapping("INT", "BIGINT"), mapping("INT", "NUMERIC(10,0)")});
  auto got = matchedRuleMapping("INT", "t", "price", &conflicting);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "price 的 INT 命中多个冲突规则");

  // Exact declarations conflict in the same way as base names do.
  auto decimals = rules({mapping("DECIMAL(10,2)", "NUMERIC(10,2)"), mapping("DECIMAL(10,2)", "TEXT")});
  got = matchedRuleMapping("DECIMAL(10,2)", "t", "price", &decimals);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "price 的 DECIMAL(10,2) 命中多个冲突规则");

  // Spellings of one type are no conflict; the first mapping stays the answer.
  auto same = rules({mapping("INT", "BIGINT"), mapping("INT", "INT8"), mapping("DECIMAL(10,2)", "DECIMAL(10,2)"),
                     mapping("NUMERIC(10,2)", "NUMERIC(10,2)"), mapping("INT", "TEXT")});
  // Scoping the last mapping to a column takes it out of the general INT lookups; left general,
  // TEXT would conflict with BIGINT. The INTEGER lookup further down shows that it is still found
  // under another spelling of INT.
  same.Mappings->back().Column = "other";
  expectLookups(same, {
                          {.source = "INT", .target = "BIGINT", .level = 1, .index = 0},
                          {.source = "DECIMAL(10,2)", .target = "DECIMAL(10,2)", .level = 2, .index = 2},
                          {.source = "INTEGER", .column = "other", .target = "TEXT", .level = 3, .index = 4},
                      });
  // A later mapping of a higher level clears an earlier conflict.
  auto cleared = rules({mapping("INT", "BIGINT"), mapping("INT", "TEXT"), mapping("INT(11)", "INTEGER")});
  expectLookups(cleared, {{.source = "INT(11)", .target = "INTEGER", .level = 2, .index = 2}});

  // A null set is an ordinary miss with level 0, not an error.
  EXPECT_EQ(matchedRuleMapping("INT", "t", "c", nullptr)->level, 0);
}

TEST(RuleMatching, SuffixesAndConditions) {
  // Opposite conditions let two mappings share INT without a conflict. Letter case does not matter
  // in a condition, as mapping 7 shows, but the leading space in mapping 2 keeps it from ever
  // holding here.
  auto set = rules({
      mapping("INT", "BIGINT", "unsigned"),                // 0
      mapping("INT", "INTEGER", "signed"),                 // 1
      mapping("SMALLINT", "INTEGER", " unsigned"),         // 2
      mapping("TINYINT UNSIGNED", "SMALLINT"),             // 3
      mapping("TIMESTAMP", "TIMESTAMP"),                   // 4
      mapping("TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"),  // 5
      mapping("MEDIUMINT", "INTEGER", "无符号"),           // 6
      mapping("BIGINT", "NUMERIC(20,0)", "UNSIGNED"),      // 7
  });
  // A plain source name ignores parameters and sign, so INT(11) UNSIGNED reaches mapping 0 through
  // its condition. A source name with a suffix must equal the whole declaration: TINYINT UNSIGNED
  // matches mapping 3 at level 2, TINYINT(3) UNSIGNED does not. TIMESTAMP(6) WITH TIME ZONE also
  // misses, since the plain TIMESTAMP mapping does not accept the time zone suffix.
  expectLookups(set, {
                         {.source = "INT UNSIGNED", .target = "BIGINT", .level = 1, .index = 0},
                         {.source = "INT(11) UNSIGNED", .target = "BIGINT", .level = 1, .index = 0},
                         {.source = "INT UNSIGNED ZEROFILL", .target = "BIGINT", .level = 1, .index = 0},
                         {.source = "INT", .target = "INTEGER", .level = 1, .index = 1},
                         {.source = "SMALLINT UNSIGNED", .target = "", .level = 0},
                         {.source = "SMALLINT", .target = "", .level = 0},
                         {.source = "TINYINT UNSIGNED", .target = "SMALLINT", .level = 2, .index = 3},
                         {.source = "TINYINT(3) UNSIGNED", .target = "", .level = 0},
                         {.source = "TIMESTAMP WITHOUT TIME ZONE", .target = "TIMESTAMP", .level = 1, .index = 4},
                         {.source = "TIMESTAMP WITH TIME ZONE", .target = "TIMESTAMPTZ", .level = 2, .index = 5},
                         {.source = "TIMESTAMP(6) WITH TIME ZONE", .target = "", .level = 0},
                         {.source = "MEDIUMINT UNSIGNED", .target = "INTEGER", .level = 1, .index = 6},
                         {.source = "BIGINT UNSIGNED", .target = "NUMERIC(20,0)", .level = 1, .index = 7},
                     });
}

// Blank, "*" and the words for no restriction hold for any type, while unknown text such as
// "whatever" does not hold, so a mistyped condition switches its mapping off. A comparison reads
// the first parameter: NUMERIC(20,4) passes precision>18 with 20. A type without parameters fails
// each comparison here, even "less than". "==" is no operator, and the ten-digit case is false
// although 2000000000 is the larger number.
TEST(RuleMatching, ConditionGrammar) {
  struct Case {
    std::string condition;
    std::string source;
    bool holds;
  } cases[] = {
      {"", "TEXT", true},
      {" * ", "TEXT", true},
      {"N/A", "TEXT", true},
      {"—", "TEXT", true},
      {"不限", "TEXT", true},
      {"普通", "INT UNSIGNED", true},
      {"whatever", "TEXT", false},
      {"长度 <= 255", "VARCHAR(200)", true},
      {"长度 <= 255", "VARCHAR(256)", false},
      {"precision>18", "NUMERIC(20,4)", true},
      {"LENGTH = 1", "CHAR(1)", true},
      {"精度 < 10", "TEXT", false},
      {"长度<=10", "VARCHAR", false},
      {"length >= 1234567890", "VARCHAR(2000000000)", false},
      {"精度 ≥ 12", "NUMERIC(12)", true},
      {"精度 ≤ 11", "NUMERIC(12)", false},
      {"length < 0", "VARCHAR(-1)", true},
      {"length = 10", "VARCHAR(10 BYTE)", true},
      {"length == 10", "VARCHAR(10)", false},
      {"有符号", "INT UNSIGNED", false},
  };
  for (const auto& c : cases) {
    // The mapping's own types play no part here, so X and Y are fillers; the result rests on the
    // parsed source declaration and the condition text.
    EXPECT_EQ(conditionMatches(mappingParts(c.source), mapping("X", "Y", c.condition)), c.holds)
        << c.condition << " / " << c.source;
  }
}

TEST(RuleMatching, TargetParameters) {
  auto set = rules({
      mapping("NUMERIC", "NUMERIC"),                     // 0: inherit
      mapping("VARCHAR", "TEXT"),                        // 1: TEXT never inherits
      mapping("CHAR", "VARCHAR", "", "fixed", " (64) "),  // 2
      mapping("BINARY", "VARCHAR", "", "fixed"),         // 3: fixed without parameters
      mapping("DATETIME", "timestamp", "", ""),          // 4: empty means inherit
      mapping("BIT", "bit(4)"),                          // 5: own parameters stay
      mapping("VARBINARY", "varchar"),                   // 6: unit is not inherited
  });
  // An inherited NUMERIC precision gets its scale written out, so NUMERIC(12) becomes
  // NUMERIC(12,0). Fixed parameters replace those of the source and are trimmed: CHAR(3) with "
  // (64) " gives VARCHAR(64). Targets come back in upper case.
  expectLookups(set, {
                         {.source = "NUMERIC(12)", .target = "NUMERIC(12,0)", .level = 1, .index = 0},
                         {.source = "DECIMAL(12,3)", .target = "NUMERIC(12,3)", .level = 1, .index = 0},
                         {.source = "VARCHAR(20)", .target = "TEXT", .level = 1, .index = 1},
                         {.source = "CHAR(3)", .target = "VARCHAR(64)", .level = 1, .index = 2},
                         {.source = "BINARY(3)", .target = "VARCHAR", .level = 1, .index = 3},
                         {.source = "DATETIME(6)", .target = "TIMESTAMP(6)", .level = 1, .index = 4},
                         {.source = "BIT(8)", .target = "BIT(4)", .level = 1, .index = 5},
                         {.source = "VARBINARY(10)", .target = "VARCHAR(10)", .level = 1, .index = 6},
                     });
}

TEST(RuleMatching, MappedTypeIgnoresBuiltInSets) {
  domain::PlanConfig cfg;
  domain::Column c;
  c.Name = "c";
  c.Type = "INT";
  // Without a rule set in the configuration there is nothing to match, which is level 0 and no
  // error.
  EXPECT_EQ(mappedType(c, "t", cfg)->level, 0);
  cfg.Rule = rules({mapping("INT", "BIGINT")});
  // Only this flag differs between the miss here and the BIGINT match below.
  cfg.Rule->BuiltIn = true;
  EXPECT_EQ(mappedType(c, "t", cfg)->level, 0);
  cfg.Rule->BuiltIn = false;
  auto got = mappedType(c, "t", cfg);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->target, "BIGINT");
  // The mapping points into cfg, so the result is usable only while cfg lives and its list is
  // unchanged.
  EXPECT_EQ(got->mapping, &cfg.Rule->Mappings->front());
}

}  // namespace
}  // namespace zarn::transfer
