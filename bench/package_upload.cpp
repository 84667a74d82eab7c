// Upload and validation of a version package of nearly 30 MiB through the service
// (POST uploads over loopback, then the "validate_package" task to its end), each run
// a whole process, against `unzip -t` of the same file in the same run: interleaved
// pairs, time and peak memory of each side, min and median of the ratios.
//
//   bench_package_upload [pairs, default 5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "domain/wire_value.h"
#include "peer.h"
#include "transfer/package/version_package.h"
#include "workbench/service.h"
#include "workbench/service_impl.h"
#include "workbench/store.h"

using namespace zarn;
using namespace zarn::workbench;

namespace {

const Asset kAssets[] = {{"index.html", "<html><head></head></html>", ""}};

// A data package of random text rows (which deflate barely shrinks) just under 30 MiB.
std::string MakePackage() {
  // The fixed seed makes the row text the same on every run, so figures from separate runs concern
  // the same content.
  std::mt19937_64 rng(20);
  // 64 symbols, so the remainder below favours none of them and each character carries six random
  // bits in its eight.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto text = [&](size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  domain::Snapshot s;
  s.ID = "0123456789abcdef0123456789abcdef";
  s.Name = "bench";
  s.PackageKind = "data";
  s.Engine = "OceanBase";
  s.SourceVersion = "5.7.25-OceanBase-v4.2.1";
  s.ConnectionName = "bench";
  s.Database = "app";
  s.Schema = "app";
  s.CreatedAt = "2026-12-21T10:00:00+08:00";
  domain::SnapshotTable t;
  t.Name = "blobs";
  t.Kind = "table";
  domain::Column id, body;
  id.Name = "id";
  id.Type = "int";
  id.PrimaryKey = true;
  body.Name = "body";
  body.Type = "longtext";
  body.Nullable = true;
  t.Columns = std::vector<domain::Column>{id, body};
  // Set but empty, which is distinct from leaving the indexes unset.
  t.Indexes.emplace();
  t.IncludeData = true;
  t.Rows.emplace();
  std::string best;
  // Adds one row of 256 KiB per turn and writes a trial package after every eighth (n = 7, 15, 23,
  // ...), since each trial writes all rows again. The last trial within kPackageMaxBytes is kept,
  // so the result lies less than eight rows, or 2 MiB of text, short of the limit. A failed write
  // also ends the loop; if the very first trial fails, the result is empty.
  for (int64_t n = 0;; ++n) {
    t.Rows->push_back({{"id", domain::WireValue::Int(n)}, {"body", domain::WireValue::Text(text(256 * 1024))}});
    t.RowCount = int64_t(t.Rows->size());
    s.Tables = std::vector<domain::SnapshotTable>{t};
    if (n % 8 != 7) continue;
    std::string out;
    if (!transfer::WritePackage(out, s) || out.size() > size_t(transfer::kPackageMaxBytes)) break;
    best = std::move(out);
  }
  return best;
}

// send may accept only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a connection closed by the other side into a false return instead of a
// SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// One POST on a new connection with the body from a file (`path`) or from `body`; the
// answer's body, empty on failure.
std::string Post(int port, const std::string& target, const std::string& cookie, const std::string& path,
                 const std::string& body = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // Connection: close matters to the reading below, which does not parse the answer's length and
  // takes the end of the connection as the end of the answer.
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                    "\r\nConnection: close\r\n";
  bool ok = true;
  if (!path.empty()) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t size = ::lseek(file, 0, SEEK_END);
    ok = SendAll(fd, req + "Content-Length: " + std::to_string(size) + "\r\n\r\n");
    // The file goes out in pieces of 1 MiB because this client shares a process with the service:
    // holding the whole package here would count towards the peak memory being measured. pread
    // takes explicit offsets, so it does not matter that lseek left the position at the end.
    std::vector<char> buf(1 << 20);
    for (off_t off = 0; ok && off < size;) {
      ssize_t n = ::pread(file, buf.data(), buf.size(), off);
      if (n <= 0) break;
      ok = SendAll(fd, std::string_view(buf.data(), size_t(n)));
      off += n;
    }
    ::close(file);
  } else {
    ok = SendAll(fd, req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string answer;
  char chunk[65536];
  for (ssize_t n; ok && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, size_t(n));
  ::close(fd);
  // The status line is not examined, so an error answer returns its body too; callers notice it by
  // the member they look for being absent.
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A plain text search for the first "key":" at any depth, not a JSON parser: it needs the colon
// without spaces around it and a string value without escaped quotes. The 4 covers the three
// quotes and the colon, so for id it skips 2 + 4 = 6 characters. Empty when the key is not found.
std::string Member(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// The measured side: a fresh service, the upload and the validation.
int RunOnce(const std::string& package, const std::string& dataDir) {
  Options o;
  o.DataDir = dataDir;
  o.Assets = AssetTable(kAssets);
  o.Version = "1.0.0";
  auto server = Server::New(o);
  if (!server) return 2;
  // Port 0 lets the system choose a free one, so the real number is read back from after the last
  // colon of the address returned.
  auto bound = (*server)->Listen("127.0.0.1:0");
  if (!bound) return 2;
  int port = std::atoi(bound->substr(bound->rfind(':') + 1).c_str());
  // Serve gets a thread of its own because this one plays the client.
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string cookie = "zarn_session=" + (*server)->SessionSecret();
  // Stays 1 unless the task is seen to succeed, so a failed upload, a refused task or a timeout
  // all count as failure.
  int rc = 1;
  std::string upload = Member(Post(port, "/api/v1/uploads?name=bench.zarn", cookie, package), "uploadId");
  if (!upload.empty()) {
    // The empty path makes Post send the JSON text as its body instead of a file.
    std::string task = Member(Post(port, "/api/v1/tasks", cookie, "",
                                   "{\"requestId\":\"bench-validate\",\"kind\":\"validate_package\",\"uploadId\":\"" +
                                       upload + "\"}"),
                              "id");
    // 600,000 waits of at least 1 ms give the task ten minutes or more. The short sleep keeps the
    // delay in noticing the end small against the time measured.
    for (int i = 0; !task.empty() && i < 600000; ++i) {
      StoredTask t;
      {
        // The task is copied under the store's lock, which is released before the sleep so that
        // polling does not hold up the service.
        std::lock_guard lock((*server)->store().mu);
        t = (*server)->store().state.Tasks[task];
      }
      if (terminal(t.Status)) {
        rc = t.Status == "succeeded" ? 0 : 1;
        if (rc) std::fprintf(stderr, "validation: %s\n", t.Message.c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  (void)(*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Must follow Shutdown: the join waits for Serve to return.
  serving.join();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // The bench starts itself again in this mode, so each measured run has its own start-up, its own
  // peak memory and no state left from the run before.
  if (argc == 4 && std::string(argv[1]) == "--once") return RunOnce(argv[2], argv[3]);
  // An argument that is zero, negative or not a number still gives one pair.
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string unzip = bench::Executable("unzip");
  if (unzip.empty()) {
    std::fprintf(stderr, "unzip not found on PATH\n");
    return 1;
  }
  namespace fs = std::filesystem;
  // The process id keeps benches running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("zarn-bench-package-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string package = (dir / "bench.zarn").string();
  {
    // The block frees the package bytes before the pairs start; both sides read the file.
    std::string bytes = MakePackage();
    FILE* f = std::fopen(package.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::printf("package: %zu bytes\n", bytes.size());
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const int cpu = bench::BenchCPU();
  std::vector<double> timeRatios, memoryRatios;
  for (int i = 0; i < pairs; ++i) {
    // A new data directory for each pair, so no run finds what an earlier one stored. It is
    // removed only after both sides have been timed.
    fs::path data = dir / ("data-" + std::to_string(i));
    bench::ProcessRun ours = bench::Run({self, "--once", package, data.string()}, cpu, false);
    // unzip -t decompresses every entry and checks its CRC without writing files; qq silences its
    // listing.
    bench::ProcessRun peer = bench::Run({unzip, "-tqq", package}, cpu, false);
    fs::remove_all(data);
    if (!ours.ok || !peer.ok) {
      std::fprintf(stderr, "pair %d failed (ours %d, unzip %d)\n", i, ours.ok, peer.ok);
      return 1;
    }
    std::printf("pair %d: upload+validate %.3f s %ld KiB | unzip -t %.3f s %ld KiB\n", i, ours.seconds,
                ours.maxRSSKiB, peer.seconds, peer.maxRSSKiB);
    // Above 1 means that our side took longer: 1.5 s against 0.5 s gives 3.
    timeRatios.push_back(ours.seconds / peer.seconds);
    memoryRatios.push_back(double(ours.maxRSSKiB) / double(peer.maxRSSKiB));
  }
  fs::remove_all(dir);
  bench::SummaryNoGoal("upload and validation time / unzip -t", timeRatios);
  bench::SummaryNoGoal("upload and validation peak memory / unzip -t", memoryRatios);
  return 0;
}
