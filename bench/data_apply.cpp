// Plans an upsert of 100,000 source rows x 20 columns against 100,000 target
// rows of which 10% differ and 10% are missing, then runs the planned
// statements on PostgreSQL (KingbaseES label) through the adapter in one
// transaction, both as the table write sends them (one pipelined batch) and one
// at a time, beside psql loading the same changed rows with COPY into a scratch
// table in the same run. Rounds interleave (batch, one at a time, COPY, batch,
// ...); every side is a whole process on the same processor. Prints the
// planning time per row, the ratio of each execution to COPY, and of planning
// to each execution; the goal (under a tenth) is against the batch, the one at
// a time figure stands beside it for comparison. Needs the test servers
// (scripts/test-env start) and their variables.
// bench-libs: transfer_plan database domain platform base
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "data_tables.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "transfer/data/plan_data.h"
#include "transfer/plan/build_changes.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPairs = 5;
constexpr int kRows = 100000;
constexpr int kColumns = 20;
const std::string kSchema = "zarn_bench_data_apply";

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The target as planned: a fresh copy of the pristine one (not timed).
bool resetTarget(database::Adapter& db) {
  const std::string dst = kSchema + ".dst";
  return bench::Exec(db, "DROP TABLE IF EXISTS " + dst) &&
         bench::Exec(db, "CREATE TABLE " + dst + " (LIKE " + kSchema + ".dst0 INCLUDING ALL)") &&
         bench::Exec(db, "INSERT INTO " + dst + " SELECT * FROM " + kSchema + ".dst0") &&
         bench::Exec(db, "TRUNCATE " + kSchema + ".scratch") && bench::Exec(db, "VACUUM ANALYZE " + dst);
}

// Runs the statements in a child process of its own: a connection, one
// transaction, every affected count checked; `batched` sends them as the table
// write does, without waiting for each answer, else one at a time.
double applyInChild(const std::vector<domain::Statement>& statements, bool batched, int cpu, bool& ok) {
  const auto start = Clock::now();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    bench::PinTo(cpu);
    auto db = bench::OpenTestPostgres();
    if (!db) _exit(1);
    auto tx = db->BeginTx(bench::DataContext());
    if (!tx) _exit(1);
    if (batched) {
      std::vector<database::BatchStatement> run;
      run.reserve(statements.size());
      for (const auto& st : statements) run.push_back({st.SQL, &st.Args});
      auto done = (*tx)->ExecBatchContext(bench::DataContext(), run, [&](size_t k, const database::ExecResult& r) -> Status {
        const auto& expected = statements[k].ExpectAffected;
        if (expected && r.rows_affected != *expected) return Fail("miscounted");
        return Ok();
      });
      if (done.error) _exit(1);
      _exit((*tx)->Commit() ? 0 : 1);
    }
    for (const auto& st : statements) {
      auto done = (*tx)->ExecContext(bench::DataContext(), st.SQL, st.Args);
      if (!done || (st.ExpectAffected && done->rows_affected != *st.ExpectAffected)) _exit(1);
    }
    _exit((*tx)->Commit() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return seconds(start);
}

}  // namespace

int main() {
  const std::string psql = bench::Executable("psql", {"/usr/lib/postgresql/15/bin/psql"});
  if (psql.empty()) {
    std::fprintf(stderr, "psql is needed\n");
    return 2;
  }
  auto adapter = bench::OpenTestPostgres();
  if (!adapter) return 1;
  database::Adapter& db = *adapter;
  const int cpu = bench::BenchCPU();
  const std::string rowsFile =
      (std::filesystem::temp_directory_path() / ("zarn-bench-data-apply-" + std::to_string(getpid()) + ".copy"))
          .string();
  const std::vector<std::string> client = bench::PsqlCommand(psql);
  const bench::EnvList password = {{"PGPASSWORD", bench::Env("ZARN_TEST_PG_PASSWORD")}};
  auto psqlRun = [&](const std::string& command) {
    std::vector<std::string> argv = client;
    argv.push_back(command);
    return bench::Run(argv, cpu, false, password);
  };

  (void)bench::Exec(db, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  int rc = bench::Exec(db, "CREATE SCHEMA " + kSchema) ? 0 : 1;
  std::vector<std::string> setup = bench::WideTable(kSchema, "dst", kRows, kColumns);
  for (auto& sql : bench::WideTable(kSchema, "dst0", kRows, kColumns)) setup.push_back(std::move(sql));
  // A tenth of the target rows differ and another tenth are missing.
  setup.push_back("UPDATE " + kSchema + ".dst0 SET c3 = c3 || ' changed', c4 = 'other' WHERE id % 10 = 0");
  setup.push_back("DELETE FROM " + kSchema + ".dst0 WHERE id % 10 = 1");
  setup.push_back("CREATE TABLE " + kSchema + ".scratch (LIKE " + kSchema + ".dst0)");
  for (const auto& sql : setup)
    if (rc == 0 && !bench::Exec(db, sql)) rc = 1;
  // The source rows that the plan writes, as COPY's text (not timed).
  if (rc == 0 &&
      !psqlRun("\\copy (SELECT * FROM " + kSchema + ".dst WHERE id % 10 IN (0, 1)) TO '" + rowsFile + "'").ok) {
    std::fprintf(stderr, "psql could not write the rows file\n");
    rc = 1;
  }

  domain::PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = std::string(domain::kKingbaseES);
  cfg.SourceMode = cfg.TargetMode = "oracle";
  cfg.TargetSchema = kSchema;
  domain::SnapshotTable source;
  domain::DbTable target;
  if (rc == 0) {
    auto s = bench::ReadWithRows(db, kSchema, "dst", kRows);
    auto t = resetTarget(db) ? bench::ReadWithRows(db, kSchema, "dst", kRows) : Fail("reset failed");
    if (!s || !t) {
      std::fprintf(stderr, "%s\n", (!s ? s.error() : t.error()).message().c_str());
      rc = 1;
    } else {
      static_cast<domain::DbTable&>(source) = std::move(*s);
      source.IncludeData = true;
      target = std::move(*t);
    }
  }

  std::vector<double> planTimes, batchTimes, singleTimes, copyTimes;
  std::vector<double> batchRatios, singleRatios, planBatchRatios, planSingleRatios;
  size_t changes = 0;
  for (int pair = 0; pair < kPairs && rc == 0; ++pair) {
    domain::PlanTable plan = bench::DataPlanTable(source, target);
    auto start = Clock::now();
    auto planned = transfer::planData(plan, cfg.SourceEngine, cfg.SourceMode, cfg);
    planTimes.push_back(seconds(start));
    if (!planned) {
      std::fprintf(stderr, "%s\n", planned.error().message().c_str());
      rc = 1;
      break;
    }
    changes = domain::Items(plan.Data).size();
    auto statements = transfer::BuildChanges(plan, cfg);
    if (!statements) {
      std::fprintf(stderr, "%s\n", statements.error().message().c_str());
      rc = 1;
      break;
    }
    bool ok = resetTarget(db);
    const double batch = ok ? applyInChild(*statements, true, cpu, ok) : 0;
    ok = ok && resetTarget(db);
    const double single = ok ? applyInChild(*statements, false, cpu, ok) : 0;
    const bench::ProcessRun copy = psqlRun("\\copy " + kSchema + ".scratch FROM '" + rowsFile + "'");
    if (!ok || !copy.ok) {
      std::fprintf(stderr, "the apply or the COPY failed\n");
      rc = 1;
      break;
    }
    batchTimes.push_back(batch);
    singleTimes.push_back(single);
    copyTimes.push_back(copy.seconds);
    batchRatios.push_back(batch / copy.seconds);
    singleRatios.push_back(single / copy.seconds);
    planBatchRatios.push_back(planTimes.back() / batch);
    planSingleRatios.push_back(planTimes.back() / single);
  }
  if (rc == 0) {
    const bench::Spread p = bench::SpreadOf(planTimes), b = bench::SpreadOf(batchTimes),
                        o = bench::SpreadOf(singleTimes), c = bench::SpreadOf(copyTimes);
    std::printf("planData and its statements, %d rows x %d columns (upsert), %zu changes, KingbaseES\n", kRows,
                kColumns, changes);
    std::printf("  planData:          min %.1f ms, median %.1f ms (%.2f us a row)\n", p.min * 1e3, p.median * 1e3,
                p.median / kRows * 1e6);
    std::printf("  statements, batch: min %.1f ms, median %.1f ms\n", b.min * 1e3, b.median * 1e3);
    std::printf("  one at a time:     min %.1f ms, median %.1f ms\n", o.min * 1e3, o.median * 1e3);
    std::printf("  psql COPY of them: min %.1f ms, median %.1f ms\n", c.min * 1e3, c.median * 1e3);
    const bench::Spread br = bench::SpreadOf(batchRatios), sr = bench::SpreadOf(singleRatios);
    std::printf(
        "SUMMARY statements (batch) / psql COPY: ratio min %.2fx median %.2fx max %.2fx over %zu pairs; goal: none "
        "set; one at a time: min %.2fx median %.2fx max %.2fx\n",
        br.min, br.median, br.max, batchRatios.size(), sr.min, sr.median, sr.max);
    // One summary line: the goal is against the batch, the product's execution.
    const bench::Spread pb = bench::SpreadOf(planBatchRatios), ps = bench::SpreadOf(planSingleRatios);
    const bool met = pb.median <= 0.1;
    std::printf(
        "SUMMARY planData / statements (batch): ratio min %.2fx median %.2fx max %.2fx over %zu pairs; goal <= "
        "0.10x: %s; one at a time: min %.2fx median %.2fx max %.2fx\n",
        pb.min, pb.median, pb.max, planBatchRatios.size(), met ? "met" : "NOT met", ps.min, ps.median, ps.max);
    if (!met) rc = 3;
  }
  std::filesystem::remove(rowsFile);
  (void)bench::Exec(db, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  return rc;
}
