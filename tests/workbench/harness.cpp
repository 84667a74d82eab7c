/*
 * Runs a real server inside the test process on a loopback port and talks to it with hand-written
 * requests or the curl program. The constructor binds before it starts the serving thread, so the
 * address is known once it returns; stopping shuts the server down and then joins that thread. The
 * other helpers arrange or inspect state around it: blocked saves, SQL run through the database
 * adapter, a stored task read under the store lock.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/text.h"
#include "database/adapter.h"

namespace zarn::workbench::testing {

namespace {

// The host test searches refused answers for the lowercase "zarn", which only app.js holds among
// these bodies.
const Asset kAssets[] = {
    {"index.html", Service::kIndex, ""},
    {"assets/app.js", "console.log(\"zarn\")", ""},
    {"assets/style.css", "body{margin:0}", ""},
    {"favicon.svg", "<svg/>", "image/svg+xml"},
};

}  // namespace

Service::Service(std::function<void(Options&)> tweak, std::string data_dir) {
  if (data_dir.empty()) {
    own_.emplace();
    dir = own_->path + "/data";
  } else {
    dir = data_dir;
  }
  Options o;
  o.DataDir = dir;
  o.Assets = AssetTable(kAssets);
  o.Version = "1.0.5";
  // Runs after the defaults, so a test can override them; `dir` does not follow a changed DataDir.
  if (tweak) tweak(o);
  auto s = Server::New(o);
  if (!s) throw std::runtime_error("New: " + s.error().message());
  server = std::move(*s);
  auto bound = server->Listen("127.0.0.1:0");
  if (!bound) throw std::runtime_error("Listen: " + bound.error().message());
  address = *bound;
  host = address;
  // The thread holds `this`, so the object must outlive it; Stop joins it before the members go.
  serving_ = std::thread([this] { (void)server->Serve(); });
}

Service::~Service() { Stop(); }

void Service::Stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (serving_.joinable()) serving_.join();
}

Response Service::Request(const std::string& method, const std::string& target, const std::string& body,
                          const std::vector<std::string>& headers, bool cookie) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (cookie) req += "Cookie: " + Cookie() + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST with an empty body still states its length, as "Content-Length: 0".
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return RawExchange(address, req);
}

Response Service::Curl(const std::vector<std::string>& args, const std::string& path, bool cookie) {
  std::string cmd = "curl -s -i --max-time 20";
  if (cookie) cmd += " --cookie '" + Cookie() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 'http://" + address + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // curl prints an interim "100 Continue" answer before the real one.
  while (out.rfind("HTTP/1.1 100", 0) == 0) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) break;
    out = out.substr(end + 4);
  }
  Response r = ParseResponse(out);
  return r;
}

BrokenSaves::BrokenSaves(const std::string& dir) : path(dir + "/workspace.json") {
  kept = ReadFile(path);
  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0700);
  // A folder with a file in it cannot be cleared by a plain unlink or rmdir, nor replaced by
  // renaming a file over it.
  WriteFile(path + "/x", "x");
}

void BrokenSaves::Mend() {
  std::filesystem::remove_all(path);
  WriteFile(path, kept);
}

// `extra` is raw JSON members without a leading comma, and nothing is escaped: kind k, id r and
// extra "a":1 give {"requestId":"r","kind":"k","a":1}.
std::string TaskBodyJSON(const std::string& kind, const std::string& request_id, const std::string& extra) {
  std::string out = "{\"requestId\":\"" + request_id + "\",\"kind\":\"" + kind + "\"";
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

domain::Connection Direct(const zarn::testing::ServerAddress& s, const std::string& engine) {
  domain::Connection c;
  c.ID = "direct";
  c.Name = "direct";
  c.Engine = engine;
  c.Host = s.host;
  c.Port = s.port;
  c.Username = s.user;
  c.Databases = {s.database};
  return c;
}

void Exec(const zarn::testing::ServerAddress& s, const std::string& engine, const std::vector<std::string>& statements) {
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
  auto a = database::Open(ctx, s.password, "", Direct(s, engine));
  // A failed assertion returns from Exec alone: later statements are skipped, but the calling test
  // runs on.
  ASSERT_TRUE(a) << a.error().message();
  for (const auto& sql : statements) {
    auto r = a->ExecContext(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  (void)a->Close();
}

StoredTask TaskOf(Service& s, const std::string& id) {
  std::lock_guard lock(s.store().mu);
  auto it = s.store().state.Tasks.find(id);
  // The copy is made while the lock is held; an unknown id gives a default StoredTask.
  return it == s.store().state.Tasks.end() ? StoredTask{} : it->second;
}

}  // namespace zarn::workbench::testing
