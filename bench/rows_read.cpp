// Reads a 100,000-row x 20-column table through Rows on each test server, each read a
// whole process (connect, read, free the page, exit), in interleaved pairs with the
// plain clients started as their real binaries on the same processor: psql's COPY TO
// STDOUT on PostgreSQL and the mariadb client's batch output on MariaDB. Also the memory
// the page holds against the client's text of the same rows, and a 1,000,000-row table
// read in pages, keyed and by offset, to show whether a deep page costs what the first does.
// Needs the test servers (scripts/test-env start) and their environment variables.
// bench-libs: database domain platform base
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/rows.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "peer.h"

using namespace zarn;
using bench::Clock;
using bench::Env;

namespace {

// Each pair runs the Rows process and then the client, and the ratio is taken inside the pair, so
// a slow spell of the machine tends to weigh on both sides of it.
constexpr int kPairs = 7;
constexpr int64_t kRowCount = 100000;
// An exact multiple of kPageRows: ten full pages and no short one. pagedRead's offset loop depends
// on a page that isn't full to end, so it makes an eleventh, empty read.
constexpr int64_t kPagedRows = 1000000;
constexpr int64_t kPageRows = 100000;
constexpr int kPagedPairs = 3;

// Reads the variables named prefix + HOST, PORT and so on, so the prefix must carry its closing
// underscore. The password is left out here; open hands it over separately. A port text that isn't
// a number becomes 0.
domain::Connection connectionOf(const std::string& prefix, const std::string& engine) {
  domain::Connection c;
  c.ID = c.Name = "bench";
  c.Engine = engine;
  c.Host = Env((prefix + "HOST").c_str());
  c.Port = std::atoi(Env((prefix + "PORT").c_str()).c_str());
  c.Username = Env((prefix + "USER").c_str());
  c.Databases = {Env((prefix + "DATABASE").c_str())};
  return c;
}

// The one switch between the two servers: true picks the MariaDB statements, and any other engine
// name gets the PostgreSQL ones.
bool ocean(const std::string& engine) { return engine == domain::kOceanBase; }

// On MariaDB a schema is a database, so callers pass zarn_bench as the database there once it
// exists. For PostgreSQL they pass an empty name and give the schema to Rows instead.
Result<database::Adapter> open(const std::string& prefix, const std::string& engine, const std::string& database) {
  return database::Open(Context::Background().WithTimeout(std::chrono::seconds(30)),
                        Env((prefix + "PASSWORD").c_str()), database, connectionOf(prefix, engine));
}

size_t heapInUse() { return mallinfo2().uordblks; }

// The measured side as a process of its own: connect, read one page, free it, exit.
// Prints the rows read and the heap bytes the page held.
int readerMain(const std::string& prefix, const std::string& engine, const std::string& schema,
               const std::string& table) {
  auto adapter = open(prefix, engine, ocean(engine) ? schema : "");
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().message().c_str());
    return 1;
  }
  // Taken after connecting, so what the connection itself allocated isn't counted as part of the
  // page.
  const size_t before = heapInUse();
  // Declared outside the block below because the page is destroyed at its end, while the two
  // figures are printed after it. That way freeing the page is part of the timed process.
  size_t rows = 0, held = 0;
  {
    // Asks for one row more than the table should hold. A table with too many rows then gives
    // 100,001, which benchOne refuses, instead of being cut to the expected count.
    auto page = database::Rows(Context::Background().WithTimeout(std::chrono::minutes(5)), *adapter, schema, table,
                               kRowCount + 1, 0);
    if (!page) {
      std::fprintf(stderr, "%s\n", page.error().message().c_str());
      return 1;
    }
    rows = page->size();
    // Must be read while the page is still alive; after the block its memory has been given back.
    held = heapInUse() - before;
  }
  // benchOne parses these two numbers, in this order, from standard output. Error texts go to
  // standard error, so they can't be taken for a result.
  std::printf("%zu %zu\n", rows, held);
  return 0;
}

// Runs a statement for its effect alone: the result is dropped and only the error is passed on.
// The five minutes must be enough for the million-row INSERT too.
Status exec(database::Adapter& a, const std::string& sql) {
  auto r = a.ExecContext(Context::Background().WithTimeout(std::chrono::minutes(5)), sql);
  if (!r) return Fail(r.error());
  return Ok();
}

// 20 columns of the common kinds: integers, decimals, floats, texts, booleans, times, bytes.
Status preparePostgres(database::Adapter& a, const std::string& table, int64_t rows) {
  ZARN_TRY(exec(a,
                "CREATE TABLE zarn_bench." + table + " (id integer PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, "
                "n numeric(18,4), f4 real, f8 double precision, t text, v varchar(40), c char(8), b boolean, "
                "d date, tm time, ts timestamp, tstz timestamptz, by bytea, u uuid, j jsonb, big bigint, note text)"));
  // Every value is computed from g, so each run loads the same rows; g = 5 gives i4 = 35, b =
  // false and a NULL note. The remainder by 30000 keeps i2 within smallint. The bigint cast has to
  // come before the multiplication: as plain integers, g * 1000003 would overflow from g = 2148
  // on.
  return exec(a,
              "INSERT INTO zarn_bench." + table + " SELECT g, (g % 30000)::smallint, g * 7, g::bigint * 1000003, "
              "g / 7.0, g / 3.0, g / 9.0, 'text value ' || g, 'varchar ' || g, 'c' || (g % 1000), g % 2 = 0, "
              "DATE '2024-01-01' + (g % 1000), TIME '10:00:00' + (g % 3600) * INTERVAL '1 second', "
              "TIMESTAMP '2024-01-01 00:00:00' + g * INTERVAL '1 second', "
              "TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL '1 minute', "
              "decode(md5(g::text), 'hex'), md5(g::text)::uuid, jsonb_build_object('k', g), "
              "9007199254740000 + g, CASE WHEN g % 5 = 0 THEN NULL ELSE 'note ' || g END "
              "FROM generate_series(1, " + std::to_string(rows) + ") g");
}

Status prepareMariaDB(database::Adapter& a, const std::string& table, int64_t rows) {
  // Twenty columns again, with the nearest MariaDB type where PostgreSQL's has no twin in this
  // table: datetime for timestamptz, blob for bytea, char(36) for uuid. The underscore in by_ is
  // needed because BY is a reserved word.
  ZARN_TRY(exec(a,
                "CREATE TABLE zarn_bench." + table + " (id int PRIMARY KEY, i2 smallint, i4 int, i8 bigint, "
                "n decimal(18,4), f4 float, f8 double, t text, v varchar(40), c char(8), b tinyint(1), "
                "d date, tm time, ts timestamp NULL, dt datetime, by_ blob, u char(36), j json, big bigint unsigned, "
                "note varchar(40))"));
  // The rows come from MariaDB's sequence engine, where the table name itself carries the count,
  // as in seq_1_to_100000. The remainder in big keeps it inside bigint unsigned: at most
  // 18446744073709499999, whereas adding a full 1,000,000 would pass the type's limit. The time
  // starts at 36000 seconds, 10:00:00, and stays below 11:00:00.
  return exec(a,
              "INSERT INTO zarn_bench." + table + " SELECT seq, seq % 30000, seq * 7, seq * 1000003, seq / 7.0, seq / 3.0, "
              "seq / 9.0, CONCAT('text value ', seq), CONCAT('varchar ', seq), CONCAT('c', seq % 1000), seq % 2, "
              "DATE '2024-01-01' + INTERVAL (seq % 1000) DAY, SEC_TO_TIME(36000 + seq % 3600), "
              "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, "
              "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq MINUTE, UNHEX(MD5(seq)), UUID(), "
              "JSON_OBJECT('k', seq), 18446744073709000000 + (seq % 500000), IF(seq % 5 = 0, NULL, CONCAT('note ', seq)) "
              "FROM seq_1_to_" + std::to_string(rows));
}

struct engineBench {
  std::string label;
  std::string prefix;
  std::string engine;
  std::vector<std::string> client;  // the peer's argv, its executable resolved
  // Name of the environment variable the client reads its password from, which keeps the password
  // off its command line.
  std::string passwordVar;
  // Bound for our seconds divided by the client's, handed to bench::Summary.
  double goal = 0;
};

Status prepare(database::Adapter& a, const engineBench& e, const std::string& table, int64_t rows) {
  return ocean(e.engine) ? prepareMariaDB(a, table, rows) : preparePostgres(a, table, rows);
}

// Reads the big table in pages, keyed (RowPages) or by offset (Rows at growing offsets);
// each page's time includes freeing it. Returns the last page's time over the second's:
// the first carries the one catalog read of a keyed read, and the second is the first
// page that starts after a key or at an offset.
double pagedRead(database::Adapter& a, const std::string& schema, bool keyed, const std::string& label) {
  const auto ctx = Context::Background().WithTimeout(std::chrono::minutes(30));
  // One entry a page, in reading order, so times[1] is the second page.
  std::vector<double> times;
  auto mark = Clock::now();
  const auto start = mark;
  int64_t total = 0;
  // Shared by both ways of reading: RowPages gets it as its callback, and the offset loop calls it
  // by hand. Both are therefore timed by the same code.
  auto take = [&](std::vector<domain::Row>&& page) -> Status {
    total += static_cast<int64_t>(page.size());
    { std::vector<domain::Row> drop = std::move(page); }
    // Read only after the inner block has destroyed the page, so its freeing counts. Setting mark
    // to this moment makes the next entry begin with the next fetch.
    const auto now = Clock::now();
    times.push_back(std::chrono::duration<double>(now - mark).count());
    mark = now;
    return Ok();
  };
  Status s = Ok();
  if (keyed) {
    s = database::RowPages(ctx, a, schema, "million", kPageRows, take);
  } else {
    // Ends at the first page that isn't full. With 1,000,000 rows that is the read at offset
    // 1,000,000, which is empty: it isn't given to take, so the last entry in times is still the
    // tenth page.
    for (int64_t offset = 0;; offset += kPageRows) {
      auto page = database::Rows(ctx, a, schema, "million", kPageRows, offset);
      if (!page) {
        s = Fail(page.error());
        break;
      }
      // Has to be worked out before the page is moved into take.
      const bool more = static_cast<int64_t>(page->size()) == kPageRows;
      if (!page->empty()) (void)take(std::move(*page));
      if (!more) break;
    }
  }
  // Three pages at least, so that the second and the last are different pages. The total shows
  // when the pages together gave more or fewer rows than the table was filled with.
  if (!s || times.size() < 3 || total != kPagedRows) {
    std::fprintf(stderr, "%s: paged read failed: %s\n", label.c_str(), s ? "row count" : s.error().message().c_str());
    return -1;
  }
  const double all = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-7s pages: second %.3f s, last %.3f s, whole %.2f s for %lld rows\n", keyed ? "keyed" : "offset",
              times[1], times.back(), all, static_cast<long long>(total));
  // With 0.20 s for the second page and 0.22 s for the last this gives 1.1; a value near 1 means
  // depth costs nothing.
  return times.back() / times[1];
}

// A failure both sets ok to false and returns it. main ignores the return value and reads the
// shared ok, so trouble with one engine doesn't keep the other from running.
bool benchOne(const engineBench& e, int cpu, bool& ok) {
  const std::string schema = "zarn_bench";
  // No database is named because zarn_bench may not exist yet. This connection does the setup and
  // the final drop; the paged reads get their own.
  auto adapter = open(e.prefix, e.engine, "");
  if (!adapter) {
    std::fprintf(stderr, "%s: %s\n", e.label.c_str(), adapter.error().message().c_str());
    return ok = false;
  }
  // Clears what an earlier run left behind if it ended before its own drop, since the CREATE
  // statements below expect no such schema or tables.
  Status made = ocean(e.engine) ? exec(*adapter, "DROP DATABASE IF EXISTS zarn_bench")
                                : exec(*adapter, "DROP SCHEMA IF EXISTS zarn_bench CASCADE");
  if (made) {
    made = ocean(e.engine) ? exec(*adapter, "CREATE DATABASE zarn_bench CHARACTER SET utf8mb4")
                           : exec(*adapter, "CREATE SCHEMA zarn_bench");
  }
  if (made) made = prepare(*adapter, e, "wide", kRowCount);
  if (made) made = prepare(*adapter, e, "million", kPagedRows);
  if (!made) {
    std::fprintf(stderr, "%s: %s\n", e.label.c_str(), made.error().message().c_str());
    return ok = false;
  }
  // Passed to the client's runs only; our reader looks up the password itself through the prefix.
  const std::vector<std::pair<std::string, std::string>> pw{{e.passwordVar, Env((e.prefix + "PASSWORD").c_str())}};
  // Starts this same program again. The program name and the five arguments make the argc of 6
  // that main tests for.
  const std::vector<std::string> ours{"/proc/self/exe", "--read", e.prefix, e.engine, schema, "wide"};

  // The client's text of the rows, once, untimed.
  const bench::ProcessRun text = bench::Run(e.client, cpu, true, pw);
  if (!text.ok) {
    std::fprintf(stderr, "%s: %s failed\n", e.label.c_str(), e.client[0].c_str());
    return ok = false;
  }

  std::vector<double> ratios, held;
  std::vector<double> oursS, theirsS, oursRSS, theirsRSS;
  for (int i = 0; i < kPairs; ++i) {
    const bench::ProcessRun a = bench::Run(ours, cpu, true);
    const bench::ProcessRun b = bench::Run(e.client, cpu, false, pw);
    size_t rows = 0, bytes = 0;
    // A run counts only if both processes succeeded and ours reports exactly 100,000 rows, so a
    // short read can't pass for a fast one.
    if (!a.ok || !b.ok || std::sscanf(a.out.c_str(), "%zu %zu", &rows, &bytes) != 2 ||
        rows != static_cast<size_t>(kRowCount)) {
      std::fprintf(stderr, "%s: a read failed\n", e.label.c_str());
      return ok = false;
    }
    ratios.push_back(a.seconds / b.seconds);
    // Page bytes over client text bytes: a 40 MB page against 20 MB of text gives 2.0, within the
    // bound of 3.0 used below.
    held.push_back(static_cast<double>(bytes) / static_cast<double>(text.out.size()));
    oursS.push_back(a.seconds);
    theirsS.push_back(b.seconds);
    oursRSS.push_back(a.maxRSSKiB / 1024.0);
    theirsRSS.push_back(b.maxRSSKiB / 1024.0);
  }
  const auto so = bench::SpreadOf(oursS), st = bench::SpreadOf(theirsS);
  std::printf("%s: %lld rows x 20 columns, %.1f MB of client text, on processor %d\n", e.label.c_str(),
              static_cast<long long>(kRowCount), text.out.size() / 1e6, cpu);
  std::printf("  whole process: ours min %.3f s median %.3f s; %s min %.3f s median %.3f s\n", so.min, so.median,
              e.client[0].c_str(), st.min, st.median);
  // The held figures are ratios, so the median is multiplied by the text size again before
  // dividing by the rows: 2.0 x 20,000,000 / 100,000 is 400 bytes a row.
  std::printf("  peak memory: ours %.0f MiB, client %.0f MiB (medians); page held %.0f bytes a row\n",
              bench::SpreadOf(oursRSS).median, bench::SpreadOf(theirsRSS).median,
              bench::SpreadOf(held).median * static_cast<double>(text.out.size()) / kRowCount);
  // The &= keeps an earlier miss while still running, and printing, the later summaries.
  ok &= bench::Summary(e.label + " rows read, whole process vs " + e.client[0], ratios, e.goal, true);
  ok &= bench::Summary(e.label + " rows held vs client text", held, 3.0, true);

  auto reader = open(e.prefix, e.engine, ocean(e.engine) ? schema : "");
  if (!reader) {
    std::fprintf(stderr, "%s: %s\n", e.label.c_str(), reader.error().message().c_str());
    return ok = false;
  }
  // The paged reads run in this process and not in a child given a processor by bench::Run, so it
  // has to pin itself.
  bench::PinTo(cpu);
  std::printf("%s: %lld rows in pages of %lld\n", e.label.c_str(), static_cast<long long>(kPagedRows),
              static_cast<long long>(kPageRows));
  std::vector<double> byOffset, keyed;
  for (int i = 0; i < kPagedPairs; ++i) {
    byOffset.push_back(pagedRead(*reader, schema, false, e.label));
    keyed.push_back(pagedRead(*reader, schema, true, e.label));
  }
  // Offset pages are printed for comparison only; the bound of 1.2 applies to the keyed ones.
  const auto so2 = bench::SpreadOf(byOffset);
  std::printf("  offset pages, last over second: min %.2fx median %.2fx\n", so2.min, so2.median);
  ok &= bench::Summary(e.label + " last page vs second, keyed pages", keyed, 1.2, true);
  (void)exec(*adapter, ocean(e.engine) ? "DROP DATABASE zarn_bench" : "DROP SCHEMA zarn_bench CASCADE");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the checks on servers and clients, because this is the timed child and would
  // otherwise spend time on work that belongs to the parent.
  if (argc == 6 && std::string(argv[1]) == "--read") return readerMain(argv[2], argv[3], argv[4], argv[5]);
  if (Env("ZARN_TEST_PG_HOST").empty() || Env("ZARN_TEST_MYSQL_HOST").empty()) {
    std::fprintf(stderr, "start the test servers first: eval \"$(scripts/test-env start)\"\n");
    return 2;
  }
  const int cpu = bench::BenchCPU();
  const std::string psql = bench::Executable("psql", {"/usr/lib/postgresql/15/bin/psql"});
  const std::string mariadb = bench::Executable("mariadb");
  if (psql.empty() || mariadb.empty()) {
    std::fprintf(stderr, "psql and mariadb are needed\n");
    return 2;
  }
  bool ok = true;
  benchOne({"PostgreSQL (KingbaseES)", "ZARN_TEST_PG_", std::string(domain::kKingbaseES),
            {psql, "-X", "-q", "-h", Env("ZARN_TEST_PG_HOST"), "-p", Env("ZARN_TEST_PG_PORT"), "-U",
             Env("ZARN_TEST_PG_USER"), "-d", Env("ZARN_TEST_PG_DATABASE"), "-c",
             "COPY (SELECT * FROM zarn_bench.wide ORDER BY id) TO STDOUT"},
            "PGPASSWORD", 1.5},
           cpu, ok);
  // The mariadb client accepts --no-defaults only as its first option; it keeps option files on
  // the machine from changing the run.
  benchOne({"MariaDB (OceanBase)", "ZARN_TEST_MYSQL_", std::string(domain::kOceanBase),
            {mariadb, "--no-defaults", "--batch", "-h", Env("ZARN_TEST_MYSQL_HOST"), "-P",
             Env("ZARN_TEST_MYSQL_PORT"), "-u", Env("ZARN_TEST_MYSQL_USER"), "-e",
             "SELECT * FROM zarn_bench.wide ORDER BY id"},
            "MYSQL_PWD", 1.2},
           cpu, ok);
  // 1 means a failed run or a missed goal; 2, returned above, means the servers or clients weren't
  // there to measure.
  return ok ? 0 : 1;
}
