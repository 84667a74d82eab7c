/*
 * Checks that commonRuleTypeName reduces a declaration to a shared base name without parameters or
 * sign, and returns an empty string where there is none, as for arrays and WITH LOCAL TIME ZONE.
 */
#include "transfer/rules/rule_common_types.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn::transfer {
namespace {

// The schema takes part: int4 is INTEGER in pg_catalog, in either letter case, but unknown in sys.
TEST(CommonRuleTypeName, Families) {
  struct Case {
    std::string declaration, schema, want;
  } cases[] = {
      {"varchar(20)", "", "VARCHAR"},
      {"BIGINT UNSIGNED", "", "BIGINT"},
      {"TIMESTAMP(4) WITH TIME ZONE", "", "TIMESTAMPTZ"},
      {"TIMESTAMP(4) WITHOUT TIME ZONE", "", "TIMESTAMP"},
      {"time with time zone", "", "TIMETZ"},
      {"TIMESTAMP(6) WITH LOCAL TIME ZONE", "", ""},
      {"INTEGER[]", "", ""},
      {"int4", "pg_catalog", "INTEGER"},
      {"int4", "PG_CATALOG", "INTEGER"},
      {"int4", "sys", ""},
      {"GEOMETRY", "", ""},
      {"uuid", "", "UUID"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commonRuleTypeName(c.declaration, c.schema), c.want) << c.declaration << " in " << c.schema;
}

}  // namespace
}  // namespace zarn::transfer
