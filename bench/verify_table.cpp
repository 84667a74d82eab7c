// The apply's read-back of a 100,000-row x 20-column data sync from MariaDB
// (OceanBase label) into an empty PostgreSQL table (KingbaseES label): the table
// is planned and written as the service does it, once; then, in interleaved
// rounds (read, verify, read, verify, ...), the written table is read back as
// the apply reads it (tableState) and checked with VerifyTable against the plan in the form the
// apply holds it (its JSON read back). Prints min and median of each (of the
// read also this process's processor time, its wall time being mostly the
// server's) and of the per-round ratio of verifying to reading. Needs the test
// servers (scripts/test-env start) and their variables.
// bench-libs: workbench transfer_plan database domain platform base
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sync_tables.h"
#include "transfer/data/verification.h"
#include "transfer/plan/build_changes.h"
#include "transfer/plan/plan.h"
#include "workbench/tasks/capture.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;
const std::string kSchema = "zarn_bench_verify_table";
const std::string kTable = "zarn_bench_verify_src";

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This process's processor time: the read's wall time is mostly the server's.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int failed(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

Status run(database::Adapter& db, const std::vector<domain::Statement>& statements) {
  ZARN_ASSIGN(auto tx, db.BeginTx(bench::DataContext()));
  std::vector<database::BatchStatement> batch;
  batch.reserve(statements.size());
  for (const auto& st : statements) batch.push_back({st.SQL, &st.Args});
  auto done = tx->ExecBatchContext(bench::DataContext(), batch, [&](size_t k, const database::ExecResult& r) -> Status {
    const auto& expected = statements[k].ExpectAffected;
    if (expected && r.rows_affected != *expected) return Fail("miscounted");
    return Ok();
  });
  if (done.error) return Fail(*done.error);
  return tx->Commit();
}

}  // namespace

int main() {
  bench::PinTo(bench::BenchCPU());
  auto my = bench::OpenTestMariaDB();
  auto pg = bench::OpenTestPostgres();
  if (!my || !pg) return 1;
  const std::string database = bench::Env("ZARN_TEST_MYSQL_DATABASE");
  if (!bench::MakeSourceTable(*my, database + "." + kTable)) return 1;
  (void)bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  if (!bench::Exec(*pg, "CREATE SCHEMA " + kSchema)) return 1;

  auto sourceInfo = my->Info(bench::DataContext());
  auto targetInfo = pg->Info(bench::DataContext());
  if (!sourceInfo) return failed("source", sourceInfo.error());
  if (!targetInfo) return failed("target", targetInfo.error());
  auto read = bench::ReadWithRows(*my, database, kTable, bench::kSyncRows);
  if (!read) return failed("source rows", read.error());
  domain::Snapshot snapshot;
  snapshot.Engine = std::string(domain::kOceanBase);
  snapshot.SourceMode = sourceInfo->Mode;
  snapshot.SourceVersion = sourceInfo->Version;
  snapshot.Database = snapshot.Schema = database;
  domain::SnapshotTable& source = domain::Fill(snapshot.Tables).emplace_back();
  static_cast<domain::DbTable&>(source) = std::move(*read);
  source.IncludeData = true;

  domain::PlanConfig cfg;
  cfg.SourceEngine = snapshot.Engine;
  cfg.SourceMode = snapshot.SourceMode;
  cfg.TargetEngine = std::string(domain::kKingbaseES);
  cfg.TargetMode = targetInfo->Mode;
  cfg.TargetVersion = targetInfo->Version;
  cfg.TargetSchema = kSchema;

  // The table made by a structure sync, then the rows planned and written (not timed).
  cfg.Kind = "structure";
  snapshot.PackageKind = "structure";
  source.IncludeStructure = true;
  auto structure = transfer::MakePlan({}, snapshot, cfg);
  if (!structure) return failed("structure plan", structure.error());
  auto create = transfer::BuildChanges(structure->at(0), cfg);
  if (!create) return failed("structure statements", create.error());
  if (auto s = run(*pg, *create); !s) return failed("structure write", s.error());

  cfg.Kind = "data";
  snapshot.PackageKind = "data";
  source.IncludeStructure = false;
  auto target = bench::ReadWithRows(*pg, kSchema, kTable, bench::kSyncRows);
  if (!target) return failed("target", target.error());
  auto planned = transfer::MakePlan({*target}, snapshot, cfg);
  if (!planned) return failed("data plan", planned.error());
  if (!domain::Items(planned->at(0).DataIssues).empty()) {
    std::fprintf(stderr, "data plan: %s\n", domain::Items(planned->at(0).DataIssues)[0].c_str());
    return 1;
  }
  auto rows = transfer::BuildChanges(planned->at(0), cfg);
  if (!rows) return failed("data statements", rows.error());
  if (auto s = run(*pg, *rows); !s) return failed("data write", s.error());
  auto held = domain::DecodeJSON<domain::PlanTable>(domain::EncodeJSON(planned->at(0)));
  if (!held) return failed("plan", held.error());
  planned->clear();
  const transfer::structurePlanner planner = transfer::verificationPlanner();
  domain::Scope scope;
  scope.Schema = kSchema;

  std::vector<double> readTimes, readCPU, verifyTimes, ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const double cpu = cpuSeconds();
    auto back = workbench::tableState(bench::DataContext(), *pg, nullptr, kTable, "data", true, scope);
    readTimes.push_back(seconds(start));
    readCPU.push_back(cpuSeconds() - cpu);
    if (!back || !*back) return failed("read-back", back ? Error("no table") : back.error());
    start = Clock::now();
    auto verified = transfer::VerifyTable(*held, cfg, **back, planner);
    verifyTimes.push_back(seconds(start));
    if (!verified) return failed("VerifyTable", verified.error());
    ratios.push_back(verifyTimes.back() / readTimes.back());
  }
  const bench::Spread r = bench::SpreadOf(readTimes), rc = bench::SpreadOf(readCPU), v = bench::SpreadOf(verifyTimes);
  std::printf("read-back and VerifyTable, %d rows x %d columns, OceanBase to KingbaseES\n", bench::kSyncRows,
              bench::kSyncColumns);
  std::printf("  read-back:   min %.1f ms, median %.1f ms (this process's processor time: min %.1f ms, median %.1f ms)\n",
              r.min * 1e3, r.median * 1e3, rc.min * 1e3, rc.median * 1e3);
  std::printf("  VerifyTable: min %.1f ms, median %.1f ms\n", v.min * 1e3, v.median * 1e3);
  bench::SummaryNoGoal("VerifyTable / read-back", ratios);
  (void)bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  (void)bench::Exec(*my, "DROP TABLE IF EXISTS " + database + "." + kTable);
  return 0;
}
