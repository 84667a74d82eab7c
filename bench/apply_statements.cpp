// The apply's work on a held plan before anything is sent: a comparison of the
// 100,000-row x 20-column MariaDB table (OceanBase label) against an empty table of
// the same shape on PostgreSQL (KingbaseES label), then asReadBack of the plan as the
// comparison holds it, and BuildChanges of its 100,000 inserts on the plan in its
// read form. Rounds alternate the two steps (read form, statements, read form, ...)
// on a fresh plan each; prints min and median of each step. Needs the test servers
// (scripts/test-env start) and their variables.
//
//   bench_apply_statements [rounds, default 7]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/catalog.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "peer.h"
#include "platform/process.h"
#include "sync_tables.h"
#include "transfer/plan/build_changes.h"
#include "transfer/plan/plan.h"
#include "workbench/tasks/plans.h"

using namespace zarn;

namespace {

const std::string kSchema = "zarn_bench_apply_statements";
const std::string kTable = "zarn_bench_apply_statements_src";

// Processor time of this thread: on a shared machine it varies far less than the
// wall clock, and each step runs on this thread alone.
double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timed {
  bench::Clock::time_point wall = bench::Clock::now();
  double cpu = cpuNow();
  void end(std::vector<double>& walls, std::vector<double>& cpus) const {
    cpus.push_back(cpuNow() - cpu);
    walls.push_back(std::chrono::duration<double>(bench::Clock::now() - wall).count());
  }
};

void report(const char* what, const std::vector<double>& walls, const std::vector<double>& cpus) {
  const bench::Spread w = bench::SpreadOf(walls), c = bench::SpreadOf(cpus);
  std::printf("SUMMARY %-13s wall min %.1f ms, median %.1f ms; processor min %.1f ms, median %.1f ms over %zu rounds\n",
              what, w.min * 1e3, w.median * 1e3, c.min * 1e3, c.median * 1e3, walls.size());
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the service sets it.
  platform::ConfigureAllocator();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto my = bench::OpenTestMariaDB();
  auto pg = bench::OpenTestPostgres();
  if (!my || !pg) return 1;
  bench::PinTo(bench::BenchCPU());
  const std::string myDB = bench::Env("ZARN_TEST_MYSQL_DATABASE");
  int rc = bench::MakeSourceTable(*my, kTable) && bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE") &&
                   bench::Exec(*pg, "CREATE SCHEMA " + kSchema) && bench::Exec(*pg, bench::SyncTargetTable(kSchema, kTable))
               ? 0
               : 1;

  domain::Snapshot snapshot;
  std::vector<domain::DbTable> targets;
  domain::PlanConfig cfg;
  if (rc == 0) {
    auto sourceInfo = my->Info(bench::DataContext());
    auto targetInfo = pg->Info(bench::DataContext());
    auto source = bench::ReadWithRows(*my, myDB, kTable, bench::kSyncRows);
    auto target = bench::ReadWithRows(*pg, kSchema, kTable, bench::kSyncRows);
    if (!sourceInfo || !targetInfo || !source || !target) {
      std::fprintf(stderr, "the tables could not be read\n");
      rc = 1;
    } else {
      snapshot.ID = "bench";
      snapshot.Name = "bench";
      snapshot.PackageKind = "data";
      snapshot.Engine = std::string(domain::kOceanBase);
      snapshot.SourceVersion = sourceInfo->Version;
      snapshot.SourceMode = sourceInfo->Mode;
      snapshot.Database = snapshot.Schema = myDB;
      domain::SnapshotTable entry;
      static_cast<domain::DbTable&>(entry) = std::move(*source);
      entry.IncludeData = true;
      entry.RowCount = static_cast<int64_t>(domain::Items(entry.Rows).size());
      domain::Fill(snapshot.Tables).push_back(std::move(entry));
      targets.push_back(std::move(*target));
      cfg.Kind = "data";
      cfg.SourceEngine = snapshot.Engine;
      cfg.SourceMode = snapshot.SourceMode;
      cfg.SourceVersion = snapshot.SourceVersion;
      cfg.TargetEngine = std::string(domain::kKingbaseES);
      cfg.TargetMode = targetInfo->Mode;
      cfg.TargetVersion = targetInfo->Version;
      cfg.TargetSchema = kSchema;
    }
  }

  std::vector<double> readBackTimes, buildTimes, readBackCPU, buildCPU;
  size_t statements = 0;
  for (int round = 0; round < rounds && rc == 0; ++round) {
    auto tables = transfer::MakePlan(targets, snapshot, cfg);
    if (!tables || tables->size() != 1) {
      std::fprintf(stderr, "%s\n", tables ? "no table planned" : tables.error().message().c_str());
      rc = 1;
      break;
    }
    workbench::SavedPlan plan;
    plan.ID = "bench";
    plan.Owner = "bench";
    plan.Snapshot = workbench::snapshotSummary(snapshot);
    plan.Config = cfg;
    plan.Tables = std::move(*tables);
    Timed reading;
    auto read = workbench::asReadBack(plan);
    reading.end(readBackTimes, readBackCPU);
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().message().c_str());
      rc = 1;
      break;
    }
    Timed building;
    auto built = transfer::BuildChanges(plan.Tables[0], plan.Config);
    building.end(buildTimes, buildCPU);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().message().c_str());
      rc = 1;
      break;
    }
    statements = built->size();
  }
  if (rc == 0) {
    std::printf("the apply's statements of %d rows x %d columns, MariaDB to an empty PostgreSQL table, %zu statements\n",
                bench::kSyncRows, bench::kSyncColumns, statements);
    report("asReadBack:", readBackTimes, readBackCPU);
    report("BuildChanges:", buildTimes, buildCPU);
  }
  (void)bench::Exec(*my, "DROP TABLE IF EXISTS " + kTable);
  (void)bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  return rc;
}
