// The cost of a grown workspace: the p99 of saving a connection (over HTTP) and of a
// task progress change in a workspace where ten data comparisons of 100,000 rows x
// 20 columns (MariaDB to PostgreSQL) are already done, against the same in a fresh
// workspace (the peer), both served in this process at once. Both workspaces hold
// the same two connections and one structure sync; samples alternate between them
// (fresh, grown, fresh, ...), and each round gives one ratio of the two p99s. Needs
// the test servers (scripts/test-env start) and their variables.
//
//   bench_workspace_growth [rounds, default 5] [samples per round, default 200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync_tables.h"
#include "workbench/service.h"
#include "workbench/service_impl.h"
#include "workbench/store.h"

using namespace zarn;
using namespace zarn::workbench;

namespace {

const Asset kAssets[] = {{"index.html", "<html><head></head></html>", ""}};
constexpr int kComparisons = 10;
const std::string kTable = "zarn_bench_growth_src";

double Ms(bench::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(0.99 * (v.size() - 1) + 0.5))];
}

// One workspace served on a free loopback port, with the two connections saved and
// the target table made by a structure sync into its own schema.
struct Workspace {
  // `task` is the id of the finished apply_plan task, whose record ProgressChange keeps updating.
  // The strings are filled in by Open and are empty until it has reached the step that sets them.
  std::unique_ptr<Server> server;
  std::thread serving;
  std::string address, secret, source, target, schema, task;

  // Shutdown has to come before the join, since the thread stays in Serve until then, and
  // destroying a thread that is still joinable would end the program. Open may fail before
  // creating the server or before starting the thread, which the two checks cover.
  ~Workspace() {
    if (!server) return;
    (void)server->Shutdown(bench::Clock::now() + std::chrono::seconds(4));
    if (serving.joinable()) serving.join();
  }

  // Returns an empty string on success, otherwise the reason. The order matters: the connections
  // need a serving address, the comparison needs both connection ids, and applying needs the
  // comparison's plan id. After a failure the object still shuts down properly through its
  // destructor.
  std::string Open(const std::string& dir, const std::string& targetSchema) {
    schema = targetSchema;
    Options o;
    o.DataDir = dir;
    o.Assets = kAssets;
    o.Version = "bench";
    auto made = Server::New(o);
    if (!made) return made.error().message();
    server = std::move(*made);
    auto bound = server->Listen("127.0.0.1:0");
    if (!bound) return bound.error().message();
    address = *bound;
    secret = server->SessionSecret();
    // The thread holds `this`, so the object must stay where it is; its declared destructor and
    // its unique_ptr member leave it neither copyable nor movable.
    serving = std::thread([this] { (void)server->Serve(); });
    source = bench::SaveConnection(address, secret, "MYSQL", "OceanBase", "source");
    target = bench::SaveConnection(address, secret, "PG", "KingbaseES", "target");
    if (source.empty() || target.empty()) return "the connections were not saved";
    bench::Finished compared = bench::RunTask(address, secret, "compare_structure", Extra());
    if (compared.status != "succeeded") return "compare_structure: " + compared.message;
    bench::Finished applied = bench::RunTask(address, secret, "apply_plan", bench::ApplyExtra(compared.planID, kTable));
    if (applied.status != "succeeded") return "apply_plan: " + applied.message;
    task = applied.id;
    return {};
  }

  // The same scopes serve the structure comparison in Open and the data comparisons in main. The
  // source passes its database name twice, as database and as schema, while the target has a
  // schema of its own for each workspace.
  std::string Extra() const {
    return bench::CompareExtra(
        bench::ScopeBody(source, bench::Env("ZARN_TEST_MYSQL_DATABASE"), bench::Env("ZARN_TEST_MYSQL_DATABASE")),
        bench::ScopeBody(target, bench::Env("ZARN_TEST_PG_DATABASE"), schema), kTable);
  }

  // Saves the target connection again, unchanged; the time of the whole exchange.
  double SaveConnection() {
    // The id is inserted just inside the connection object, at offset 15, the length of the prefix
    // literal. This depends on ConnectionBody starting with exactly that text. Naming the id makes
    // the request refer to the saved connection.
    std::string body = bench::ConnectionBody("PG", "KingbaseES", "target");
    body.insert(std::string("{\"connection\":{").size(), "\"id\":\"" + target + "\",");
    // The clock starts once the body is built, so only the exchange is timed. An answer other than
    // 200 is reported, but its time still counts as a sample.
    const auto start = bench::Clock::now();
    const int status = bench::Call(address, secret, "POST", "/api/v1/connections", body).status;
    const double ms = Ms(bench::Clock::now() - start);
    if (status != 200) std::fprintf(stderr, "saving a connection answered %d\n", status);
    return ms;
  }

  // Calls the store directly, without HTTP, so the figure is that of taskUpdate alone. It needs
  // `task`, hence a successful Open.
  double ProgressChange(int i) {
    const auto start = bench::Clock::now();
    auto st = server->impl().store().taskUpdate(task, [&](StoredTask& t) { t.Completed = i; });
    const double ms = Ms(bench::Clock::now() - start);
    if (!st) std::fprintf(stderr, "taskUpdate: %s\n", st.error().message().c_str());
    return ms;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to the minimum, 1 round or 10 samples, so
  // the percentiles and ratios below have values to work on.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int samples = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
  auto my = bench::OpenTestMariaDB();
  auto pg = bench::OpenTestPostgres();
  if (!my || !pg) return 1;
  const std::string root =
      (std::filesystem::temp_directory_path() / ("zarn-bench-growth-" + std::to_string(getpid()))).string();
  const std::string freshSchema = "zarn_bench_growth_fresh", grownSchema = "zarn_bench_growth_grown";
  auto cleanup = [&] {
    (void)bench::Exec(*my, "DROP TABLE IF EXISTS " + kTable);
    for (const auto& s : {freshSchema, grownSchema}) (void)bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + s + " CASCADE");
  };
  // Also run at the start, because an interrupted run may have left the table or the schemas
  // behind, and creating them again would then fail.
  cleanup();
  // Stops at the first step that fails. From here on `rc` guards each stage, so a failure skips
  // the work but still reaches the clean-up at the end.
  int rc = bench::MakeSourceTable(*my, kTable) && bench::Exec(*pg, "CREATE SCHEMA " + freshSchema) &&
                   bench::Exec(*pg, "CREATE SCHEMA " + grownSchema)
               ? 0
               : 1;
  {
    // The block ends the lives of both workspaces before cleanup() drops the schemas they use and
    // remove_all deletes their directories.
    Workspace fresh, grown;
    std::string why;
    if (rc == 0) why = fresh.Open(root + "/fresh", freshSchema);
    if (rc == 0 && why.empty()) why = grown.Open(root + "/grown", grownSchema);
    // Only the grown workspace runs these comparisons; that is the one intended difference between
    // the two.
    for (int i = 0; rc == 0 && why.empty() && i < kComparisons; ++i) {
      bench::Finished compared = bench::RunTask(grown.address, grown.secret, "compare_data", grown.Extra());
      if (compared.status != "succeeded") why = "compare_data: " + compared.message;
    }
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      rc = 1;
    }

    std::vector<double> saveRatios, progressRatios, freshSave, grownSave, freshProgress, grownProgress;
    for (int round = 0; round < rounds && rc == 0; ++round) {
      std::vector<double> fs, gs, fp, gp;
      for (int i = 0; i < samples; ++i) {
        // Fresh and grown take turns sample by sample, so a slow spell of the machine falls on
        // both rather than on one.
        fs.push_back(fresh.SaveConnection());
        gs.push_back(grown.SaveConnection());
      }
      for (int i = 0; i < samples; ++i) {
        // The value keeps rising across rounds: with 200 samples, round 2 starts at 400. Both
        // workspaces get the same number, so they store the same change.
        fp.push_back(fresh.ProgressChange(round * samples + i));
        gp.push_back(grown.ProgressChange(round * samples + i));
      }
      freshSave.push_back(P99(fs));
      grownSave.push_back(P99(gs));
      freshProgress.push_back(P99(fp));
      grownProgress.push_back(P99(gp));
      // Each ratio pairs the two p99s of one round, which were measured over the same stretch of
      // time.
      saveRatios.push_back(grownSave.back() / freshSave.back());
      progressRatios.push_back(grownProgress.back() / freshProgress.back());
    }
    if (rc == 0) {
      std::error_code ec;
      // Read while both services are still open, after all samples, so the sizes describe the
      // files as the last saves left them.
      const auto size = [&](const std::string& dir) {
        return static_cast<double>(std::filesystem::file_size(dir + "/workspace.json", ec)) / 1024;
      };
      std::printf("workspace.json: fresh %.1f KiB, after %d data comparisons of %d rows x %d columns %.1f KiB\n",
                  size(root + "/fresh"), kComparisons, bench::kSyncRows, bench::kSyncColumns, size(root + "/grown"));
      const auto line = [](const char* what, const std::vector<double>& f, const std::vector<double>& g) {
        const bench::Spread a = bench::SpreadOf(f), b = bench::SpreadOf(g);
        std::printf("  %-26s p99 fresh: min %.2f ms, median %.2f ms; grown: min %.2f ms, median %.2f ms\n", what, a.min,
                    a.median, b.min, b.median);
      };
      line("saving a connection (HTTP)", freshSave, grownSave);
      line("task progress change", freshProgress, grownProgress);
      // Both summaries are made before either result is tested, so a first one that returns false
      // doesn't keep the second from being printed. Exit code 3 marks that case, while 1 means
      // that the set-up or a task failed.
      const bool saveMet = bench::Summary("saving a connection, p99 grown / fresh", saveRatios, 2.0, true);
      const bool progressMet = bench::Summary("task progress change, p99 grown / fresh", progressRatios, 2.0, true);
      if (!saveMet || !progressMet) rc = 3;
    }
  }
  cleanup();
  std::filesystem::remove_all(root);
  return rc;
}
