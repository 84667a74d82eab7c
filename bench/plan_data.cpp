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

#include "database/adapter.h"
#include "database/catalog.h"
#include "database/rows.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "peer.h"
#include "transfer/data/plan_data.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;
constexpr int kRows = 100000;
constexpr int kColumns = 20;
const std::string kSchema = "zarn_bench_plan_data";

Context ctx() { return Context::Background().WithTimeout(std::chrono::minutes(10)); }

bool exec(database::Adapter& a, const std::string& sql) {
  auto r = a.ExecContext(ctx(), sql);
  if (!r) std::fprintf(stderr, "%s\n%s\n", sql.substr(0, 200).c_str(), r.error().message().c_str());
  return r.has_value();
}

// Twenty columns cycling through the common families, filled from the row
// number; `changed` alters every second row of the copy.
std::vector<std::string> createTable(const std::string& name, bool changed) {
  static const char* kTypes[] = {"integer", "bigint", "numeric(12,2)", "varchar(40)", "text",
                                 "timestamp(3)", "date", "boolean"};
  static const char* kValues[] = {"(g % 100000)::integer",
                                  "g * 7919",
                                  "(g % 10000) / 100.0",
                                  "'name ' || g",
                                  "repeat('x', g % 50) || g",
                                  "timestamp '2024-01-01' + g * interval '1.5 second'",
                                  "date '2000-01-01' + (g % 9000)",
                                  "g % 2 = 0"};
  const std::string table = kSchema + "." + name;
  std::string create = "CREATE TABLE " + table + " (id bigint PRIMARY KEY";
  std::string fill = "INSERT INTO " + table + " SELECT g";
  for (int c = 1; c < kColumns; ++c) {
    create += ", c" + std::to_string(c) + " " + kTypes[c % 8];
    fill += std::string(", ") + kValues[c % 8];
  }
  create += ")";
  fill += " FROM generate_series(1, " + std::to_string(kRows) + ") AS g";
  std::vector<std::string> out{create, fill};
  if (changed) out.push_back("UPDATE " + table + " SET c3 = c3 || ' changed', c4 = 'other' WHERE id % 2 = 0");
  return out;
}

Result<domain::DbTable> readTable(database::Adapter& a, const std::string& name) {
  ZARN_ASSIGN(auto t, database::Table(ctx(), a, kSchema, name));
  ZARN_ASSIGN(auto rows, database::Rows(ctx(), a, kSchema, name, kRows + 1, 0));
  t.Rows = std::move(rows);
  return t;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

domain::PlanTable planTable(const domain::SnapshotTable& source, const domain::DbTable& target) {
  domain::PlanTable p = domain::NewPlanTable(source.Name);
  p.Source = source;
  p.Target = target;
  return p;
}

}  // namespace

int main() {
  if (bench::Env("ZARN_TEST_PG_HOST").empty()) {
    std::fprintf(stderr, "start the test servers first (scripts/test-env start) and export their variables\n");
    return 1;
  }
  domain::Connection c;
  c.ID = c.Name = "bench";
  c.Engine = std::string(domain::kKingbaseES);
  c.Host = bench::Env("ZARN_TEST_PG_HOST");
  c.Port = std::atoi(bench::Env("ZARN_TEST_PG_PORT").c_str());
  c.Username = bench::Env("ZARN_TEST_PG_USER");
  c.Databases = {bench::Env("ZARN_TEST_PG_DATABASE")};
  auto adapter = database::Open(ctx(), bench::Env("ZARN_TEST_PG_PASSWORD"), "", c);
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().message().c_str());
    return 1;
  }
  database::Adapter& db = *adapter;
  (void)exec(db, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  int rc = exec(db, "CREATE SCHEMA " + kSchema) ? 0 : 1;
  for (const auto& [name, changed] : {std::pair{"src", false}, std::pair{"dst", true}})
    for (const auto& sql : createTable(name, changed))
      if (rc == 0 && !exec(db, sql)) rc = 1;

  domain::PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = std::string(domain::kKingbaseES);
  cfg.SourceMode = cfg.TargetMode = "oracle";
  cfg.TargetSchema = kSchema;
  domain::SnapshotTable source;
  domain::DbTable target;
  if (rc == 0) {
    auto t = readTable(db, "dst");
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
    auto read = readTable(db, "src");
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
    domain::PlanTable p = planTable(source, target);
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
    const long peak = bench::ChildPeakKiB([&] { p = planTable(source, target); },
                                          [&] { return transfer::planData(p, cfg.SourceEngine, cfg.SourceMode, cfg).has_value(); });
    std::printf("planData, %d rows x %d columns (upsert) against a target with %zu rows changed, KingbaseES\n", kRows,
                kColumns, changes);
    const bench::Spread r = bench::SpreadOf(reads), q = bench::SpreadOf(plans);
    std::printf("  row read of the source: min %.1f ms, median %.1f ms\n", r.min * 1e3, r.median * 1e3);
    std::printf("  planData:               min %.1f ms, median %.1f ms (%.2f us a row)\n", q.min * 1e3,
                q.median * 1e3, q.median / kRows * 1e6);
    std::printf("  peak memory added by planData: %.1f MiB\n", peak / 1024.0);
    bench::SummaryNoGoal("planData / row read", ratios);
  }
  (void)exec(db, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  return rc;
}
