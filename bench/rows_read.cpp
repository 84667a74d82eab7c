// Reads a 100,000-row x 20-column table through Rows on each test server, beside the
// plain clients in the same run: psql's COPY TO STDOUT on PostgreSQL and the mariadb
// client's batch output on MariaDB. Prints the median times and their ratio.
// Needs the test servers (scripts/test-env start) and their environment variables.
// bench-libs: database domain platform base
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "database/adapter.h"
#include "database/rows.h"
#include "domain/engine.h"
#include "domain/records.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
constexpr int64_t kRowCount = 100000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct server {
  std::string prefix;
  std::string engine;
};

domain::Connection connectionOf(const std::string& prefix, const std::string& engine) {
  domain::Connection c;
  c.ID = c.Name = "bench";
  c.Engine = engine;
  c.Host = env((prefix + "HOST").c_str());
  c.Port = std::atoi(env((prefix + "PORT").c_str()).c_str());
  c.Username = env((prefix + "USER").c_str());
  c.Databases = {env((prefix + "DATABASE").c_str())};
  return c;
}

// Runs a client with its output thrown away; the password travels in the environment.
double runClient(const std::vector<std::string>& argv, const char* password_var, const std::string& password) {
  const auto start = Clock::now();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    setenv(password_var, password.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Status exec(database::Adapter& a, const std::string& sql) {
  auto r = a.ExecContext(Context::Background().WithTimeout(std::chrono::minutes(5)), sql);
  if (!r) return Fail(r.error());
  return Ok();
}

// 20 columns of the common kinds: integers, decimals, floats, texts, booleans, times, bytes.
Status preparePostgres(database::Adapter& a) {
  ZARN_TRY(exec(a, "DROP SCHEMA IF EXISTS zarn_bench CASCADE"));
  ZARN_TRY(exec(a, "CREATE SCHEMA zarn_bench"));
  ZARN_TRY(exec(a,
                "CREATE TABLE zarn_bench.wide (id integer PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, "
                "n numeric(18,4), f4 real, f8 double precision, t text, v varchar(40), c char(8), b boolean, "
                "d date, tm time, ts timestamp, tstz timestamptz, by bytea, u uuid, j jsonb, big bigint, note text)"));
  return exec(a,
              "INSERT INTO zarn_bench.wide SELECT g, (g % 30000)::smallint, g * 7, g::bigint * 1000003, "
              "g / 7.0, g / 3.0, g / 9.0, 'text value ' || g, 'varchar ' || g, 'c' || (g % 1000), g % 2 = 0, "
              "DATE '2024-01-01' + (g % 1000), TIME '10:00:00' + (g % 3600) * INTERVAL '1 second', "
              "TIMESTAMP '2024-01-01 00:00:00' + g * INTERVAL '1 second', "
              "TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL '1 minute', "
              "decode(md5(g::text), 'hex'), md5(g::text)::uuid, jsonb_build_object('k', g), "
              "9007199254740000 + g, CASE WHEN g % 5 = 0 THEN NULL ELSE 'note ' || g END "
              "FROM generate_series(1, 100000) g");
}

Status prepareMariaDB(database::Adapter& a) {
  ZARN_TRY(exec(a, "DROP DATABASE IF EXISTS zarn_bench"));
  ZARN_TRY(exec(a, "CREATE DATABASE zarn_bench CHARACTER SET utf8mb4"));
  ZARN_TRY(exec(a,
                "CREATE TABLE zarn_bench.wide (id int PRIMARY KEY, i2 smallint, i4 int, i8 bigint, "
                "n decimal(18,4), f4 float, f8 double, t text, v varchar(40), c char(8), b tinyint(1), "
                "d date, tm time, ts timestamp NULL, dt datetime, by_ blob, u char(36), j json, big bigint unsigned, "
                "note varchar(40))"));
  return exec(a,
              "INSERT INTO zarn_bench.wide SELECT seq, seq % 30000, seq * 7, seq * 1000003, seq / 7.0, seq / 3.0, "
              "seq / 9.0, CONCAT('text value ', seq), CONCAT('varchar ', seq), CONCAT('c', seq % 1000), seq % 2, "
              "DATE '2024-01-01' + INTERVAL (seq % 1000) DAY, SEC_TO_TIME(36000 + seq % 3600), "
              "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, "
              "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq MINUTE, UNHEX(MD5(seq)), UUID(), "
              "JSON_OBJECT('k', seq), 18446744073709000000 + seq, IF(seq % 5 = 0, NULL, CONCAT('note ', seq)) "
              "FROM seq_1_to_100000");
}

int benchOne(const std::string& label, const std::string& prefix, const std::string& engine,
             const std::string& schema, const std::vector<std::string>& client, const char* password_var) {
  const std::string password = env((prefix + "PASSWORD").c_str());
  auto adapter = database::Open(Context::Background().WithTimeout(std::chrono::seconds(30)), password, "",
                                connectionOf(prefix, engine));
  if (!adapter) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), adapter.error().message().c_str());
    return 1;
  }
  Status prepared = engine == domain::kOceanBase ? prepareMariaDB(*adapter) : preparePostgres(*adapter);
  if (!prepared) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), prepared.error().message().c_str());
    return 1;
  }
  // The MariaDB adapter is on the test database; the bench table lives beside it.
  std::optional<database::Adapter> onSchema;
  database::Adapter* reader = &*adapter;
  if (engine == domain::kOceanBase) {
    auto a = database::Open(Context::Background().WithTimeout(std::chrono::seconds(30)), password, schema,
                            connectionOf(prefix, engine));
    if (!a) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), a.error().message().c_str());
      return 1;
    }
    onSchema = std::move(*a);
    reader = &*onSchema;
  }

  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto page = database::Rows(Context::Background().WithTimeout(std::chrono::minutes(5)), *reader, schema, "wide",
                               kRowCount + 1, 0);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!page || static_cast<int64_t>(page->size()) != kRowCount) {
      std::fprintf(stderr, "%s: read failed: %s\n", label.c_str(), page ? "row count" : page.error().message().c_str());
      return 1;
    }
    theirs.push_back(runClient(client, password_var, password));
  }
  const double a = median(ours), b = median(theirs);
  std::printf("%-28s Rows %.3f s   client %.3f s   ratio %.2f\n", label.c_str(), a, b, a / b);
  (void)exec(*adapter, engine == domain::kOceanBase ? "DROP DATABASE zarn_bench" : "DROP SCHEMA zarn_bench CASCADE");
  return 0;
}

}  // namespace

int main() {
  if (env("ZARN_TEST_PG_HOST").empty() || env("ZARN_TEST_MYSQL_HOST").empty()) {
    std::fprintf(stderr, "start the test servers first: eval \"$(scripts/test-env start)\"\n");
    return 2;
  }
  std::printf("100000 rows x 20 columns, median of %d runs\n", kRuns);
  int rc = benchOne("PostgreSQL (KingbaseES)", "ZARN_TEST_PG_", std::string(domain::kKingbaseES), "zarn_bench",
                    {"psql", "-X", "-q", "-h", env("ZARN_TEST_PG_HOST"), "-p", env("ZARN_TEST_PG_PORT"), "-U",
                     env("ZARN_TEST_PG_USER"), "-d", env("ZARN_TEST_PG_DATABASE"), "-c",
                     "COPY (SELECT * FROM zarn_bench.wide ORDER BY id) TO STDOUT"},
                    "PGPASSWORD");
  rc |= benchOne("MariaDB (OceanBase)", "ZARN_TEST_MYSQL_", std::string(domain::kOceanBase), "zarn_bench",
                 {"mariadb", "--no-defaults", "--batch", "-h", env("ZARN_TEST_MYSQL_HOST"), "-P",
                  env("ZARN_TEST_MYSQL_PORT"), "-u", env("ZARN_TEST_MYSQL_USER"), "-e",
                  "SELECT * FROM zarn_bench.wide ORDER BY id"},
                 "MYSQL_PWD");
  return rc;
}
