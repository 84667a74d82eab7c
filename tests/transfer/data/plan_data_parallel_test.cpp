// Row change planning spread over worker threads: the same plan, preview and
// first error as planning the rows one after another.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.h"
#include "transfer/data/plan_data.h"
#include "transfer/data/row_chunks.h"
#include "transfer/structure/structure_fixtures.h"

namespace zarn::transfer {
namespace {

using domain::Column;
using domain::PlanConfig;
using domain::PlanTable;
using domain::Row;
using domain::WireValue;
using fixtures::col;
using fixtures::index;
using fixtures::key;

// Plans the same in-memory tables on one thread and on several, and requires the outcome to be
// identical down to the error message. The generators ocean, kingbase and keeping fill a fixture,
// a test case alters it, and run() plans a copy and returns it as JSON or as a refusal. Where rows
// fail, the earliest one has to win, whichever worker finishes first. The statements built from a
// finished plan are held to the same rule, and rowChunkCount is checked against the processors a
// thread may use.
WireValue I(int64_t i) { return WireValue::Int(i); }
WireValue T(std::string_view s) { return WireValue::Text(s); }

// The first number is a row count that no table reaches, so the rows stay on one thread and give
// the result the others are compared with.
const rowParallelism kSequential{SIZE_MAX, 1, 1};
// Any table of more than one row spreads over the workers.
const rowParallelism kFour{2, 1, 4};
// Up to eight workers instead of four, so a result that hangs on how the rows are split would show
// as a difference.
const rowParallelism kEight{2, 3, 8};

struct fixture {
  PlanTable plan = domain::NewPlanTable("t");
  PlanConfig cfg;
  std::string source;
  std::string sourceMode;

  fixture(std::string engine, std::string mode, const std::vector<Column>& columns,
          std::vector<domain::DbIndex> indexes = {})
      : source(engine), sourceMode(mode) {
    // Assigns only the DbTable part of Source; whatever the source's own type adds stays as
    // NewPlanTable made it.
    static_cast<domain::DbTable&>(plan.Source) = fixtures::table("t", columns, indexes);
    plan.Source.IncludeData = true;
    // The row lists of source and target must be present even while empty, because the generators
    // push into them without a check.
    plan.Source.Rows.emplace();
    plan.Target = fixtures::table("t", columns, indexes);
    plan.Target->Rows.emplace();
    cfg.Kind = "data";
    cfg.SourceEngine = cfg.TargetEngine = engine;
    cfg.SourceMode = cfg.TargetMode = mode;
    cfg.TargetSchema = "s";
  }
  // The key is the table's name, t, as given to NewPlanTable above. The whole map is replaced, so
  // the last call decides.
  void writeMode(std::string m) { cfg.WriteModes = domain::TextMap<std::string>{{"t", std::move(m)}}; }
  // The whole plan record as JSON, or the refusal.
  std::string run(const rowParallelism& parallel) {
    // planData fills the plan it is given. Working on a copy lets one fixture be run again with
    // other settings from the same start.
    PlanTable p = plan;
    auto s = planData(p, source, sourceMode, cfg, {}, parallel);
    if (!s) {
      // A refused plan may not keep changes or statements from rows that were planned before the
      // failure came to light.
      EXPECT_TRUE(domain::Items(p.Data).empty());
      EXPECT_TRUE(domain::Items(p.DataSQL).empty());
      return "refused: " + s.error().message();
    }
    return domain::EncodeJSON(p);
  }
};

// An OceanBase table with a unique column, decimals, floats, times, JSON and
// integers at their limits; a fifth of the target rows missing, some differing, the rest as planned.
fixture ocean(int rows) {
  fixture f("OceanBase", "MySQL",
            {key("id", "BIGINT"), col("code", "VARCHAR(12)"), col("v", "VARCHAR(40)"), col("d", "DECIMAL(12,3)"),
             col("f", "DOUBLE"), col("at", "DATETIME(3)"), col("j", "JSON"), col("u", "BIGINT UNSIGNED"),
             col("n", "INT", false)},
            {index("by_code", {"code"}, true)});
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    // Row 0 takes an id next to the lower end of BIGINT. The value for u is given as text because
    // it is beyond a signed 64-bit integer, and v mixes quotes, a backslash and a character of
    // four UTF-8 bytes, which matter once it is written into SQL.
    Row r{{"id", I(i == 0 ? INT64_MIN + 1 : i)}, {"code", T("c" + n)}, {"v", T("it's \\ \"" + n + "\" 𝄞")},
          {"d", T(n + ".500")}, {"f", WireValue::Float64(i * 0.25)}, {"at", T("2024-02-29 23:59:59.125")},
          {"j", T(R"({"a":1,"a":2,"big":123456789012345678901234567890})")}, {"u", T("18446744073709551615")},
          {"n", I(INT32_MAX - i)}};
    // Applied before the row goes into the source, so both sides start with the null; the lines
    // after that push change only the target's copy.
    if (i % 7 == 3) r["v"] = WireValue::Null();
    f.plan.Source.Rows->push_back(r);
    if (i % 5 == 0) continue;  // missing
    if (i % 5 == 1) r["v"] = T("old " + n);
    if (i % 5 == 2) r["d"] = T(n + ".5");  // the same decimal
    // Rows 3, 13, 23 and so on differ in the uniquely indexed column. Rows 8, 18 and so on go into
    // the target unchanged.
    if (i % 10 == 3) r["code"] = T("x" + n);
    f.plan.Target->Rows->push_back(r);
  }
  // Its id is above those of the generated rows, so no source row matches it.
  f.plan.Target->Rows->push_back(Row{{"id", I(1000000)}, {"code", T("extra")}, {"n", I(0)}});
  return f;
}

// A KingbaseES table with arrays, booleans, times with zones and JSONB.
fixture kingbase(int rows) {
  fixture f("KingbaseES", "pg",
            {key("id", "INTEGER"), col("t", "TEXT"), col("ok", "BOOLEAN"), col("at", "TIMESTAMP WITH TIME ZONE"),
             col("a", "INTEGER[]"), col("j", "JSONB"), col("r", "REAL")});
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    Row r{{"id", I(i)}, {"t", T("line\tof " + n)}, {"ok", WireValue::Bool(i % 2 == 0)},
          {"at", T("2024-01-02T03:04:05.5+08:00")}, {"a", T("{1," + n + ",NULL}")}, {"j", T(R"({"k": [1, 2.50]})")},
          {"r", WireValue::Float32(1.5f * static_cast<float>(i))}};
    f.plan.Source.Rows->push_back(r);
    if (i % 4 == 0) continue;
    // Flips the source's value: i is odd here, so the source holds false and the target true. Of
    // four rows in turn, the first is missing, the second differs in ok, the third in the array,
    // and the fourth is equal.
    if (i % 4 == 1) r["ok"] = WireValue::Bool(i % 2 != 0);
    if (i % 4 == 2) r["a"] = T("{}");
    f.plan.Target->Rows->push_back(r);
  }
  return f;
}

// A KingbaseES pair keeping the target's oid column; some source rows meet no target row.
fixture keeping(int rows) {
  Column oid = col("o", "OID");
  oid.PGLocalType = "pg_catalog.oid";
  fixture f("KingbaseES", "mysql", {key("id", "INTEGER"), col("v", "TEXT"), oid});
  f.cfg.SourceVersion = f.cfg.TargetVersion = "KingbaseES V008R030C011";
  // The case turns on both the permission to keep local fields and the choice to do so for table
  // t.
  f.cfg.AllowPreservingFields["t"] = true;
  f.cfg.PreserveLocalFields["t"] = true;
  for (int i = 0; i < rows; ++i) {
    f.plan.Source.Rows->push_back(Row{{"id", I(i)}, {"v", T("new " + std::to_string(i))}, {"o", I(i)}});
    if (i % 3 == 0) continue;
    const std::string v = i % 3 == 1 ? "old" : "new " + std::to_string(i);
    // The target's oid is 1000 + i against i in the source, so it shows which side a plan took.
    // Rows with i % 3 == 2 differ in nothing else.
    f.plan.Target->Rows->push_back(Row{{"id", I(i)}, {"v", T(v)}, {"o", I(1000 + i)}});
  }
  return f;
}

TEST(PlanDataParallel, SameAsSequential) {
  struct Case {
    const char* name;
    std::function<fixture()> make;
  };
  const std::vector<Case> cases = {
      {"upsert, OceanBase", [] { return ocean(61); }},
      {"insert, OceanBase", [] {
         fixture f = ocean(23);
         f.writeMode("insert");
         f.plan.Target->Rows->clear();
         return f;
       }},
      {"truncate-insert, OceanBase", [] {
         fixture f = ocean(37);
         f.writeMode("truncate-insert");
         return f;
       }},
      {"upsert, KingbaseES", [] { return kingbase(45); }},
      {"kept local fields", [] { return keeping(29); }},
      {"every row as planned", [] {
         fixture f = kingbase(20);
         // Both sides hold the same rows, which covers workers that find nothing to change.
         f.plan.Target->Rows = f.plan.Source.Rows;
         return f;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f = c.make();
    const std::string sequential = f.run(kSequential);
    // Two equal refusals would also compare as equal, so the plan on one thread must have
    // succeeded first.
    ASSERT_EQ(sequential.rfind("refused", 0), std::string::npos) << sequential;
    EXPECT_EQ(f.run(kFour), sequential);
    EXPECT_EQ(f.run(kEight), sequential);
  }
  // The default settings leave a small table on one thread and spread a large one.
  EXPECT_EQ(rowChunkCount(4095, {}), 1u);
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
  EXPECT_EQ(rowChunkCount(100000, {}), std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency())));
  fixture large = ocean(5000);
  EXPECT_EQ(large.run({}), large.run(kSequential));
}

TEST(PlanDataParallel, WorkersFollowTheUsableProcessors) {
  // A thread allowed one processor plans a large table on itself alone.
  std::jthread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const size_t usable = static_cast<size_t>(CPU_COUNT(&all));
    EXPECT_EQ(rowChunkCount(100000, {}), std::min<size_t>(8, usable));
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first processor this thread is allowed to use, since number 0 need not be among
    // them.
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(rowChunkCount(100000, {}), 1u);
    EXPECT_EQ(rowChunkCount(100000, {.maxWorkers = 4}), 4u);  // a caller's own choice stands
  }).join();
}

TEST(PlanDataParallel, FirstFailingRowWins) {
  // 40 rows in four chunks of ten.
  constexpr int kRows = 40;
  // Fifty characters are too many for code with its 12 as well as for v with its 40, so one helper
  // serves both columns.
  auto tooLong = [](fixture& f, int row, const char* column) {
    (*f.plan.Source.Rows)[row][column] = T(std::string(50, 'x'));
  };
  // Repeats the id of row 0, so the later of the two rows is the one at fault.
  auto badKey = [](fixture& f, int row) { (*f.plan.Source.Rows)[row]["id"] = (*f.plan.Source.Rows)[0]["id"]; };
  const std::string code = "refused: 字段 code 的值超出目标类型 VARCHAR(12) 的允许范围";
  const std::string v = "refused: 字段 v 的值超出目标类型 VARCHAR(40) 的允许范围";
  const std::string key = "refused: 来源数据存在空主键、重复主键或主键值不适合目标字段";
  const std::string target = "refused: 目标数据存在空主键、重复主键或主键值不符合目标字段类型";
  struct Case {
    const char* name;
    std::function<void(fixture&)> change;
    std::string want;
  };
  // The lowest failing row decides, not the order of columns: with code too long in row 23 and v
  // in row 21, v is reported. Rows 9 and 10 sit on either side of a chunk border. When one row has
  // both faults, as row 20 does, the key is reported before the value. For the target cases the
  // numbers are positions in its list, which has 33 rows: 32 of the 40 generated and the extra
  // one.
  const std::vector<Case> cases = {
      {"first chunk, before a later failure", [&](fixture& f) { tooLong(f, 1, "code"); tooLong(f, 25, "v"); }, code},
      {"middle chunk, before a later failure", [&](fixture& f) { tooLong(f, 17, "v"); tooLong(f, 35, "code"); }, v},
      {"two failures in one chunk", [&](fixture& f) { tooLong(f, 23, "code"); tooLong(f, 21, "v"); }, v},
      {"last row", [&](fixture& f) { tooLong(f, kRows - 1, "code"); }, code},
      {"a value before a bad key", [&](fixture& f) { tooLong(f, 12, "code"); badKey(f, 25); }, code},
      {"a bad key before a value", [&](fixture& f) { badKey(f, 12); tooLong(f, 25, "code"); }, key},
      {"a bad key right after a value", [&](fixture& f) { tooLong(f, 9, "v"); badKey(f, 10); }, v},
      {"a bad key in the first chunk", [&](fixture& f) { badKey(f, 2); tooLong(f, 3, "code"); }, key},
      {"a failing row repeating an earlier key", [&](fixture& f) { badKey(f, 20); tooLong(f, 20, "code"); }, key},
      {"a failing new row repeating an earlier new key",
       [&](fixture& f) { (*f.plan.Source.Rows)[25]["id"] = (*f.plan.Source.Rows)[5]["id"]; tooLong(f, 25, "code"); }, key},
      {"a value before a null key", [&](fixture& f) { tooLong(f, 5, "v"); (*f.plan.Source.Rows)[33]["id"] = WireValue::Null(); }, v},
      {"target rows sharing a key in different chunks",
       [&](fixture& f) { (*f.plan.Target->Rows)[28]["id"] = (*f.plan.Target->Rows)[1]["id"]; }, target},
      {"target rows sharing a key in one chunk",
       [&](fixture& f) { (*f.plan.Target->Rows)[22]["id"] = (*f.plan.Target->Rows)[21]["id"]; }, target},
      {"a target row without a key", [&](fixture& f) { (*f.plan.Target->Rows)[20].erase("id"); }, target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f = ocean(kRows);
    c.change(f);
    // The plan on one thread is held to the fixed text too, so a mistake shared by all settings
    // cannot pass as agreement.
    EXPECT_EQ(f.run(kSequential), c.want);
    EXPECT_EQ(f.run(kFour), c.want);
    EXPECT_EQ(f.run(kEight), c.want);
  }
  {
    SCOPED_TRACE("inserts");
    fixture f = ocean(kRows);
    f.writeMode("insert");
    f.plan.Target->Rows->clear();
    // Rows 30 and 38 both fall in the last chunk under kFour, so the earlier one must win within a
    // single worker.
    tooLong(f, 30, "v");
    tooLong(f, 38, "code");
    EXPECT_EQ(f.run(kSequential), v);
    EXPECT_EQ(f.run(kFour), v);
  }
}

// Source rows that miss the target are checked for repeats in parts split by
// their keys: a repeat is found whichever part its key falls in.
TEST(PlanDataParallel, RepeatedMissingKeysAreFoundInEveryPart) {
  const std::string key = "refused: 来源数据存在空主键、重复主键或主键值不适合目标字段";
  // ocean leaves the rows with multiples of five out of the target, so each id tried here is a
  // missing one.
  for (int missing = 0; missing < 40; missing += 5) {
    // One repeat directly follows the original and the other is the last row. For 35 that means
    // rows 36 and 39, so near and distant pairs are both covered.
    for (int repeat : {missing + 1, 39}) {
      SCOPED_TRACE(std::to_string(missing) + " repeated at " + std::to_string(repeat));
      fixture f = ocean(40);
      (*f.plan.Source.Rows)[repeat]["id"] = (*f.plan.Source.Rows)[missing]["id"];
      EXPECT_EQ(f.run(kSequential), key);
      EXPECT_EQ(f.run(kFour), key);
      EXPECT_EQ(f.run(kEight), key);
    }
  }
}

TEST(PlanDataParallel, PreviewStatementsAndFirstError) {
  fixture f = ocean(30);
  f.writeMode("insert");
  f.plan.Target->Rows->clear();
  PlanTable p = f.plan;
  // Fills p.Data with the changes that the statements below are built from; planning on one thread
  // keeps this step out of the comparison.
  ASSERT_TRUE(planData(p, f.source, f.sourceMode, f.cfg, {}, kSequential));
  for (bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "executable");
    auto sequential = buildDataStatements(preview, p, f.cfg, {});
    auto parallel = buildDataStatements(preview, p, f.cfg, {}, nullptr, &kFour);
    ASSERT_TRUE(sequential && parallel);
    EXPECT_TRUE(*parallel == *sequential);
  }
  // Columns the target does not have, written by a middle and a later change.
  (*(*p.Data)[12].Write)["nope1"] = I(1);
  (*(*p.Data)[27].Write)["nope2"] = I(1);
  // Changes 12 and 27 are both bad, so a worker may meet the second before another reaches the
  // first. The message must still name nope1, the column of the earlier change.
  for (const rowParallelism* parallel : {&kSequential, &kFour, &kEight}) {
    auto built = buildDataStatements(true, p, f.cfg, {}, nullptr, parallel);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "字段 nope1 未在目标表中定义");
  }
}

}  // namespace
}  // namespace zarn::transfer
