// Plans the structure of 500 tables x 40 columns against a target schema that
// holds half of them (some with narrower columns), beside the time the catalog
// reader takes to read the same 500 tables from PostgreSQL (KingbaseES label) in
// the same run. Runs interleave (read, plan, read, plan, ...); prints min and
// median of each, their ratio, and the peak memory that planning adds over its
// inputs. Needs the test servers (scripts/test-env start) and their variables.
// bench-libs: transfer_plan database domain platform base

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/catalog.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "peer.h"
#include "transfer/plan/plan.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

// An odd count, so that median() lands on a real middle run: of seven sorted values it takes index
// 3.
constexpr int kRuns = 7;
constexpr int kTables = 500;
constexpr int kColumns = 40;
const std::string kSource = "zarn_bench_plan_src";
const std::string kTarget = "zarn_bench_plan_dst";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Built anew at every call, so the ten minutes bound one statement or one catalog read, not the
// whole bench.
Context ctx() { return Context::Background().WithTimeout(std::chrono::minutes(10)); }

// On failure prints at most the first 200 characters of the statement with the error's message,
// and leaves it to the caller whether that matters: setup stops on false, while the schema drops
// ignore it.
bool exec(database::Adapter& a, const std::string& sql) {
  auto r = a.ExecContext(ctx(), sql);
  if (!r) std::fprintf(stderr, "%s\n%s\n", sql.substr(0, 200).c_str(), r.error().message().c_str());
  return r.has_value();
}

std::string tableName(int i) { return "t" + std::to_string(i); }

// Forty columns cycling through the common families; the target copy has its
// text columns narrower, so that the plan widens them.
std::vector<std::string> createTable(const std::string& schema, int i, bool narrower) {
  static const char* kTypes[] = {"integer", "bigint", "numeric(12,2)", "varchar(40)", "text",
                                 "timestamp(3)", "date", "boolean"};
  std::string sql = "CREATE TABLE " + schema + "." + tableName(i) + " (id bigint PRIMARY KEY";
  // Starts at 1 because id is already the first of the forty columns. c % 8 picks the type, so c1
  // is bigint and integer first appears at c8; varchar(40) falls on c3, c11, c19, c27 and c35, the
  // five columns that the narrower copy declares as varchar(20).
  for (int c = 1; c < kColumns; ++c) {
    std::string type = kTypes[c % 8];
    if (narrower && type == "varchar(40)") type = "varchar(20)";
    sql += ", c" + std::to_string(c) + " " + type;
  }
  sql += ")";
  // The caller must run these in order, since the index needs its table. c3 is one of the varchar
  // columns, so in a narrower copy the indexed column is also one whose length differs.
  return {sql, "CREATE INDEX " + tableName(i) + "_c3 ON " + schema + "." + tableName(i) + " (c3)"};
}

// One call lists the tables and a further one reads each of them by name, so the time measured for
// the source schema covers the listing plus 500 single-table reads.
Result<std::vector<domain::DbTable>> readSchema(database::Adapter& a, const std::string& schema) {
  ZARN_ASSIGN(auto shells, database::Tables(ctx(), a, schema));
  std::vector<domain::DbTable> out;
  out.reserve(shells.size());
  for (const auto& shell : shells) {
    ZARN_ASSIGN(auto t, database::Table(ctx(), a, schema, shell.Name));
    out.push_back(std::move(t));
  }
  return out;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, so sorting leaves the caller's run order alone. The vector must not be empty; with
// an even count this gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (env("ZARN_TEST_PG_HOST").empty()) {
    std::fprintf(stderr, "start the test servers first (scripts/test-env start) and export their variables\n");
    return 1;
  }
  domain::Connection c;
  c.ID = c.Name = "bench";
  c.Engine = std::string(domain::kKingbaseES);
  c.Host = env("ZARN_TEST_PG_HOST");
  c.Port = std::atoi(env("ZARN_TEST_PG_PORT").c_str());
  c.Username = env("ZARN_TEST_PG_USER");
  c.Databases = {env("ZARN_TEST_PG_DATABASE")};
  auto adapter = database::Open(ctx(), env("ZARN_TEST_PG_PASSWORD"), "", c);
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().message().c_str());
    return 1;
  }
  database::Adapter& db = *adapter;
  // Dropping first clears what an interrupted run may have left behind, which would make CREATE
  // SCHEMA fail.
  for (const auto& s : {kSource, kTarget}) {
    (void)exec(db, "DROP SCHEMA IF EXISTS " + s + " CASCADE");
    if (!exec(db, "CREATE SCHEMA " + s)) return 1;
  }
  // From here on a failure sets rc instead of returning, so that control still reaches the schema
  // drops at the end.
  int rc = 0;
  for (int i = 0; i < kTables && rc == 0; ++i) {
    for (const auto& sql : createTable(kSource, i, false))
      if (!exec(db, sql)) rc = 1;
    // Even tables go to the target as well, 250 of the 500, and every fourth one (125) gets the
    // narrower text columns. The plan thus meets tables that are absent, identical and different.
    if (i % 2 == 0)
      for (const auto& sql : createTable(kTarget, i, i % 4 == 0))
        if (!exec(db, sql)) rc = 1;
  }

  domain::Snapshot snap;
  std::vector<domain::DbTable> targets;
  domain::PlanConfig cfg;
  std::vector<double> reads, plans;
  size_t actions = 0;
  if (rc == 0) {
    // The target side is read once and outside the timed runs; all plans work against this same
    // list.
    auto t = readSchema(db, kTarget);
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      rc = 1;
    } else {
      targets = std::move(*t);
    }
    snap.Engine = std::string(domain::kKingbaseES);
    snap.SourceMode = "oracle";
    snap.Schema = kSource;
    cfg.Kind = "structure";
    cfg.TargetEngine = std::string(domain::kKingbaseES);
    cfg.TargetMode = "oracle";
    cfg.TargetSchema = kTarget;
  }
  for (int run = 0; run < kRuns && rc == 0; ++run) {
    auto start = Clock::now();
    auto read = readSchema(db, kSource);
    reads.push_back(seconds(start));
    // The count is checked too, so that a short listing cannot pass as a fast read. It has to come
    // before the block below, which moves the tables out.
    if (!read || read->size() != kTables) {
      std::fprintf(stderr, "catalog read failed\n");
      rc = 1;
      break;
    }
    // The first read also supplies the snapshot that every run plans from; later reads serve only
    // for their time. This conversion sits after the read's time is taken and before the clock
    // restarts, so neither figure includes it.
    if (run == 0) {
      auto& tables = snap.Tables.emplace();
      for (auto& table : *read) {
        domain::SnapshotTable st;
        // Moves the catalog table into the DbTable base of the snapshot table; the fields that
        // SnapshotTable adds keep their defaults, apart from the flag set next.
        static_cast<domain::DbTable&>(st) = std::move(table);
        st.IncludeStructure = true;
        tables.push_back(std::move(st));
      }
    }
    start = Clock::now();
    auto planned = transfer::MakePlan(targets, snap, cfg);
    plans.push_back(seconds(start));
    if (!planned) {
      std::fprintf(stderr, "%s\n", planned.error().message().c_str());
      rc = 1;
      break;
    }
    // Reset per run, so that the number printed is that of the last plan and not the sum over
    // seven.
    actions = 0;
    for (const auto& p : *planned) actions += domain::Items(p.Structure).size();
  }
  if (rc == 0) {
    // The peak that one MakePlan adds over the resident inputs.
    const long peak = bench::ChildPeakKiB({}, [&] { return transfer::MakePlan(targets, snap, cfg).has_value(); });
    std::printf("MakePlan, %d tables x %d columns against %zu present (%zu actions), KingbaseES to KingbaseES\n",
                kTables, kColumns, targets.size(), actions);
    std::printf("  catalog read of the %d tables: min %.1f ms, median %.1f ms\n", kTables,
                *std::min_element(reads.begin(), reads.end()) * 1e3, median(reads) * 1e3);
    std::printf("  MakePlan:                      min %.1f ms, median %.1f ms\n",
                *std::min_element(plans.begin(), plans.end()) * 1e3, median(plans) * 1e3);
    // The first ratio divides the fastest plan by the fastest read, which may come from different
    // runs; it is not the smallest ratio of any one run. The second does the same with the
    // medians.
    std::printf("  ratio plan / read: min %.4f, median %.4f\n",
                *std::min_element(plans.begin(), plans.end()) / *std::min_element(reads.begin(), reads.end()),
                median(plans) / median(reads));
    std::printf("  peak memory added by MakePlan: %.1f MiB\n", peak / 1024.0);
  }
  // Reached after failed runs as well, and the results are ignored so that rc keeps the bench's
  // own outcome.
  for (const auto& s : {kSource, kTarget}) (void)exec(db, "DROP SCHEMA IF EXISTS " + s + " CASCADE");
  return rc;
}
