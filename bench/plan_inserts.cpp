// Plans 100,000 rows x 20 columns read from MariaDB (OceanBase label) into an
// empty PostgreSQL table of the same shape (KingbaseES label): 100,000 inserts,
// as a first data sync plans them. Beside it, in the same run, the row reader
// reading those source rows. The process is pinned to one processor, as the
// service is in the sync road bench. Runs interleave (read, plan copying the
// snapshot, plan taking its rows, ...); prints min and median of each and of
// the ratio of each plan to the read. Needs the test servers (scripts/test-env
// start) and their variables.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "data_tables.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "sync_tables.h"
#include "transfer/plan/plan.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;
const std::string kTable = "zarn_bench_plan_inserts";
const std::string kSchema = "zarn_bench_plan_inserts";

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool planned(const Result<std::vector<domain::PlanTable>>& plans) {
  if (!plans) {
    std::fprintf(stderr, "%s\n", plans.error().message().c_str());
    return false;
  }
  const auto& p = plans->front();
  if (!domain::Items(p.DataIssues).empty()) {
    std::fprintf(stderr, "%s\n", domain::Items(p.DataIssues).front().c_str());
    return false;
  }
  return domain::Items(p.Data).size() == static_cast<size_t>(bench::kSyncRows);
}

}  // namespace

int main() {
  auto my = bench::OpenTestMariaDB();
  auto pg = bench::OpenTestPostgres();
  if (!my || !pg) return 1;
  bench::PinTo(bench::BenchCPU());
  const std::string myDB = bench::Env("ZARN_TEST_MYSQL_DATABASE");
  (void)bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  int rc = bench::MakeSourceTable(*my, kTable) && bench::Exec(*pg, "CREATE SCHEMA " + kSchema) &&
                   bench::Exec(*pg, bench::SyncTargetTable(kSchema, kTable))
               ? 0
               : 1;
  std::vector<domain::DbTable> targets;
  if (rc == 0) {
    auto t = database::Table(bench::DataContext(), *pg, kSchema, kTable);
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      rc = 1;
    } else {
      t->Rows.emplace();
      targets.push_back(std::move(*t));
    }
  }
  domain::PlanConfig cfg;
  cfg.Kind = "data";
  cfg.TargetEngine = std::string(domain::kKingbaseES);
  cfg.TargetMode = "pg";
  cfg.TargetSchema = kSchema;

  std::vector<double> reads, copying, taking, copyRatios, takeRatios;
  for (int run = 0; run < kRuns && rc == 0; ++run) {
    auto start = Clock::now();
    auto read = bench::ReadWithRows(*my, myDB, kTable, bench::kSyncRows);
    reads.push_back(seconds(start));
    if (!read || domain::Items(read->Rows).size() != static_cast<size_t>(bench::kSyncRows)) {
      std::fprintf(stderr, "row read failed\n");
      rc = 1;
      break;
    }
    domain::Snapshot snapshot;
    snapshot.Engine = std::string(domain::kOceanBase);
    snapshot.SourceMode = "MySQL";
    snapshot.Schema = myDB;
    domain::SnapshotTable table;
    static_cast<domain::DbTable&>(table) = std::move(*read);
    table.IncludeData = true;
    snapshot.Tables = std::vector<domain::SnapshotTable>{std::move(table)};

    start = Clock::now();
    auto copied = transfer::MakePlan(targets, snapshot, cfg);
    copying.push_back(seconds(start));
    if (!planned(copied)) {
      rc = 1;
      break;
    }
    copied = {};  // freed before the next plan, outside its time
    start = Clock::now();
    auto taken = transfer::MakePlan(targets, std::move(snapshot), cfg);
    taking.push_back(seconds(start));
    if (!planned(taken)) {
      rc = 1;
      break;
    }
    copyRatios.push_back(copying.back() / reads.back());
    takeRatios.push_back(taking.back() / reads.back());
  }
  if (rc == 0) {
    std::printf("MakePlan of %d inserts x %d columns into an empty table, OceanBase to KingbaseES, one processor\n",
                bench::kSyncRows, bench::kSyncColumns);
    const bench::Spread r = bench::SpreadOf(reads), c = bench::SpreadOf(copying), t = bench::SpreadOf(taking);
    std::printf("  row read of the source:           min %.1f ms, median %.1f ms\n", r.min * 1e3, r.median * 1e3);
    std::printf("  MakePlan copying the snapshot:    min %.1f ms, median %.1f ms\n", c.min * 1e3, c.median * 1e3);
    std::printf("  MakePlan taking the snapshot rows: min %.1f ms, median %.1f ms\n", t.min * 1e3, t.median * 1e3);
    bench::SummaryNoGoal("MakePlan copying / row read", copyRatios);
    bench::SummaryNoGoal("MakePlan taking / row read", takeRatios);
  }
  (void)bench::Exec(*my, "DROP TABLE IF EXISTS " + kTable);
  (void)bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  return rc;
}
