/*
 * Answers the workbench's HTTP requests: a JSON API under /api/v1/ and the embedded front-end
 * everywhere else. Server is a thin shell that forwards to ServiceImpl, whose open builds the
 * store, the index page and the session secret before it makes the HTTP server around serveHTTP.
 * An API request passes the origin gate, then the session cookie check, which only the health
 * probe skips, and is then routed by its first path segment; a page request needs a loopback host
 * and peer. Task signals live in jobs_ under mu_, and the destructor cancels them before it joins
 * the task threads.
 */
#include "workbench/service.h"

#include <arpa/inet.h>

#include <boost/url.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/files.h"
#include "update/portable.h"
#include "workbench/service_impl.h"
#include "workbench/updates.h"

namespace zarn::workbench {

namespace {

constexpr size_t kBodyLimit = 2 * 1024 * 1024;
// open inserts this just before the closing head tag, so scripts in the page's body find the flag
// already set.
constexpr std::string_view kBackendScript = "<script>window.__ZARN_BACKEND__=true</script>";

// Chosen by the last extension of the file name, in any letter case: "assets/app.JS" is looked up
// as ".js". The result points at static text, so it stays valid after the call.
std::string_view ContentTypeFor(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},  {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension and falls
  // back to the binary type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = text::ToLowerASCII(name.substr(dot));
    for (const auto& e : kTypes) {
      if (e.ext == ext) return e.type;
    }
  }
  return "application/octet-stream";
}

// Splits "host:port" the way URL authorities are written; false when it does not split.
bool SplitHostPort(std::string_view hp, std::string_view& host) {
  // The bracketed IPv6 form: for "[::1]:80" the closing bracket is at 4, so the host is the three
  // characters from 1, "::1". Without a port, as in "[::1]", the split fails and hostOnly strips
  // the brackets itself.
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    host = hp.substr(1, end - 1);
    return hp.find_first_of("[]", end + 1) == std::string_view::npos;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  // An earlier colon means a bare IPv6 address such as "::1", whose last group must not be taken
  // for a port.
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;
  if (hp.find_first_of("[]") != std::string_view::npos) return false;
  host = hp.substr(0, colon);
  return true;
}

// Looks through every Cookie header and every pair in it, so a second cookie of the same name
// cannot hide a matching one.
bool HasSessionCookie(const net::Request& r, std::string_view secret) {
  bool found = false;
  for (const auto& header : r.HeaderValues("Cookie")) {
    for (const auto& part : text::Split(header, ';')) {
      std::string_view p = part;
      while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
      while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
      // Only the first equals sign separates name and value, so the value may contain more of
      // them.
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || p.substr(0, eq) != kSessionCookie) continue;
      std::string_view value = p.substr(eq + 1);
      // One pair of surrounding quotes is dropped, so "ab" in quotes is compared as ab.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Every candidate is compared, so the time taken does not tell which one matched.
      if (crypto::ConstantTimeEqual(value, secret)) found = true;
    }
  }
  return found;
}

}  // namespace

// The owner, which keys the stored data, is left out of what the client sees.
std::string identityJSON(const Identity& id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("username");
  w.String(id.Username);
  w.Key("role");
  w.String(id.Role);
  w.EndObject();
  return out;
}

// Accepts text with or without a port. What SplitHostPort refuses is taken as a host alone, less
// any outer brackets: "localhost" stays as it is and "[::1]" becomes "::1".
std::string hostOnly(std::string_view hostport) {
  std::string_view host;
  if (SplitHostPort(hostport, host)) return std::string(host);
  std::string_view s = hostport;
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

bool loopback(std::string_view hostport) {
  std::string host = hostOnly(hostport);
  if (text::EqualFoldASCII(host, "localhost")) return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return buf[12] == 127;
    return std::memcmp(buf, kLoop, 16) == 0;
  }
  return false;
}

// A request without an Origin header, as tools send, skips the origin comparison but still has to
// pass the remaining checks.
bool ServiceImpl::allowedOrigin(const net::Request& r) {
  std::string origin = r.Header("Origin");
  if (!origin.empty()) {
    auto u = boost::urls::parse_uri(origin);
    if (!u) return false;
    std::string scheme = text::ToLowerASCII(u->scheme());
    if (scheme != "http" && scheme != "https") return false;
    // Host and port must both match as text: a page from localhost:5001 may not call
    // localhost:5000, and localhost does not match 127.0.0.1.
    if (!text::EqualFoldASCII(u->encoded_host_and_port(), r.Host())) return false;
  }
  if (r.Header("Sec-Fetch-Site") == "cross-site") return false;
  // Both ends count: the Host check stops a foreign name that resolves to loopback, the peer check
  // stops connections from other machines.
  return loopback(r.Host()) && loopback(r.RemoteAddr());
}

// Nothing in the request is consulted: whoever gets past the session check acts as the one local
// administrator, under the owner kLocalOwner.
Identity ServiceImpl::requestIdentity(const net::Request&) { return Identity{"", "admin", std::string(kLocalOwner)}; }

void ServiceImpl::respond(net::ResponseWriter& w, int status, std::string_view json) {
  respondParts(w, status, {json});
}

// The headers must be set before WriteHeader. Once the status is out a failed write can no longer
// become an error answer, so the write results are dropped.
void ServiceImpl::respondParts(net::ResponseWriter& w, int status, std::initializer_list<std::string_view> parts) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(status);
  // In slices, so that a large answer is never copied whole on its way out.
  constexpr size_t kSlice = 1 << 20;
  for (std::string_view part : parts) {
    // A part of 2.5 MiB goes out in three writes, and an empty part in none.
    for (size_t at = 0; at < part.size(); at += kSlice) (void)w.Write(part.substr(at, kSlice));
  }
  (void)w.Write("\n");
}

std::string ServiceImpl::problemText(std::string_view code, std::string_view message, bool retryable) {
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("code");
  j.String(code);
  j.Key("message");
  j.String(message);
  j.Key("retryable");
  j.Bool(retryable);
  j.EndObject();
  return out;
}

void ServiceImpl::problem(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                          bool retryable) {
  respond(w, status, problemText(code, message, retryable));
}

// An unreadable or oversized body and malformed JSON get the same 400. An empty result means that
// the answer has already been written, so the caller must return without responding again.
std::optional<json::Value> ServiceImpl::decodeValue(net::Request& r, net::ResponseWriter& w) {
  auto body = r.ReadBody(kBodyLimit);
  if (body) {
    auto v = json::Parse(*body);
    if (v) return std::move(*v);
  }
  problem(w, 400, "INVALID_REQUEST", "请求格式无效。");
  return std::nullopt;
}

void ServiceImpl::serveHTTP(net::Request& r, net::ResponseWriter& w) {
  w.SetHeader("X-Content-Type-Options", "nosniff");
  const std::string& path = r.Path();
  if (text::StartsWith(path, "/api/v1/")) {
    w.SetHeader("Cache-Control", "no-store");
    // Runs before everything else in the API, so even the health probe is refused to a foreign
    // origin.
    if (!allowedOrigin(r)) {
      problem(w, 403, "FORBIDDEN_ORIGIN", "此请求的访问来源未获授权。");
      return;
    }
    // The prefix is 8 characters long, so "/api/v1/tasks/7" leaves "tasks/7".
    std::string rest = path.substr(8);
    // Answered ahead of the cookie check, so that a caller without the secret can see whether the
    // service is up.
    if (rest == "health" && r.Method() == "GET") {
      std::string out;
      json::Writer j(out);
      j.BeginObject();
      j.Key("status");
      j.String("ready");
      j.Key("version");
      j.String(options_.Version);
      j.EndObject();
      respond(w, 200, out);
      return;
    }
    // Any local process could otherwise act as the administrator.
    if (!HasSessionCookie(r, sessionSecret_)) {
      problem(w, 401, "SESSION_REQUIRED", "缺少有效的会话凭据，请从 Zarn 窗口打开。");
      return;
    }
    Identity id = requestIdentity(r);
    // Methods other than POST and DELETE fall through, match no family below and end in the common
    // 404.
    if (rest == "session") {
      if (r.Method() == "POST") {
        respond(w, 200, "{\"authenticated\":true,\"identity\":" + identityJSON(id) + "}");
        return;
      }
      if (r.Method() == "DELETE") {
        // This server speaks plain HTTP: only a loopback proxy that ended TLS makes it secure.
        bool secure = loopback(r.RemoteAddr()) && text::EqualFoldASCII(r.Header("X-Forwarded-Proto"), "https");
        // An empty value with Max-Age=0 makes the browser drop its copy of the cookie. The secret
        // itself is unchanged, so other holders of it keep their access.
        std::string cookie = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
        if (secure) cookie += "; Secure";
        w.AddHeader("Set-Cookie", cookie);
        respond(w, 200, "{\"authenticated\":false}");
        return;
      }
    }
    std::vector<std::string> segments = text::Split(rest, '/');
    // Keeps front() and begin() + 1 below valid should the split give nothing.
    if (segments.empty()) segments.emplace_back();
    std::string family = segments.front();
    std::vector<std::string> after(segments.begin() + 1, segments.end());
    const std::string& m = r.Method();
    // Branches that match return at once; a known family with the wrong method or depth drops out
    // of the chain to the shared 404.
    if (family == "workspace") {
      if (m == "GET" && after.empty()) return workspace(w, id.owner);
    } else if (family == "task-events") {
      if (m == "GET" && after.empty()) return events(r, w, id.owner);
    } else if (family == "tasks") {
      return tasks(r, w, id, after);
    } else if (family == "connection-tests" || family == "connections") {
      return connections(r, w, id, family, after);
    } else if (family == "rules") {
      // These two fixed paths must be tried before serveRules, which knows neither and would
      // answer 404.
      if (m == "POST" && after.size() == 1 && after[0] == "trial") return serveRuleTrial(r, w, id.owner);
      if (m == "POST" && after.size() == 1 && after[0] == "learning-baseline") return serveRuleLearningBaseline(r, w);
      return serveRules(r, w, id.owner, after);
    } else if (family == "uploads") {
      if (m == "POST" && after.empty()) return upload(r, w, id);
    } else if (family == "artifacts") {
      if (m == "GET" && after.size() == 1) return artifact(r, w, id, after[0]);
    } else if (family == "updates") {
      return serveUpdates(r, w, id, after);
    }
    problem(w, 404, "NOT_FOUND", "找不到此接口。");
    return;
  }
  // A page of another site that rebinds its name to loopback must not read the page or
  // its assets either.
  if (!loopback(r.Host()) || !loopback(r.RemoteAddr())) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    (void)w.Write("403 Forbidden\n");
    return;
  }
  if (path == "/" || path == "/index.html") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(index_);
    return;
  }
  // Only names of the embedded table are served; a path never reaches the disk.
  auto it = assets_.find(std::string_view(path).substr(1));
  if (it == assets_.end()) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    return;
  }
  const Asset& a = *it->second;
  // A type given in the table wins; the guess from the name is only for entries without one.
  w.SetHeader("Content-Type", a.content_type.empty() ? ContentTypeFor(a.name) : a.content_type);
  w.WriteHeader(200);
  (void)w.Write(a.bytes);
}

// The order matters: the HTTP server closes first, then the tasks are told to stop, then their
// threads are joined. http_ is still null when open failed part way, hence the test.
ServiceImpl::~ServiceImpl() {
  if (http_) http_->Close();
  {
    // Released before the join, because a task thread that calls removeJob on its way out needs
    // this lock and would otherwise never finish.
    std::lock_guard lock(mu_);
    for (auto& [id, signal] : jobs_) signal.Cancel();
  }
  taskThreads_.Join();
  http_.reset();
}

// Any failure returns early and destroys the half-built object. The HTTP server is made last, so
// its handler never sees a service without its store, page or secret.
Result<std::unique_ptr<ServiceImpl>> ServiceImpl::open(Options options) {
  std::unique_ptr<ServiceImpl> impl(new ServiceImpl());
  ZARN_ASSIGN(impl->store_, Repository::open(options.DataDir));
  removeExpiredStaging(options.DataDir);
  const Asset* page = nullptr;
  for (const Asset& a : options.Assets) {
    // Keeps a view of the name and a pointer to the entry, not copies, so the table's entries must
    // stay where they are when options moves into options_ below.
    impl->assets_.emplace(a.name, &a);
    if (a.name == "index.html") page = &a;
  }
  if (!page) return Fail(Error("open index.html: 文件不存在", ErrorKind::NotFound));
  std::string html(page->bytes);
  size_t head = html.find("</head>");
  // A page without a closing head tag is served as it is, without the flag.
  if (head != std::string::npos) html.insert(head, kBackendScript);
  impl->index_ = std::move(html);

  // A fresh secret for each open: 32 random bytes become 64 hexadecimal digits, which need no
  // quoting in a cookie.
  auto secret = crypto::RandomBytes(32);
  if (!secret) return Fail(secret.error().Wrap("生成会话凭据失败: "));
  impl->sessionSecret_ = text::HexEncode(*secret);
  // Failing to write the file fails the start, since the user's own tools read the secret from
  // there.
  ZARN_TRY(platform::WriteFileAtomicallyAt(impl->store_->folder.Get(), options.DataDir, std::string(kSessionFile),
                                          {impl->sessionSecret_}));

  impl->builtInRuleSets = options.BuiltInRules;
  // From here on options is moved from, so the code below has to read options_ instead.
  impl->options_ = std::move(options);
  impl->startUpdate = [](const update::Available& release, const std::string& path,
                         const std::vector<std::string>& args) {
    return update::StartPortableUpdate(release, path, args);
  };
  // The handler holds a plain pointer, which is sound because the service owns the server and
  // closes it first in its destructor.
  ServiceImpl* raw = impl.get();
  impl->http_ = std::make_unique<net::Server>(
      [raw](net::Request& r, net::ResponseWriter& w) { raw->serveHTTP(r, w); }, raw->options_.HTTP);
  return impl;
}

// A second signal under the same task id replaces the first, which cancelJob can then no longer
// reach.
void ServiceImpl::addJob(const std::string& taskID, Context signal) {
  std::lock_guard lock(mu_);
  jobs_.insert_or_assign(taskID, std::move(signal));
}

// An unknown or already finished id is ignored. The entry stays after the cancel until removeJob
// takes it out.
void ServiceImpl::cancelJob(const std::string& taskID) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(taskID); it != jobs_.end()) it->second.Cancel();
}

void ServiceImpl::removeJob(const std::string& taskID) {
  std::lock_guard lock(mu_);
  jobs_.erase(taskID);
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<Server>> Server::New(Options options) {
  std::unique_ptr<Server> server(new Server());
  ZARN_ASSIGN(server->impl_, ServiceImpl::open(std::move(options)));
  return server;
}

// Defined here, where ServiceImpl is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
Server::~Server() = default;

void Server::ServeHTTP(net::Request& request, net::ResponseWriter& response) { impl_->serveHTTP(request, response); }

std::shared_ptr<Signal> Server::Closed() const { return impl_->closed(); }

const std::string& Server::SessionSecret() const { return impl_->sessionSecret(); }

Result<std::string> Server::Listen(std::string_view address) { return impl_->http().Listen(address); }

Status Server::Serve() { return impl_->http().Serve(); }

// The event streams end first, or the graceful stop would wait for them up to the deadline.
// Running tasks are not cancelled here; the destructor of ServiceImpl does that.
Status Server::Shutdown(Context::TimePoint deadline) {
  impl_->endStreams();
  return impl_->http().Shutdown(deadline);
}

const Options& Server::options() const { return impl_->options(); }

Repository& Server::store() { return impl_->store(); }

}  // namespace zarn::workbench
