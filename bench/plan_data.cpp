// Plans the rows of one table of 100,000 rows x 20 columns (upsert) against a
// target copy of which half the rows differ, beside reading the same source
// rows from PostgreSQL (KingbaseES label) with the row reader in the same run.
// Runs interleave (read, plan, read, plan, ...); prints min and median of each
// and of the per-pair ratio, and the peak memory that planning adds over its
// inputs. Needs the test servers (scripts/test-env start) and their variables.
// bench-libs: transfer_plan database domain platform base
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data_tables.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "transfer/data/plan_data.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;
constexpr int kRows = 100000;
constexpr int kColumns = 20;
const std::string kSchema = "zarn_bench_plan_data";

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  auto adapter = bench::OpenTestPostgres();
  if (!adapter) return 1;
  database::Adapter& db = *adapter;
  (void)bench::Exec(db, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  int rc = bench::Exec(db, "CREATE SCHEMA " + kSchema) ? 0 : 1;
  std::vector<std::string> setup = bench::WideTable(kSchema, "src", kRows, kColumns);
  for (auto& sql : bench::WideTable(kSchema, "dst", kRows, kColumns)) setup.push_back(std::move(sql));
  // Every second row of the target differs.
  setup.push_back("UPDATE " + kSchema + ".dst SET c3 = c3 || ' changed', c4 = 'other' WHERE id % 2 = 0");
  for (const auto& sql : setup)
    if (rc == 0 && !bench::Exec(db, sql)) rc = 1;

  domain::PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = std::string(domain::kKingbaseES);
  cfg.SourceMode = cfg.TargetMode = "oracle";
  cfg.TargetSchema = kSchema;
  domain::SnapshotTable source;
  domain::DbTable target;
  if (rc == 0) {
    auto t = bench::ReadWithRows(db, kSchema, "dst", kRows);
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      rc = 1;
    } else {
      target = std::move(*t);
      target.Name = "src";  // planned as the same table
    }
  }
  std::vector<double> reads, plans, ratios;
  size_t changes = 0;
  for (int run = 0; run < kRuns && rc == 0; ++run) {
    auto start = Clock::now();
    auto read = bench::ReadWithRows(db, kSchema, "src", kRows);
    reads.push_back(seconds(start));
    if (!read || domain::Items(read->Rows).size() != kRows) {
      std::fprintf(stderr, "row read failed\n");
      rc = 1;
      break;
    }
    if (run == 0) {
      static_cast<domain::DbTable&>(source) = std::move(*read);
      source.IncludeData = true;
    }
    domain::PlanTable p = bench::DataPlanTable(source, target);
    start = Clock::now();
    auto planned = transfer::planData(p, cfg.SourceEngine, cfg.SourceMode, cfg);
    plans.push_back(seconds(start));
    ratios.push_back(plans.back() / reads.back());
    if (!planned) {
      std::fprintf(stderr, "%s\n", planned.error().message().c_str());
      rc = 1;
      break;
    }
    changes = domain::Items(p.Data).size();
  }
  if (rc == 0) {
    domain::PlanTable p;
    const long peak =
        bench::ChildPeakKiB([&] { p = bench::DataPlanTable(source, target); },
                            [&] { return transfer::planData(p, cfg.SourceEngine, cfg.SourceMode, cfg).has_value(); });
    std::printf("planData, %d rows x %d columns (upsert) against a target with %zu rows changed, KingbaseES\n", kRows,
                kColumns, changes);
    const bench::Spread r = bench::SpreadOf(reads), q = bench::SpreadOf(plans);
    std::printf("  row read of the source: min %.1f ms, median %.1f ms\n", r.min * 1e3, r.median * 1e3);
    std::printf("  planData:               min %.1f ms, median %.1f ms (%.2f us a row)\n", q.min * 1e3, q.median * 1e3,
                q.median / kRows * 1e6);
    std::printf("  peak memory added by planData: %.1f MiB\n", peak / 1024.0);
    bench::SummaryNoGoal("planData / row read", ratios);
  }
  (void)bench::Exec(db, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  return rc;
}
