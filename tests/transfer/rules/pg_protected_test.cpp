/*
 * Checks when columns of the protected types may take part in a plan. The first test judges single
 * columns against engine, mode, version, storage mark and definition. The second judges whole
 * tables, where the order of the checks decides which issue is returned, since only one is. Issues
 * are compared by their full text, and an empty text stands for no issue.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/records.h"
#include "transfer/rules/pg_protected.h"

namespace zarn::transfer {
namespace {

// The version texts are matched as a whole: the cases below show that one trailing space after the
// KingbaseES version is enough for a refusal.
const std::string kOG = "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled at 2025-03-21 18:39:45";
const std::string kKB = "KingbaseES V008R030C011";
const std::string kEnc = "pg_catalog.byteawithoutordercol";

// The default is the storage mark that passes, so a case has to spoil it explicitly. Nullable is
// set as well, leaving nothing else in the definition to object to.
domain::Column Col(std::string name, std::string type, std::string storage = "bare") {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = true;
  c.PGProtectedStorage = std::move(storage);
  return c;
}

std::string Issue(const Status& s) { return s ? std::string() : s.error().message(); }

// Mode names and type names are accepted in any case, and the type also with surrounding spaces. A
// bytea column needs no storage mark at all, because the rules apply only to the protected types.
TEST(PGProtectedPlan, ColumnIssues) {
  const std::string first = "来源字段 c 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理";
  // This issue is for columns that pass the storage check but are generated, have an identity, a
  // primary key or a default. A default of NULL counts as none, with any case and outer spaces,
  // but an empty text or NULL with a cast does not.
  const std::string second = "来源字段 c 的密态列带有生成、默认值或主键定义，需要手工处理";
  // Starts from a column that passes and applies one change, so the result can be traced to that
  // change.
  auto with = [](auto change) {
    domain::Column c = Col("c", kEnc);
    change(c);
    return c;
  };
  struct Case {
    std::string engine, mode, version;
    domain::Column column;
    std::string want;
  } cases[] = {
      {"openGauss", "A", kOG, Col("c", kEnc), ""},
      {"openGauss", "a", kOG, Col("c", " PG_CATALOG.ByteaWithoutOrderWithEqualCol "), ""},
      {"KingbaseES", "MySQL", kKB, Col("c", kEnc), ""},
      {"openGauss", "A", kOG, Col("c", "bytea", ""), ""},
      {"openGauss", "A", kOG, Col("c", kEnc, "unverified"), first},
      {"openGauss", "A", kOG, Col("c", kEnc, "encrypted"), first},
      {"openGauss", "A", kOG, Col("c", kEnc, ""), first},
      {"openGauss", "B", kOG, Col("c", kEnc), first},
      {"KingbaseES", "mysql", kKB + " ", Col("c", kEnc), first},
      {"OceanBase", "mysql", kKB, Col("c", kEnc), first},
      // Storage is tested before the definition.
      {"openGauss", "A", kOG, with([](auto& c) { c.PGProtectedStorage = "x", c.PrimaryKey = true; }), first},
      {"openGauss", "A", kOG, with([](auto& c) { c.DefaultValue = " null\t"; }), ""},
      {"openGauss", "A", kOG, with([](auto& c) { c.DefaultValue = "NULL"; }), ""},
      {"openGauss", "A", kOG, with([](auto& c) { c.DefaultValue = "''"; }), second},
      {"openGauss", "A", kOG, with([](auto& c) { c.DefaultValue = ""; }), second},
      {"openGauss", "A", kOG, with([](auto& c) { c.DefaultValue = "NULL::bytea"; }), second},
      {"openGauss", "A", kOG, with([](auto& c) { c.Generated = true; }), second},
      {"openGauss", "A", kOG, with([](auto& c) { c.Identity = "always"; }), second},
      {"openGauss", "A", kOG, with([](auto& c) { c.PrimaryKey = true; }), second},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Issue(pgProtectedColumnIssue(*domain::parseEngine(c.engine), c.mode, c.version, "来源", c.column)), c.want)
        << c.engine << " " << c.mode << " " << c.column.Type;
}

// The source columns are checked first, then the desired ones, then those of the target. The first
// issue found is the one returned, so most cases put the bad column on several sides or next to a
// good one.
TEST(PGProtectedPlan, TableOrderAndTruncation) {
  domain::PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = "openGauss";
  cfg.SourceMode = cfg.TargetMode = "A";
  cfg.SourceVersion = cfg.TargetVersion = kOG;

  // Leaving out target means that the table does not exist yet, in which case there is nothing to
  // truncate and truncate-insert raises no issue.
  auto plan = [](std::vector<domain::Column> source, std::vector<domain::Column> desired,
                 std::optional<std::vector<domain::Column>> target, std::string mode) {
    domain::PlanTable t = domain::NewPlanTable("t");
    t.Source.Columns = std::move(source);
    t.Desired.Columns = std::move(desired);
    if (target) {
      t.Target = domain::NewDbTable("t", "table");
      t.Target->Columns = std::move(*target);
    }
    t.WriteMode = std::move(mode);
    return t;
  };
  const auto ok = Col("ok", kEnc), bad = Col("bad", kEnc, "unverified"), plain = Col("p", "int");
  // This issue needs a data plan, the truncate-insert mode and a protected column in the existing
  // target. The cases drop one of these conditions at a time and expect no issue.
  const std::string truncated = "字段 ok 是密态字段，不能清空目标表";
  struct Case {
    domain::PlanTable table;
    std::string kind;
    std::string want;
  } cases[] = {
      {plan({ok}, {ok}, std::vector{ok}, "upsert"), "data", ""},
      {plan({ok}, {ok}, std::vector{ok}, "truncate-insert"), "data", truncated},
      {plan({ok}, {ok}, std::vector{ok}, "truncate-insert"), "structure", ""},
      {plan({ok}, {ok}, std::vector{plain}, "truncate-insert"), "data", ""},
      {plan({ok}, {ok}, std::nullopt, "truncate-insert"), "data", ""},
      // The source side comes first, then the desired, then the target columns.
      {plan({plain, bad}, {bad}, std::vector{bad}, "upsert"), "data",
       "来源字段 bad 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
      {plan({ok}, {bad}, std::vector{bad}, "upsert"), "data",
       "拟写入的目标字段 bad 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
      {plan({ok}, {ok}, std::vector{plain, bad}, "upsert"), "data",
       "目标字段 bad 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
      // Within the target list one column's issues come before the next column.
      {plan({ok}, {ok}, std::vector{ok, bad}, "truncate-insert"), "data", truncated},
      {plan({ok}, {ok}, std::vector{bad, ok}, "truncate-insert"), "data",
       "目标字段 bad 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The kind is set on a copy, so the shared configuration stays a data plan for the checks
    // after the loop.
    domain::PlanConfig c = cfg;
    c.Kind = cases[i].kind;
    EXPECT_EQ(Issue(checkPGProtectedPlan(cases[i].table, c)), cases[i].want) << "case " << i;
  }

  // Each side is judged by its own server.
  domain::PlanConfig other = cfg;
  // KingbaseES in mysql mode is accepted for these columns and openGauss in mode B is not, so the
  // two sides now give different answers for the same column.
  other.SourceEngine = "KingbaseES";
  other.SourceMode = "mysql";
  other.SourceVersion = kKB;
  other.TargetMode = "B";
  // Without desired or target columns only the source is judged, and it passes. Adding the column
  // to the desired list brings in the target server's rules, and the plan is refused.
  EXPECT_EQ(Issue(checkPGProtectedPlan(plan({ok}, {}, std::nullopt, "upsert"), other)), "");
  EXPECT_EQ(Issue(checkPGProtectedPlan(plan({ok}, {ok}, std::nullopt, "upsert"), other)),
            "拟写入的目标字段 ok 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理");
}

}  // namespace
}  // namespace zarn::transfer
