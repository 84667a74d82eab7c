// A data sync of 100,000 rows x 20 columns from MariaDB (OceanBase label) into an
// empty PostgreSQL table (KingbaseES label) through the service, beside two peers
// loading the same MariaDB table into tables of the same shape in the same run:
//  - pgloader (data only, into the existing table);
//  - mariadb --batch piped into psql's COPY.
// Our side is whole-process: the service is started as a process of its own on a
// fresh data folder (this program, run with --serve), the two connections are saved
// over HTTP, then compare_data and apply_plan run to their end; the apply reads the
// written table back and checks it before it reports success, so the figure includes
// that verification. Timed from the spawn until the apply's success is seen over
// HTTP. Every side is pinned to the same processor; pairs interleave (road, pgloader,
// COPY, road, ...). Needs the test servers (scripts/test-env start) and their
// variables; bench/sync_road.sh installs pgloader when it is missing and runs this.
//
//   bench_sync_road [pairs, default 5]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "sync_tables.h"
#include "workbench/service.h"

using namespace zarn;

namespace {

const std::string kRoadSchema = "zarn_bench_sync_road";
const std::string kLoaderSchema = "zarn_bench_sync_pgloader";
const std::string kCopySchema = "zarn_bench_sync_copy";
const std::string kTable = "zarn_bench_sync_src";

const workbench::Asset kAssets[] = {{"index.html", "<!doctype html><html><head></head><body></body></html>", ""}};

// The service alone, as tests/service_app runs it: serves `dir` on a free loopback
// port and writes "host:port" to `addressFile` once it listens.
int Serve(const std::string& dir, const std::string& addressFile) {
  std::signal(SIGPIPE, SIG_IGN);
  workbench::Options o;
  o.DataDir = dir;
  o.Assets = workbench::AssetTable(kAssets);
  o.Version = "bench";
  auto server = workbench::Server::New(o);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  auto bound = (*server)->Listen("127.0.0.1:0");
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().message().c_str());
    return 1;
  }
  const std::string partial = addressFile + ".part";
  { std::ofstream(partial) << *bound; }
  if (std::rename(partial.c_str(), addressFile.c_str()) != 0) return 1;
  (void)(*server)->Serve();
  return 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The service process on a fresh data folder, with both connections saved.
struct Service {
  pid_t pid = -1;
  std::string address, secret, source, target;
  double compareSeconds = 0, applySeconds = 0;
  double peakMB = 0;  // the process's high-water resident size, read before it is killed
  bench::CPUTime compareCPU, applyCPU;  // the process's processor time over each task
  bench::CPUTime wholeCPU;              // over its whole life, from the rusage of its reaping

  bool Start(const std::string& self, const std::string& dir, int cpu) {
    std::filesystem::remove_all(dir);
    const std::string addressFile = dir + ".address";
    std::filesystem::remove(addressFile);
    pid = bench::Spawn({self, "--serve", dir, addressFile}, cpu, -1);
    for (int i = 0; i < 20000 && access(addressFile.c_str(), F_OK) != 0; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    address = ReadAll(addressFile);
    secret = ReadAll(dir + "/session.secret");
    source = bench::SaveConnection(address, secret, "MYSQL", "OceanBase", "source");
    target = bench::SaveConnection(address, secret, "PG", "KingbaseES", "target");
    return !address.empty() && !source.empty() && !target.empty();
  }

  // Compares and applies one kind of sync; empty when it succeeded, else why not.
  std::string Sync(const std::string& kind) {
    const std::string from = bench::ScopeBody(source, bench::Env("ZARN_TEST_MYSQL_DATABASE"),
                                              bench::Env("ZARN_TEST_MYSQL_DATABASE"));
    const std::string to = bench::ScopeBody(target, bench::Env("ZARN_TEST_PG_DATABASE"), kRoadSchema);
    const bench::CPUTime before = bench::ProcessCPUTime(pid);
    bench::Finished compared = bench::RunTask(address, secret, kind, bench::CompareExtra(from, to, kTable));
    if (compared.status != "succeeded") return kind + ": " + compared.status + " " + compared.message;
    const bench::CPUTime between = bench::ProcessCPUTime(pid);
    bench::Finished applied = bench::RunTask(address, secret, "apply_plan", bench::ApplyExtra(compared.planID, kTable));
    if (applied.status != "succeeded") return "apply_plan: " + applied.status + " " + applied.message;
    const bench::CPUTime after = bench::ProcessCPUTime(pid);
    compareCPU = {between.user - before.user, between.system - before.system};
    applyCPU = {after.user - between.user, after.system - between.system};
    compareSeconds = compared.seconds;
    applySeconds = applied.seconds;
    return {};
  }

  void Stop() {
    if (pid <= 0) return;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peakMB = std::atof(line.c_str() + 6) / 1024;
    }
    ::kill(pid, SIGKILL);
    rusage usage{};
    if (wait4(pid, nullptr, 0, &usage) == pid) wholeCPU = bench::CPUTimeOf(usage);
    pid = -1;
  }
};

// Two processes joined by a pipe, timed from the first spawn until both are reaped.
bench::ProcessRun Piped(const std::vector<std::string>& writer, const std::vector<std::string>& reader, int cpu,
                        const bench::EnvList& env) {
  bench::ProcessRun r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  const auto start = bench::Clock::now();
  const pid_t w = bench::Spawn(writer, cpu, fds[1], env);
  close(fds[1]);
  std::fflush(stdout);
  const pid_t rd = fork();
  if (rd == 0) {
    bench::PinTo(cpu);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    dup2(fds[0], STDIN_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : reader) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[0]);
  int ws = 0, rs = 0;
  waitpid(w, &ws, 0);
  waitpid(rd, &rs, 0);
  r.seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  r.ok = WIFEXITED(ws) && WEXITSTATUS(ws) == 0 && WIFEXITED(rs) && WEXITSTATUS(rs) == 0;
  return r;
}

bool RowsAre(database::Adapter& pg, const std::string& schema, long want) {
  auto r = pg.QueryRowContext(bench::DataContext(), "SELECT count(*) FROM " + schema + "." + kTable);
  const bool ok = r && r->cells.size() == 1 && r->cells[0] && std::atol(r->cells[0]->c_str()) == want;
  if (!ok) std::fprintf(stderr, "%s.%s does not hold %ld rows\n", schema.c_str(), kTable.c_str(), want);
  return ok;
}

bool Truncate(database::Adapter& pg) {
  for (const auto& s : {kRoadSchema, kLoaderSchema, kCopySchema})
    if (!bench::Exec(pg, "TRUNCATE " + s + "." + kTable)) return false;
  return bench::Exec(pg, "CHECKPOINT");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") {
    // The service as the program runs it, allocator settings included.
    platform::ConfigureAllocator();
    return Serve(argv[2], argv[3]);
  }
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string pgloader = bench::Executable("pgloader");
  const std::string mariadb = bench::Executable("mariadb");
  const std::string psql = bench::Executable("psql", {"/usr/lib/postgresql/15/bin/psql"});
  if (pgloader.empty() || mariadb.empty() || psql.empty()) {
    std::fprintf(stderr, "pgloader, mariadb and psql are needed (bench/sync_road.sh installs pgloader)\n");
    return 2;
  }
  auto my = bench::OpenTestMariaDB();
  auto pg = bench::OpenTestPostgres();
  if (!my || !pg) return 1;
  const int cpu = bench::BenchCPU();
  const std::string work =
      (std::filesystem::temp_directory_path() / ("zarn-bench-sync-road-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(work);
  std::filesystem::permissions(work, std::filesystem::perms::owner_all);

  int rc = 0;
  auto cleanup = [&] {
    (void)bench::Exec(*my, "DROP TABLE IF EXISTS " + kTable);
    for (const auto& s : {kRoadSchema, kLoaderSchema, kCopySchema})
      (void)bench::Exec(*pg, "DROP SCHEMA IF EXISTS " + s + " CASCADE");
    std::filesystem::remove_all(work);
  };
  cleanup();
  std::filesystem::create_directories(work);
  if (!bench::MakeSourceTable(*my, kTable)) rc = 1;
  for (const auto& s : {kRoadSchema, kLoaderSchema, kCopySchema})
    if (rc == 0 && !bench::Exec(*pg, "CREATE SCHEMA " + s)) rc = 1;

  // The target table as the structure sync makes it; the peers load into copies.
  if (rc == 0) {
    Service setup;
    std::string why = setup.Start(self, work + "/setup", cpu) ? setup.Sync("compare_structure") : "no service";
    setup.Stop();
    if (!why.empty()) {
      std::fprintf(stderr, "structure sync: %s\n", why.c_str());
      rc = 1;
    }
  }
  for (const auto& s : {kLoaderSchema, kCopySchema})
    if (rc == 0 && !bench::Exec(*pg, "CREATE TABLE " + s + "." + kTable + " (LIKE " + kRoadSchema + "." +
                                         kTable + " INCLUDING ALL)"))
      rc = 1;

  const std::string myDB = bench::Env("ZARN_TEST_MYSQL_DATABASE");
  const std::string loadFile = work + "/load.pgloader";
  {
    // The file holds the test servers' passwords: owner-only, removed at the end.
    const int fd = open(loadFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string text =
        "LOAD DATABASE\n  FROM mysql://" + bench::Env("ZARN_TEST_MYSQL_USER") + ":" +
        bench::Env("ZARN_TEST_MYSQL_PASSWORD") + "@" + bench::Env("ZARN_TEST_MYSQL_HOST") + ":" +
        bench::Env("ZARN_TEST_MYSQL_PORT") + "/" + myDB + "\n  INTO postgresql://" + bench::Env("ZARN_TEST_PG_USER") +
        ":" + bench::Env("ZARN_TEST_PG_PASSWORD") + "@" + bench::Env("ZARN_TEST_PG_HOST") + ":" +
        bench::Env("ZARN_TEST_PG_PORT") + "/" + bench::Env("ZARN_TEST_PG_DATABASE") +
        "\n  WITH data only, create no tables, create no indexes, reset no sequences, no foreign keys\n"
        "  INCLUDING ONLY TABLE NAMES MATCHING '" +
        kTable + "'\n  ALTER SCHEMA '" + myDB + "' RENAME TO '" + kLoaderSchema + "';\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) rc = 1;
    if (fd >= 0) close(fd);
  }
  const std::vector<std::string> loader = {pgloader, "--quiet", "--no-ssl-cert-verification",
                                           "--root-dir", work + "/pgloader", loadFile};
  std::string columns = "id";
  for (int c = 1; c < bench::kSyncColumns; ++c) columns += ", c" + std::to_string(c);
  const std::vector<std::string> dump = {mariadb,
                                         "--batch",
                                         "--skip-column-names",
                                         "--quick",
                                         "-h",
                                         bench::Env("ZARN_TEST_MYSQL_HOST"),
                                         "-P",
                                         bench::Env("ZARN_TEST_MYSQL_PORT"),
                                         "-u",
                                         bench::Env("ZARN_TEST_MYSQL_USER"),
                                         myDB,
                                         "-e",
                                         "SELECT " + columns + " FROM " + kTable};
  std::vector<std::string> copy = bench::PsqlCommand(psql);
  copy.push_back("\\copy " + kCopySchema + "." + kTable + " FROM pstdin");
  const bench::EnvList passwords = {{"MYSQL_PWD", bench::Env("ZARN_TEST_MYSQL_PASSWORD")},
                                    {"PGPASSWORD", bench::Env("ZARN_TEST_PG_PASSWORD")}};

  std::vector<double> road, compares, applies, peaks, cpuUser, cpuSystem, compareUser, compareSystem, applyUser,
      applySystem, loaded, copied, overLoader, overCopy;
  for (int pair = 0; pair < pairs && rc == 0; ++pair) {
    if (!Truncate(*pg)) {
      rc = 1;
      break;
    }
    Service ours;
    const auto start = bench::Clock::now();
    std::string why = ours.Start(self, work + "/road", cpu) ? ours.Sync("compare_data") : "no service";
    const double roadSeconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    ours.Stop();
    const bench::ProcessRun l = bench::Run(loader, cpu, false, passwords, true);
    const bench::ProcessRun c = Piped(dump, copy, cpu, passwords);
    if (!why.empty()) std::fprintf(stderr, "the road: %s\n", why.c_str());
    if (!l.ok) std::fprintf(stderr, "pgloader failed (run it with %s to see why)\n", loadFile.c_str());
    if (!c.ok) std::fprintf(stderr, "mariadb | psql COPY failed\n");
    if (!why.empty() || !l.ok || !c.ok || !RowsAre(*pg, kRoadSchema, bench::kSyncRows) ||
        !RowsAre(*pg, kLoaderSchema, bench::kSyncRows) || !RowsAre(*pg, kCopySchema, bench::kSyncRows)) {
      rc = 1;
      break;
    }
    road.push_back(roadSeconds);
    compares.push_back(ours.compareSeconds);
    applies.push_back(ours.applySeconds);
    peaks.push_back(ours.peakMB);
    cpuUser.push_back(ours.wholeCPU.user);
    cpuSystem.push_back(ours.wholeCPU.system);
    compareUser.push_back(ours.compareCPU.user);
    compareSystem.push_back(ours.compareCPU.system);
    applyUser.push_back(ours.applyCPU.user);
    applySystem.push_back(ours.applyCPU.system);
    loaded.push_back(l.seconds);
    copied.push_back(c.seconds);
    overLoader.push_back(roadSeconds / l.seconds);
    overCopy.push_back(roadSeconds / c.seconds);
  }
  if (rc == 0) {
    const bench::Spread r = bench::SpreadOf(road), l = bench::SpreadOf(loaded), c = bench::SpreadOf(copied);
    std::printf("data sync of %d rows x %d columns, MariaDB (OceanBase) to an empty PostgreSQL (KingbaseES) table\n",
                bench::kSyncRows, bench::kSyncColumns);
    std::printf("  service: start, compare_data, apply_plan with read-back: min %.0f ms, median %.0f ms\n",
                r.min * 1e3, r.median * 1e3);
    const bench::Spread cm = bench::SpreadOf(compares), ap = bench::SpreadOf(applies);
    std::printf("    of which compare_data:                               min %.0f ms, median %.0f ms\n",
                cm.min * 1e3, cm.median * 1e3);
    std::printf("    of which apply_plan with read-back:                  min %.0f ms, median %.0f ms\n",
                ap.min * 1e3, ap.median * 1e3);
    // Processor time says whether a change helped where wall time on a shared machine
    // is too noisy to.
    auto cpu = [](const char* what, const std::vector<double>& user, const std::vector<double>& system) {
      std::vector<double> total;
      for (size_t i = 0; i < user.size(); ++i) total.push_back(user[i] + system[i]);
      const bench::Spread u = bench::SpreadOf(user), s = bench::SpreadOf(system), t = bench::SpreadOf(total);
      std::printf("    %-53s min %.0f ms, median %.0f ms (user min %.0f, median %.0f; system min %.0f, median %.0f)\n",
                  what, t.min * 1e3, t.median * 1e3, u.min * 1e3, u.median * 1e3, s.min * 1e3, s.median * 1e3);
    };
    cpu("service processor time, whole process (rusage):", cpuUser, cpuSystem);
    cpu("  of which compare_data:", compareUser, compareSystem);
    cpu("  of which apply_plan with read-back:", applyUser, applySystem);
    const bench::Spread pk = bench::SpreadOf(peaks);
    std::printf("    service peak resident memory (VmHWM):                min %.0f MB, median %.0f MB\n", pk.min,
                pk.median);
    std::printf("  pgloader, data only:                                   min %.0f ms, median %.0f ms\n",
                l.min * 1e3, l.median * 1e3);
    std::printf("  mariadb --batch | psql COPY:                           min %.0f ms, median %.0f ms\n",
                c.min * 1e3, c.median * 1e3);
    if (!bench::Summary("sync road / pgloader", overLoader, 1.0, true)) rc = 3;
    bench::SummaryNoGoal("sync road / mariadb --batch | psql COPY", overCopy);
  }
  cleanup();
  return rc;
}
