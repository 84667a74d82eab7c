// The front door: origin gate, session, routing, bodies, index page and assets.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "harness.h"

namespace zarn::workbench::testing {
namespace {

// Builds the exact body of an error reply, including the newline at its end. Nothing is escaped,
// so code and message must not contain quotes or backslashes.
std::string Problem(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"retryable\":false}\n";
}

// Used for refusals as well as for successes, since API errors must be just as uncacheable and
// carry the same JSON type.
void ExpectAPIHeaders(const Response& r) {
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
}

TEST(FrontDoor, OriginGate) {
  Service s;
  std::string port = s.address.substr(s.address.rfind(':') + 1);
  struct Case {
    std::string host;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, {}, 200},
      {"localhost:" + port, {}, 200},
      {"LocalHost:" + port, {}, 200},
      {"127.0.0.1", {}, 200},
      {"127.9.8.7:" + port, {}, 200},
      {"[::1]:" + port, {}, 200},
      {"[::ffff:127.0.0.1]:" + port, {}, 200},
      {"192.0.2.10:" + port, {}, 403},
      {"example.com", {}, 403},
      {"localhost.example.com:" + port, {}, 403},
      {"", {}, 403},
      {"127.0.0.1:" + port, {"Origin: http://127.0.0.1:" + port}, 200},
      {"127.0.0.1:" + port, {"Origin: https://127.0.0.1:" + port}, 200},
      {"localhost:" + port, {"Origin: http://LOCALHOST:" + port}, 200},
      {"127.0.0.1:" + port, {"Origin: http://localhost:" + port}, 403},
      {"127.0.0.1:" + port, {"Origin: http://127.0.0.1:1"}, 403},
      {"127.0.0.1:" + port, {"Origin: http://127.0.0.1"}, 403},
      {"127.0.0.1:" + port, {"Origin: http://evil.example"}, 403},
      {"127.0.0.1:" + port, {"Origin: null"}, 403},
      {"127.0.0.1:" + port, {"Origin: ftp://127.0.0.1:" + port}, 403},
      {"127.0.0.1:" + port, {"Sec-Fetch-Site: same-origin"}, 200},
      {"127.0.0.1:" + port, {"Sec-Fetch-Site: none"}, 200},
      {"127.0.0.1:" + port, {"Sec-Fetch-Site: cross-site"}, 403},
      {"127.0.0.1:" + port, {"Origin: http://127.0.0.1:" + port, "Sec-Fetch-Site: cross-site"}, 403},
  };
  for (const auto& c : cases) {
    // The request is written out by hand so that Host can take any value, even an empty one.
    std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n";
    for (const auto& h : c.headers) req += h + "\r\n";
    Response r = RawExchange(s.address, req + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.host << " " << (c.headers.empty() ? "" : c.headers[0]);
    ExpectAPIHeaders(r);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"status\":\"ready\",\"version\":\"1.0.5\"}\n");
    } else {
      // The reply is the same whichever check failed, so it does not reveal which header caused
      // the refusal.
      EXPECT_EQ(r.body, Problem("FORBIDDEN_ORIGIN", "此请求的访问来源未获授权。"));
    }
  }
}

TEST(FrontDoor, LoopbackAndHostOnly) {
  struct Case {
    std::string text;
    std::string host;
    bool loop;
  } cases[] = {
      {"127.0.0.1:4282", "127.0.0.1", true},   {"[::1]:4282", "::1", true},
      {"::1", "::1", true},                     {"[::1]", "::1", true},
      {"localhost", "localhost", true},         {"127.255.0.1:1", "127.255.0.1", true},
      {"128.0.0.1:1", "128.0.0.1", false},      {"0.0.0.0:1", "0.0.0.0", false},
      {"[::]:1", "::", false},                  {"[::ffff:127.0.0.2]:1", "::ffff:127.0.0.2", true},
      {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", false}, {"127.000.0.1:1", "127.000.0.1", false},
      {"localhost.:1", "localhost.", false},    {"", "", false},
      {"[[::1]]", "::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostOnly(c.text), c.host) << c.text;
    EXPECT_EQ(loopback(c.text), c.loop) << c.text;
  }
}

// A peer that is not loopback is refused even with a loopback Host header.
TEST(FrontDoor, RefusesAPeerThatIsNotLoopback) {
  std::string other;
  ifaddrs* list = nullptr;
  ::getifaddrs(&list);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test has to come before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[64];
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    other = buf;
    break;
  }
  ::freeifaddrs(list);
  if (other.empty()) GTEST_SKIP() << "no address besides loopback";
  TempDir tmp;
  Options o;
  o.DataDir = tmp.path;
  static const Asset assets[] = {{"index.html", "<head></head>", ""}};
  o.Assets = assets;
  auto server = Server::New(o);
  ASSERT_TRUE(server);
  // Listening on all interfaces makes the server reachable from outside loopback, which leaves the
  // peer check as the thing that refuses. Port 0 lets the system pick a free one, and the returned
  // address tells which.
  auto bound = (*server)->Listen("0.0.0.0:0");
  ASSERT_TRUE(bound);
  std::string port = bound->substr(bound->rfind(':') + 1);
  // Serve occupies its thread until the server is shut down, so it needs one of its own. Shutdown
  // has to come before the join, which would otherwise wait forever.
  std::thread t([&] { (void)(*server)->Serve(); });
  std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
  // Connecting to the machine's own outer address normally gives the client side that address too,
  // so the server sees a peer that is not loopback. The second request differs only in the address
  // used and must pass.
  EXPECT_EQ(RawExchange(other + ":" + port, req).status, 403);
  EXPECT_EQ(RawExchange("127.0.0.1:" + port, req).status, 200);
  (void)(*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  t.join();
}

// Follows the secret from the file to the cookie: the file holds exactly what the server reports,
// only its owner can read or write it, and a new start replaces it.
TEST(FrontDoor, SessionSecretGuardsTheAPI) {
  Service s;
  const std::string secret = s.server->SessionSecret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(ReadFile(s.dir + "/session.secret"), secret);
  struct stat st{};
  ::stat((s.dir + "/session.secret").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string required = Problem("SESSION_REQUIRED", "缺少有效的会话凭据，请从 Zarn 窗口打开。");
  // Health, the index page and the assets are open; the other API paths need the cookie. An
  // unknown API path gives 401 and not 404, so the session is checked before the routing. The
  // cookie name is case-sensitive, a value one character short or long fails, and a wrong cookie
  // of the same name does not hide a right one behind it.
  struct Case {
    std::string method, path;
    std::vector<std::string> cookies;
    int status;
  } cases[] = {
      {"GET", "/api/v1/health", {}, 200},
      {"GET", "/api/v1/workspace", {}, 401},
      {"GET", "/api/v1/tasks", {}, 401},
      {"GET", "/api/v1/task-events", {}, 401},
      {"POST", "/api/v1/session", {}, 401},
      {"GET", "/api/v1/nothing", {}, 401},
      {"GET", "/api/v1/workspace", {"zarn_session=" + secret.substr(1)}, 401},
      {"GET", "/api/v1/workspace", {"zarn_session=" + secret + "0"}, 401},
      {"GET", "/api/v1/workspace", {"Zarn_Session=" + secret}, 401},
      {"GET", "/api/v1/workspace", {"zarn_session=" + secret}, 200},
      {"GET", "/api/v1/workspace", {"a=b; zarn_session=wrong; zarn_session=" + secret + "; c=d"}, 200},
      {"GET", "/api/v1/workspace", {"a=b", "zarn_session=" + secret}, 200},
      {"GET", "/", {}, 200},
      {"GET", "/assets/app.js", {}, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // Each entry becomes a header line of its own, which covers both several cookies in one line
    // and cookies spread over two lines.
    for (const auto& k : c.cookies) headers.push_back("Cookie: " + k);
    // The last argument keeps the harness from adding its own session cookie, so only the cookies
    // of the case are sent.
    Response r = s.Request(c.method, c.path, "", headers, false);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << (c.cookies.empty() ? "" : c.cookies[0]);
    if (c.status == 401) {
      EXPECT_EQ(r.body, required);
    }
  }

  // curl's cookie jar form works the same.
  EXPECT_EQ(s.Curl({}, "/api/v1/workspace").status, 200);
  EXPECT_EQ(s.Curl({}, "/api/v1/workspace", false).status, 401);

  // Every launch makes a new one.
  std::string dir = s.dir;
  // The first server is stopped and destroyed before a second one opens the same folder, so two of
  // them never work on it together.
  s.Stop();
  s.server.reset();
  Service again({}, dir);
  EXPECT_NE(again.server->SessionSecret(), secret);
  EXPECT_EQ(ReadFile(dir + "/session.secret"), again.server->SessionSecret());
}

TEST(FrontDoor, RouteTable) {
  Service s;
  s.impl().registerTaskBody("compare_data", [](const Context&, const Job&, const TaskRequest&) { return TaskOutcome{}; });
  // A task that exists is needed to tell the two messages apart: an unknown id is answered with
  // the task message, a known id with a wrong action or method with the action message.
  Response created = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "route-table-1"));
  ASSERT_EQ(created.status, 202);
  auto v = json::Parse(created.body);
  std::string id = v->Find("id")->as_string();
  std::string unknown(32, 'f');

  const std::string none = "找不到此接口。", task = "找不到任务。", action = "找不到此任务接口。";
  // Paths match exactly, so a slash at the end already gives 404. A wrong method on a known path
  // is also 404, not 405. The message shows which group of routes handled the path: general,
  // rules, connections, tasks or actions of one task.
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // a problem message, or the exact body for 200
  } cases[] = {
      {"GET", "/api/v1/health", 200, "{\"status\":\"ready\",\"version\":\"1.0.5\"}\n"},
      {"POST", "/api/v1/session", 200, "{\"authenticated\":true,\"identity\":{\"username\":\"\",\"role\":\"admin\"}}\n"},
      {"DELETE", "/api/v1/session", 200, "{\"authenticated\":false}\n"},
      {"GET", "/api/v1/session", 404, none},
      {"POST", "/api/v1/health", 404, none},
      {"GET", "/api/v1/health/", 404, none},
      {"GET", "/api/v1/", 404, none},
      {"GET", "/api/v1/workspace/", 404, none},
      {"POST", "/api/v1/workspace", 404, none},
      {"GET", "/api/v1/unknown", 404, none},
      {"GET", "/api/v1/task-events/x", 404, none},
      {"POST", "/api/v1/task-events", 404, none},
      {"GET", "/api/v1/uploads", 404, none},
      {"GET", "/api/v1/rules/trial", 404, "找不到此规则接口。"},
      {"GET", "/api/v1/connections", 404, "找不到此连接接口。"},
      {"GET", "/api/v1/connection-tests", 404, "找不到此连接接口。"},
      {"PUT", "/api/v1/tasks", 404, task},
      {"GET", "/api/v1/tasks/", 404, task},
      {"GET", "/api/v1/tasks/not-an-id", 404, task},
      {"GET", "/api/v1/tasks/" + unknown, 404, task},
      {"POST", "/api/v1/tasks/" + unknown + "/stop", 404, task},
      {"GET", "/api/v1/tasks/" + id + "/result/x", 404, task},
      {"GET", "/api/v1/tasks/" + id + "/stop", 404, action},
      {"POST", "/api/v1/tasks/" + id, 404, action},
      {"DELETE", "/api/v1/tasks/" + id, 404, action},
      {"GET", "/api/v1/tasks/" + id + "/other", 404, action},
  };
  for (const auto& c : cases) {
    Response r = s.Request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    ExpectAPIHeaders(r);
    if (c.status == 404) {
      EXPECT_EQ(r.body, Problem("NOT_FOUND", c.body)) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Logging out sends an empty cookie with Max-Age=0, which makes the browser drop the one it
  // holds.
  Response del = s.Request("DELETE", "/api/v1/session");
  EXPECT_EQ(del.header("set-cookie"), "zarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Behind a proxy that ends TLS the server itself sees plain HTTP. The forwarded header, compared
  // without regard to case, then decides whether the cookie is marked Secure.
  Response secure = s.Request("DELETE", "/api/v1/session", "", {"X-Forwarded-Proto: HTTPS"});
  EXPECT_EQ(secure.header("set-cookie"), "zarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
}

TEST(FrontDoor, RequestBodiesAreOneJSONValueOfAtMostTwoMebibytes) {
  Service s;
  const size_t limit = 2 * 1024 * 1024;
  // Spaces after a JSON value are legal, so the body grows to the wanted size without changing its
  // meaning. The size must not be below the length of the text, because the subtraction is
  // unsigned.
  auto padded = [](std::string json, size_t size) {
    json.append(size - json.size(), ' ');
    return json;
  };
  // An unknown kind makes a good probe: its own error shows that the body was read and parsed
  // completely, and no task is started.
  std::string base = TaskBodyJSON("no_such_kind", "body-limit-1");
  std::string invalid = Problem("INVALID_REQUEST", "请求格式无效。");
  std::string unsupported = Problem("INVALID_TASK", "任务类型不受支持。");
  // The limit is inclusive: 2097152 bytes are accepted and 2097153 are not. A second value or
  // stray text after the first one is an error, but trailing spaces are not.
  struct Case {
    std::string name, body;
    std::string want;
  } cases[] = {
      {"exactly 2 MiB", padded(base, limit), unsupported},
      {"one byte over", padded(base, limit + 1), invalid},
      {"two values", base + base, invalid},
      {"trailing text", base + "x", invalid},
      {"empty", "", invalid},
      {"wrong type", "{\"kind\":5}", invalid},
      {"not an object", "[]", invalid},
      {"keys ignoring case, unknown ones ignored", "{\"KIND\":\"no_such_kind\",\"requestid\":\"x\",\"zzz\":1}",
       unsupported},
  };
  for (const auto& c : cases) {
    Response raw = s.Post("/api/v1/tasks", c.body);
    EXPECT_EQ(raw.body, c.want) << c.name;
    // curl sends large bodies after an "Expect: 100-continue" exchange.
    std::string file = s.dir + "/../body.json";
    WriteFile(file, c.body);
    // With --data-binary curl sends the file byte for byte; plain --data would strip line breaks.
    // The result must be the same as for the direct request.
    Response viaCurl = s.Curl({"-X", "POST", "--data-binary", "@" + file, "-H", "Content-Type: application/json"},
                              "/api/v1/tasks");
    EXPECT_EQ(viaCurl.body, c.want) << "curl " << c.name;
  }
}

TEST(FrontDoor, IndexPageAndAssets) {
  Service s;
  // The script is placed directly before the closing head tag, so the flag is set before anything
  // in the body runs.
  std::string want = "<!doctype html><html><head><title>Zarn</title><script>window.__ZARN_BACKEND__=true</script>"
                     "</head><body><div id=\"app\"></div></body></html>";
  // Both paths give the same page, whatever the method, and neither needs a session.
  for (const char* path : {"/", "/index.html"}) {
    for (const char* method : {"GET", "POST"}) {
      Response r = s.Request(method, path, "", {}, false);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, want);
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("cache-control"), "no-store");
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
  // Only names from the asset table are served. Folder names, paths with ".." in plain or encoded
  // form, and workspace.json, which exists in the data folder, all end in the same plain 404. So
  // does an unknown API version, which is not treated as part of the API.
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  } cases[] = {
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(\"zarn\")"},
      {"/assets/style.css", 200, "text/css; charset=utf-8", "body{margin:0}"},
      {"/favicon.svg", 200, "image/svg+xml", "<svg/>"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/../../etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/%2e%2e/workspace.json", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/workspace.json", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/v2/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Response r = s.Request("GET", c.path, "", {}, false);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    // Assets carry no Cache-Control header at all, unlike the index page, which must not be
    // stored.
    EXPECT_EQ(r.header("cache-control"), "");
  }
}

TEST(FrontDoor, IndexPageInjection) {
  // The script goes before the first lowercase closing head tag only. A page without one, or with
  // the tag in capitals, is passed on unchanged.
  struct Case {
    std::string page, want;
  } cases[] = {
      {"<html><body>no head</body></html>", "<html><body>no head</body></html>"},
      {"<head></head><head></head>",
       "<head><script>window.__ZARN_BACKEND__=true</script></head><head></head>"},
      {"</HEAD>", "</HEAD>"},
  };
  for (const auto& c : cases) {
    // The table is static and rewritten on each pass. The service of the previous pass has been
    // destroyed by then, so none is running while the page changes.
    static Asset table[1];
    table[0] = Asset{"index.html", c.page, ""};
    Service s([&](Options& o) { o.Assets = table; });
    EXPECT_EQ(s.Request("GET", "/", "", {}, false).body, c.want);
  }
  // Without any assets there is no index page to serve, and creating the server must fail instead
  // of starting without one.
  TempDir tmp;
  Options o;
  o.DataDir = tmp.path;
  auto failed = Server::New(o);
  ASSERT_FALSE(failed.has_value());
}

// Checks an empty workspace first, where the lists are empty arrays and not null, and then one
// filled directly through the store.
TEST(FrontDoor, WorkspaceOverview) {
  Service s;
  Response fresh = s.Get("/api/v1/workspace");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body,
            "{\"connections\":[],\"ruleSets\":[],\"history\":[],\"identity\":{\"username\":\"\",\"role\":\"admin\"}}\n");
  {
    // The store is changed under its mutex, and the block ends before the next request, so the
    // lock is not held while the server answers.
    std::lock_guard lock(s.store().mu);
    domain::Connection c;
    c.ID = "c1";
    // Angle brackets and Chinese text together show that only the former are escaped in the reply.
    c.Name = "<本地>";
    s.store().state.Connections["c1"] = c;
    // Credentials are kept beside the connection and not in it. The overview must list the
    // connection without letting this value through.
    s.store().credentials["local/c1"] = "pw-never-shown";
    domain::RuleSet user;
    user.ID = "u1";
    user.Name = "mine";
    s.store().state.Rules["u1"] = user;
    domain::RuleSet shadow;
    // A stored rule set whose id starts with "built-in-" is left out of the overview, so it cannot
    // pose as one of the built-in sets.
    shadow.ID = "built-in-old";
    s.store().state.Rules["built-in-old"] = shadow;
    domain::SyncRecord a, b;
    a.ID = "newer";
    b.ID = "older";
    s.store().state.History = {a, b};
  }
  // Replaces the source of built-in sets with one known entry, which makes the number and order of
  // the results predictable.
  s.impl().builtInRuleSets = [] {
    domain::RuleSet rs;
    rs.ID = "built-in-a";
    rs.BuiltIn = true;
    return std::vector<domain::RuleSet>{rs};
  };
  Response r = s.Get("/api/v1/workspace");
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v);
  const auto& conns = v->Find("connections")->as_array();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].Find("name")->as_string(), "<本地>");
  // Searches the raw text, because parsing turns the escapes back into brackets and the check
  // above would pass with or without them.
  EXPECT_NE(r.body.find("\\u003c本地\\u003e"), std::string::npos);
  EXPECT_EQ(r.body.find("pw-never-shown"), std::string::npos);
  const auto& sets = v->Find("ruleSets")->as_array();
  // Three sets were offered: one built in, one of the user's and the shadowing one. The built-in
  // set comes first and the shadowing one is missing.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].Find("id")->as_string(), "built-in-a");
  EXPECT_EQ(sets[1].Find("id")->as_string(), "u1");
  const auto& history = v->Find("history")->as_array();
  ASSERT_EQ(history.size(), 2u);
  // History keeps the order in which the store holds it; the records are not sorted by id or
  // otherwise.
  EXPECT_EQ(history[0].Find("id")->as_string(), "newer");
}

}  // namespace
}  // namespace zarn::workbench::testing
