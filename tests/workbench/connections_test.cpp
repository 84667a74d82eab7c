// The connection endpoints on a real service, against the PostgreSQL and MariaDB test servers.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "database/adapter.h"
#include "harness.h"
#include "support/test_servers.h"
#include "workbench/connections.h"

namespace zarn::workbench::testing {
namespace {

using zarn::testing::ServerAddress;

// Expected when a password was sent and the server refused it. With no password to offer, the
// service answers with kFillPassword instead, so the two texts tell the user different things to
// correct.
constexpr const char* kAuthFailed = "数据库登录失败。请核对用户名和密码后重试。";
constexpr const char* kFillPassword = "数据库登录失败。请为此连接填写数据库密码，并核对用户名。";
constexpr const char* kNotFound = "找不到此连接接口。";
constexpr const char* kMissing = "连接已删除或不可用。";

// A body that does not parse is recorded as a non-fatal failure and a default Value is returned,
// so the calling test keeps running.
json::Value JSON(const Response& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? std::move(*v) : json::Value();
}

// The "<absent>" marker covers both a missing key and a value that is not a string. Comparing with
// "" therefore fails when the field was left out, instead of passing by accident.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string("<absent>");
}

// The expected body comes from the service's own formatter plus the closing newline, so the tests
// pin codes and messages but not the JSON layout of a problem.
std::string ProblemText(std::string_view code, std::string_view message) {
  return ServiceImpl::problemText(code, message, false) + "\n";
}

// The body is compared byte for byte, so an extra field or a missing newline also fails. The
// argument what names the table row in the failure output, since many callers loop over cases.
void ExpectProblem(const Response& r, int status, std::string_view code, std::string_view message,
                   const std::string& what = {}) {
  EXPECT_EQ(r.status, status) << what << " " << r.body;
  EXPECT_EQ(r.body, ProblemText(code, message)) << what;
}

// A connection object as the front-end sends it.
std::string ConnectionJSON(const ServerAddress& s, const std::string& engine, const std::string& id = "",
                           const std::string& extra = "") {
  // Values are pasted in without escaping, so callers must pass text that is already valid inside
  // a JSON string. The password is left out because it travels beside the connection object, and
  // extra must start with its own comma as it follows the last field.
  std::string out = "{";
  if (!id.empty()) out += "\"id\":\"" + id + "\",";
  out += "\"name\":\"test\",\"engine\":\"" + engine + "\",\"host\":\"" + s.host + "\",\"port\":" +
         std::to_string(s.port) + ",\"username\":\"" + s.user + "\",\"databases\":[\"" + s.database +
         "\"],\"version\":\"\",\"mode\":\"\"" + extra + "}";
  return out;
}

// The connection is inserted raw and must already be valid JSON, while password and database are
// escaped by the writer.
std::string RequestJSON(const std::string& connection, const std::string& password, const std::string& database = "") {
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("connection");
  j.Raw(connection);
  j.Key("password");
  j.String(password);
  j.Key("database");
  j.String(database);
  j.EndObject();
  return out;
}

// The status check is non-fatal, so after a refused save the result is "<absent>" and the requests
// built from it fail in turn.
std::string SaveID(Service& svc, const std::string& body) {
  Response r = svc.Post("/api/v1/connections", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return Str(JSON(r), "id");
}

// Nothing here needs a database server: the requests are refused by validation or routing, and the
// one save that succeeds only stores the connection.
TEST(Connections, RefusalsWithoutADatabase) {
  Service svc;
  ServerAddress s{"127.0.0.1", 5432, "u", "", "db"};
  struct Case {
    const char* name;
    std::string connection;
  };
  // Each row spoils one field of an otherwise acceptable connection. Ports 0 and 65536 sit just
  // outside the range 1–65535. The C++ literal " \\t" puts the JSON escape \t in the body, so the
  // user name arrives as a space and a tab. The last two rows show that engine names come from a
  // fixed set and are case-sensitive.
  const std::vector<Case> invalid = {
      {"port 0", ConnectionJSON({"127.0.0.1", 0, "u", "", "db"}, "KingbaseES")},
      {"port 65536", ConnectionJSON({"127.0.0.1", 65536, "u", "", "db"}, "KingbaseES")},
      {"blank user", ConnectionJSON({"127.0.0.1", 5432, " \\t", "", "db"}, "KingbaseES")},
      {"at sign", ConnectionJSON({"user@127.0.0.1", 5432, "u", "", "db"}, "openGauss")},
      {"slash", ConnectionJSON({"127.0.0.1/x", 5432, "u", "", "db"}, "openGauss")},
      {"parenthesis", ConnectionJSON({"tcp(127.0.0.1)", 5432, "u", "", "db"}, "OceanBase")},
      {"blank host", ConnectionJSON({"  ", 5432, "u", "", "db"}, "OceanBase")},
      {"engine", ConnectionJSON(s, "PostgreSQL")},
      {"engine case", ConnectionJSON(s, "opengauss")},
  };
  // Both endpoints refuse the same connections with the same code, but each has its own message.
  for (const auto& c : invalid) {
    ExpectProblem(svc.Post("/api/v1/connection-tests", RequestJSON(c.connection, "pw")), 400, "INVALID_CONNECTION",
                  "请检查主机、用户名及 1–65535 的端口。", c.name);
    ExpectProblem(svc.Post("/api/v1/connections", RequestJSON(c.connection, "pw")), 400, "INVALID_CONNECTION",
                  "连接配置不完整或端口无效。", c.name);
  }
  // The extra name follows the "test" that ConnectionJSON already wrote, so this case relies on
  // the later of two equal keys winning.
  ExpectProblem(svc.Post("/api/v1/connections", RequestJSON(ConnectionJSON(s, "KingbaseES", "", ",\"name\":\" \""), "")),
                400, "INVALID_CONNECTION", "连接配置不完整或端口无效。", "blank name");
  // The separate fields are valid here. Only the sslmode value is bad, and that gets its own code,
  // INVALID_DSN.
  ExpectProblem(svc.Post("/api/v1/connections",
                         RequestJSON(ConnectionJSON(s, "KingbaseES", "", ",\"connectionString\":\"sslmode=bogus\""), "")),
                400, "INVALID_DSN", "连接字符串含有无效或不安全的参数。");
  // Broken JSON and well-formed JSON with a wrong type, here a string as port, share one answer.
  // It differs from INVALID_CONNECTION, which is for values that could be read but are not
  // acceptable.
  ExpectProblem(svc.Post("/api/v1/connection-tests", "{"), 400, "INVALID_REQUEST", "请求格式无效。");
  ExpectProblem(svc.Post("/api/v1/connections", "{\"connection\":{\"port\":\"x\"}}"), 400, "INVALID_REQUEST",
                "请求格式无效。");

  // A real id is needed for the routes below, because an unknown one is answered before the rest
  // of the path matters.
  std::string id = SaveID(svc, RequestJSON(ConnectionJSON(s, "KingbaseES"), ""));
  struct Route {
    const char* method;
    std::string path;
    const char* code;
    const char* message;
  };
  // The connection is looked up before the method and the rest of the path are judged. "PATCH
  // connections/nope/a/b/c" therefore reports a missing connection, while a wrong method or
  // sub-path under the saved id reports NOT_FOUND. Both are 404, so only code and message tell
  // them apart.
  const std::vector<Route> routes = {
      {"GET", "connection-tests", "NOT_FOUND", kNotFound},
      {"POST", "connection-tests/x", "NOT_FOUND", kNotFound},
      {"GET", "connections", "NOT_FOUND", kNotFound},
      {"PUT", "connections", "NOT_FOUND", kNotFound},
      {"GET", "connections/0123456789abcdef0123456789abcdef/catalog", "CONNECTION_MISSING", kMissing},
      {"DELETE", "connections/nope", "CONNECTION_MISSING", kMissing},
      {"PATCH", "connections/nope/a/b/c", "CONNECTION_MISSING", kMissing},
      {"GET", "connections/" + id, "NOT_FOUND", kNotFound},
      {"DELETE", "connections/" + id + "/catalog", "NOT_FOUND", kNotFound},
      {"POST", "connections/" + id + "/catalog", "NOT_FOUND", kNotFound},
      {"GET", "connections/" + id + "/columns", "NOT_FOUND", kNotFound},
      {"GET", "connections/" + id + "/catalog/x", "NOT_FOUND", kNotFound},
  };
  for (const auto& r : routes) {
    ExpectProblem(svc.Request(r.method, "/api/v1/" + r.path), 404, r.code, r.message,
                  std::string(r.method) + " " + r.path);
  }
}

TEST(Connections, SaveStoresWithoutPasswordAndRemove) {
  Service svc;
  // The .example domain is reserved and has no real hosts, so the save can succeed only if it does
  // not contact the database.
  ServerAddress s{"db.example", 54321, "app", "", "appdb"};
  const std::string secret = "s3cret-never-stored";
  // The secret is sent twice, as the password field and inside the connection string, and both
  // copies must be kept out of the answer and the file. The request's database "  sales  " is
  // trimmed and wins over the "old" default inside the connection.
  Response r = svc.Post("/api/v1/connections",
                        RequestJSON(ConnectionJSON(s, "KingbaseES", "",
                                                   ",\"defaultDatabase\":\"old\",\"connectionString\":"
                                                   "\"host=x password=" + secret + " sslmode=require\""),
                                    secret, "  sales  "));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value saved = JSON(r);
  std::string id = Str(saved, "id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Str(saved, "defaultDatabase"), "sales");
  // The string is rebuilt from the separate fields: host=x gives way to db.example, the password
  // is dropped, and sslmode=require survives as an option that has no field of its own.
  EXPECT_EQ(Str(saved, "connectionString"),
            "host='db.example' port=54321 user='app' dbname='appdb' sslmode=require");
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  std::string file = ReadFile(svc.dir + "/workspace.json");
  EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_NE(file.find("\"defaultDatabase\":\"sales\""), std::string::npos);
  // The store returns connection, password and a found flag. The password is still available in
  // memory although the file does not contain it.
  EXPECT_EQ(std::get<1>(svc.store().connection(kLocalOwner, id)), secret);

  // Saving again: an empty database clears the default, null databases become [], and the
  // same endpoint keeps the password.
  r = svc.Post("/api/v1/connections",
               "{\"connection\":{\"id\":\"" + id +
                   "\",\"name\":\"renamed\",\"engine\":\"KingbaseES\",\"host\":\"DB.example\",\"port\":54321,"
                   "\"username\":\"app\",\"databases\":null,\"version\":\"\",\"mode\":\"\"},\"password\":\"\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The connection string saved before is gone because this request did not send one: a save
  // replaces the whole record instead of merging into it. Empty optional fields are left out of
  // the answer.
  EXPECT_EQ(r.body,
            "{\"id\":\"" + id +
                "\",\"name\":\"renamed\",\"engine\":\"KingbaseES\",\"host\":\"DB.example\",\"port\":54321,"
                "\"username\":\"app\",\"databases\":[],\"version\":\"\",\"mode\":\"\"}\n");
  EXPECT_EQ(std::get<1>(svc.store().connection(kLocalOwner, id)), secret);

  // A failed save leaves memory, disk and the password as they were.
  std::string path = svc.dir + "/workspace.json";
  // Kept so that the file can be put back once the failing saves are done.
  std::string before = ReadFile(path);
  // A non-empty directory in place of the file makes writing fail, since it can be neither opened
  // for writing nor replaced by renaming a file over it. Unlike permission bits, this also holds
  // when the tests run as root.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  WriteFile(path + "/keep", "x");
  // The three requests cover an update, an insert and a delete. Each has to undo its change in
  // memory when the write fails.
  ExpectProblem(svc.Post("/api/v1/connections", RequestJSON(ConnectionJSON(s, "openGauss", id), "other")), 500,
                "STORE_FAILED", "保存连接失败。");
  ExpectProblem(svc.Post("/api/v1/connections", RequestJSON(ConnectionJSON(s, "openGauss"), "other")), 500,
                "STORE_FAILED", "保存连接失败。");
  ExpectProblem(svc.Request("DELETE", "/api/v1/connections/" + id), 500, "STORE_FAILED", "保存工作区失败。");
  {
    auto [c, pw, found] = svc.store().connection(kLocalOwner, id);
    EXPECT_TRUE(found);
    EXPECT_EQ(c.Engine, "KingbaseES");
    EXPECT_EQ(c.Name, "renamed");
    EXPECT_EQ(pw, secret);
    // workspaceLocked is called with mu held, and the inner block releases the lock before the
    // next request. A size of 1 shows that the failed insert left no second connection and the
    // failed delete removed nothing.
    std::lock_guard lock(svc.store().mu);
    EXPECT_EQ(svc.store().workspaceLocked(kLocalOwner).Connections.size(), 1u);
  }
  // The inner file has to go first because rmdir removes only empty directories. With the old
  // contents back, the saves below can succeed again.
  ASSERT_EQ(::unlink((path + "/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  WriteFile(path, before);

  // A changed user name forgets the password; a new one given with it is remembered.
  ASSERT_EQ(svc.Post("/api/v1/connections", RequestJSON(ConnectionJSON({"db.example", 54321, "other", "", "appdb"},
                                                                        "KingbaseES", id),
                                                         ""))
                .status,
            200);
  EXPECT_EQ(std::get<1>(svc.store().connection(kLocalOwner, id)), "");
  ASSERT_EQ(svc.Post("/api/v1/connections", RequestJSON(ConnectionJSON(s, "KingbaseES", id), "fresh")).status, 200);
  EXPECT_EQ(std::get<1>(svc.store().connection(kLocalOwner, id)), "fresh");

  r = svc.Request("DELETE", "/api/v1/connections/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"saved\":true}\n");
  EXPECT_FALSE(std::get<2>(svc.store().connection(kLocalOwner, id)));
  {
    std::lock_guard lock(svc.store().mu);
    // An empty map shows that the delete dropped the password too, and that the failed insert
    // earlier left no credentials behind under another id.
    EXPECT_TRUE(svc.store().credentials.empty());
  }
  EXPECT_EQ(ReadFile(path).find(id), std::string::npos);
  // A repeated delete is reported as a missing connection and not as a second success.
  ExpectProblem(svc.Request("DELETE", "/api/v1/connections/" + id), 404, "CONNECTION_MISSING", kMissing);
}

// One engine of each protocol: the test answer, remembered passwords and the login messages.
TEST(Connections, TestAgainstServers) {
  struct Server {
    std::optional<ServerAddress> address;
    std::string engine;
    std::string schema;
    std::string mode;
  };
  const std::vector<Server> servers = {
      {zarn::testing::PostgresServer(), "KingbaseES", "public", ""},
      {zarn::testing::MariaDBServer(), "OceanBase", "", ""},
  };
  for (const auto& server : servers) {
    // The dereference on the next line relies on this check for a server that is not configured.
    ZARN_NEED_SERVER(server.address);
    const ServerAddress& s = *server.address;
    SCOPED_TRACE(server.engine);
    // Each engine gets a fresh service, so no remembered password can carry over from the previous
    // round.
    Service svc;
    Response r = svc.Post("/api/v1/connection-tests", RequestJSON(ConnectionJSON(s, server.engine), s.password));
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = JSON(r);
    EXPECT_FALSE(Str(v, "version").empty());
    EXPECT_EQ(Str(v, "database"), s.database);
    if (server.engine == "KingbaseES") {
      EXPECT_EQ(Str(v, "schema"), "public");
    }
    ASSERT_TRUE(v.Find("mode") && v.Find("mode")->is_string());
    const json::Value* dbs = v.Find("databases");
    ASSERT_TRUE(dbs && dbs->is_array());
    bool listed = false;
    for (const auto& d : dbs->as_array()) listed = listed || d.as_string() == s.database;
    EXPECT_TRUE(listed) << r.body;
    EXPECT_EQ(r.body.find(s.password), std::string::npos);

    // No id is sent in these requests, so the service has only what the request holds. A wrong
    // password and an empty one both fail the login but give different messages. In the third
    // request the login is correct and the separate database field takes precedence over the valid
    // one listed in the connection.
    const std::string wrong = "wrong-password-xyz";
    r = svc.Post("/api/v1/connection-tests", RequestJSON(ConnectionJSON(s, server.engine), wrong));
    ExpectProblem(r, 502, "DB_AUTH_FAILED", kAuthFailed);
    r = svc.Post("/api/v1/connection-tests", RequestJSON(ConnectionJSON(s, server.engine), ""));
    ExpectProblem(r, 502, "DB_AUTH_FAILED", kFillPassword);
    r = svc.Post("/api/v1/connection-tests", RequestJSON(ConnectionJSON(s, server.engine), s.password, "zarn_missing_db"));
    ExpectProblem(r, 502, "CONNECTION_FAILED", "所选数据库不存在。请核对数据库名称。");

    // A saved password serves a test of the same endpoint, the host in other letter case included.
    std::string id = SaveID(svc, RequestJSON(ConnectionJSON(s, server.engine), s.password));
    // A numeric address has no letter case, so the saved record is first moved to "localhost".
    // That changes the endpoint, which is why the password is sent again. The test server must
    // therefore also be reachable under that name.
    ServerAddress upper = s;
    upper.host = "LOCALHOST";
    ServerAddress lower = s;
    lower.host = "localhost";
    ASSERT_EQ(svc.Post("/api/v1/connections", RequestJSON(ConnectionJSON(lower, server.engine, id), s.password)).status,
              200);
    // The empty password makes the service fall back on the remembered one, which it finds by id
    // and offers because LOCALHOST and localhost count as the same host.
    r = svc.Post("/api/v1/connection-tests", RequestJSON(ConnectionJSON(upper, server.engine, id), ""));
    EXPECT_EQ(r.status, 200) << r.body;
    // Another mode is another endpoint: the password is not offered to it.
    r = svc.Post("/api/v1/connection-tests",
                 RequestJSON(ConnectionJSON(lower, server.engine, id).replace(
                                 ConnectionJSON(lower, server.engine, id).find("\"mode\":\"\""), 9, "\"mode\":\"m\""),
                             ""));
    ExpectProblem(r, 502, "DB_AUTH_FAILED", kFillPassword);
    // Without an id nothing is remembered.
    r = svc.Post("/api/v1/connection-tests", RequestJSON(ConnectionJSON(lower, server.engine), ""));
    // Every endpoint field matches the saved record here, so only the absent id keeps the password
    // from being used.
    ExpectProblem(r, 502, "DB_AUTH_FAILED", kFillPassword);

    std::string file = ReadFile(svc.dir + "/workspace.json");
    EXPECT_EQ(file.find(s.password), std::string::npos);

    // After a restart the saved connection has no password.
    std::string dir = svc.dir;
    // The first service is stopped before another opens the same directory. The answer below is
    // 502 and not 404, which shows that the connection itself was read back from disk and only the
    // password was lost.
    svc.Stop();
    Service again({}, dir);
    r = again.Get("/api/v1/connections/" + id + "/catalog");
    ExpectProblem(r, 502, "DB_AUTH_FAILED", kFillPassword);
  }
}

TEST(Connections, BrowsePostgres) {
  auto s = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(s);
  // The first DROP clears what an aborted run left behind, as a failed ASSERT skips the cleanup at
  // the end. The aaa_ prefix makes the schema sort ahead of the others. With 205 rows the table is
  // a little longer than the largest page requested below that is granted, 200.
  Exec(*s, "KingbaseES",
       {"DROP SCHEMA IF EXISTS aaa_conn_browse CASCADE",
        "CREATE SCHEMA aaa_conn_browse",
        "CREATE TABLE aaa_conn_browse.pages (id integer PRIMARY KEY, label text)",
        "CREATE VIEW aaa_conn_browse.b_view AS SELECT id FROM aaa_conn_browse.pages",
        "COMMENT ON TABLE aaa_conn_browse.pages IS 'paged'",
        "INSERT INTO aaa_conn_browse.pages SELECT g, 'row ' || g FROM generate_series(1, 205) g"});
  Service svc;
  // The connection is saved without a database and so has no default, which is why the plain
  // catalog request lists databases.
  std::string id = SaveID(svc, RequestJSON(ConnectionJSON(*s, "KingbaseES"), s->password));

  // Without a database: the databases, sorted, without schemas.
  Response r = svc.Get("/api/v1/connections/" + id + "/catalog");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = JSON(r);
  ASSERT_TRUE(v.is_array());
  std::vector<std::string> names;
  for (const auto& d : v.as_array()) {
    names.push_back(Str(d, "name"));
    ASSERT_TRUE(d.Find("schemas") && d.Find("schemas")->is_array());
    EXPECT_TRUE(d.Find("schemas")->as_array().empty());
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), s->database), names.end());

  // With a database: the current schema first, the others sorted, only the selected one with tables.
  auto schemas = [&](const std::string& query) {
    // The query is appended as it is and must begin with "&" when it is not empty.
    Response a = svc.Get("/api/v1/connections/" + id + "/catalog?database=" + s->database + query);
    EXPECT_EQ(a.status, 200) << a.body;
    json::Value list = JSON(a);
    EXPECT_EQ(list.as_array().size(), 1u);
    EXPECT_EQ(Str(list.as_array()[0], "name"), s->database);
    std::vector<std::pair<std::string, std::string>> out;  // schema, its table names joined
    for (const auto& sc : list.as_array()[0].Find("schemas")->as_array()) {
      std::string tables;
      // Tables are flattened to "name:kind;", so one string comparison checks names, kinds and
      // order.
      for (const auto& t : sc.Find("tables")->as_array()) tables += Str(t, "name") + ":" + Str(t, "kind") + ";";
      out.emplace_back(Str(sc, "name"), tables);
    }
    return out;
  };
  auto current = schemas("");
  // Guards the fixed indexes 0 and 1 below.
  ASSERT_GE(current.size(), 2u);
  EXPECT_EQ(current[0].first, "public");
  EXPECT_EQ(current[1].first, "aaa_conn_browse");
  // The current schema stands first whatever its name, so sorting is checked from the second entry
  // on. The contents of public are not checked, since other tables may live there.
  EXPECT_TRUE(std::is_sorted(current.begin() + 1, current.end()));
  for (size_t i = 1; i < current.size(); ++i) EXPECT_EQ(current[i].second, "") << current[i].first;
  // Selecting a schema does not move it to the front. It only changes which schema has its tables
  // filled in, so public is now empty.
  auto chosen = schemas("&schema=aaa_conn_browse");
  ASSERT_GE(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].second, "");
  EXPECT_EQ(chosen[1].second, "b_view:view;pages:table;");
  // An unknown schema is not an error: the answer is still 200, with no tables in any schema.
  for (const auto& [name, tables] : schemas("&schema=no_such_schema")) EXPECT_EQ(tables, "") << name;

  // One table's structure.
  r = svc.Get("/api/v1/connections/" + id + "/table?schema=aaa_conn_browse&table=pages");
  ASSERT_EQ(r.status, 200) << r.body;
  v = JSON(r);
  EXPECT_EQ(Str(v, "name"), "pages");
  EXPECT_EQ(Str(v, "comment"), "paged");
  EXPECT_EQ(v.Find("columns")->as_array().size(), 2u);
  EXPECT_EQ(Str(v.Find("columns")->as_array()[0], "name"), "id");

  // Pages of rows.
  struct Page {
    std::string query;
    size_t rows;
    bool more;
    int64_t offset;
    std::string first;  // id of the first row
  };
  // A limit of 0, 500 or "abc" falls back to 50, so a value that is too large is not cut down to
  // the maximum. Offset 200 with limit 5 returns rows 201 to 205 and nothing follows; offset 199
  // returns 200 to 204, leaving one row, so more is true. A negative or unreadable offset becomes
  // 0, and one past the end is echoed back with no rows.
  const std::vector<Page> pages = {
      {"", 50, true, 0, "1"},
      {"&limit=500", 50, true, 0, "1"},
      {"&limit=0", 50, true, 0, "1"},
      {"&limit=abc", 50, true, 0, "1"},
      {"&limit=200", 200, true, 0, "1"},
      {"&limit=5&offset=200", 5, false, 200, "201"},
      {"&limit=5&offset=199", 5, true, 199, "200"},
      {"&limit=3&offset=-3", 3, true, 0, "1"},
      {"&offset=x&limit=2", 2, true, 0, "1"},
      {"&offset=1000", 0, false, 1000, ""},
  };
  for (const auto& p : pages) {
    r = svc.Get("/api/v1/connections/" + id + "/table-rows?schema=aaa_conn_browse&table=pages" + p.query);
    ASSERT_EQ(r.status, 200) << p.query << r.body;
    v = JSON(r);
    const auto& rows = v.Find("rows")->as_array();
    EXPECT_EQ(rows.size(), p.rows) << p.query;
    EXPECT_EQ(v.Find("more")->as_bool(), p.more) << p.query;
    EXPECT_EQ(v.Find("offset")->number_text(), std::to_string(p.offset)) << p.query;
    // The page past the end has no first id, and the second condition keeps rows[0] from being
    // read after a wrong row count.
    if (!p.first.empty() && !rows.empty()) {
      EXPECT_EQ(rows[0].Find("id")->number_text(), p.first) << p.query;
    }
  }
  // The raw text is checked because clients must receive an empty array here and not null.
  EXPECT_NE(svc.Get("/api/v1/connections/" + id + "/table-rows?schema=aaa_conn_browse&table=pages&offset=1000")
                .body.find("\"rows\":[]"),
            std::string::npos);

  // A parameter that is missing and one that is present but empty are refused alike.
  for (const char* q : {"table?table=pages", "table?schema=aaa_conn_browse", "table-rows?schema=&table=pages"}) {
    ExpectProblem(svc.Get("/api/v1/connections/" + id + "/" + q), 400, "INVALID_SCOPE", "请指定 Schema 和表名。", q);
  }
  r = svc.Get("/api/v1/connections/" + id + "/table?schema=aaa_conn_browse&table=missing");
  // Only the status and code are pinned for a missing table. A missing database, checked next,
  // fails earlier and is reported as CONNECTION_FAILED.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(Str(JSON(r), "code"), "CATALOG_FAILED");
  ExpectProblem(svc.Get("/api/v1/connections/" + id + "/catalog?database=zarn_missing_db"), 502, "CONNECTION_FAILED",
                "所选数据库不存在。请核对数据库名称。");
  Exec(*s, "KingbaseES", {"DROP SCHEMA aaa_conn_browse CASCADE"});
}

TEST(Connections, BrowseMariaDB) {
  auto s = zarn::testing::MariaDBServer();
  ZARN_NEED_SERVER(s);
  // The rows go in out of key order, while the pages below are expected in order of id.
  Exec(*s, "OceanBase",
       {"DROP TABLE IF EXISTS conn_browse_rows",
        "CREATE TABLE conn_browse_rows (id INT PRIMARY KEY, label VARCHAR(20)) COMMENT 'paged'",
        "INSERT INTO conn_browse_rows VALUES (3, 'c'), (1, 'a'), (2, 'b')"});
  Service svc;
  // Here the database is saved as the default, so the catalog request below needs no database
  // parameter to return tables.
  std::string id = SaveID(svc, RequestJSON(ConnectionJSON(*s, "OceanBase"), s->password, s->database));

  Response r = svc.Get("/api/v1/connections/" + id + "/catalog");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = JSON(r);
  // For this engine a database holds exactly one schema, which carries the database's own name.
  ASSERT_EQ(v.as_array().size(), 1u);
  const auto& sch = v.as_array()[0].Find("schemas")->as_array();
  ASSERT_EQ(sch.size(), 1u);
  EXPECT_EQ(Str(sch[0], "name"), s->database);
  bool found = false;
  for (const auto& t : sch[0].Find("tables")->as_array()) {
    if (Str(t, "name") == "conn_browse_rows") {
      found = true;
      EXPECT_EQ(Str(t, "comment"), "paged");
    }
  }
  EXPECT_TRUE(found) << r.body;

  r = svc.Get("/api/v1/connections/" + id + "/table-rows?schema=" + s->database + "&table=conn_browse_rows&limit=3");
  ASSERT_EQ(r.status, 200) << r.body;
  // The limit equals the number of rows, the boundary case in which a full page must still report
  // more as false. Integers are expected as JSON numbers, not strings.
  EXPECT_EQ(r.body, "{\"rows\":[{\"id\":1,\"label\":\"a\"},{\"id\":2,\"label\":\"b\"},{\"id\":3,\"label\":\"c\"}],"
                    "\"more\":false,\"offset\":0}\n");
  r = svc.Get("/api/v1/connections/" + id + "/table-rows?schema=" + s->database +
              "&table=conn_browse_rows&limit=2&offset=1");
  EXPECT_EQ(r.body, "{\"rows\":[{\"id\":2,\"label\":\"b\"},{\"id\":3,\"label\":\"c\"}],\"more\":false,\"offset\":1}\n");
  r = svc.Get("/api/v1/connections/" + id + "/table?schema=" + s->database + "&table=conn_browse_rows");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(JSON(r), "name"), "conn_browse_rows");
  Exec(*s, "OceanBase", {"DROP TABLE conn_browse_rows"});
}

// A peer that accepts connections and never says anything; it notes when each one is closed.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, and getsockname reads it back after the
    // bind. Parallel test runs therefore do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The accepted sockets belong to this thread alone. The test sees only the two atomic
    // counters, so no lock is needed. Entry 0 is the listening socket and the clients follow it.
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      while (!stop.stop_requested()) {
        // poll does not wake for a stop request, so the 50 ms timeout bounds how long the
        // destructor waits. Timeouts and errors both go back to the stop check.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[512];
          // Data is read and thrown away, as unread bytes would keep the socket readable and hide
          // the end of the stream behind them. Zero means the client closed and a negative result
          // means an error such as a reset; both count as closed.
          if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
            ::close(fds[i].fd);
            // poll ignores entries with a negative descriptor, so the slot can stay in the vector.
            fds[i].fd = -1;
            closed++;
          }
        }
        if (fds[0].revents & POLLIN) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            fds.push_back({c, POLLIN, 0});
            accepted++;
          }
        }
      }
      // Connections still open at shutdown are closed without raising the counter, which stands
      // for closes made by the client.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd >= 0) ::close(fds[i].fd);
      }
    });
  }
  // The thread polls and accepts on fd_, so it must have ended before the descriptor is closed.
  // Leaving the join to the member's own destructor would be too late, as that runs after this
  // body.
  ~SilentPeer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  // Set before the thread starts and not written afterwards, so a plain int is enough.
  int port = 0;
  std::atomic<int> accepted = 0;
  std::atomic<int> closed = 0;

 private:
  int fd_ = -1;
  std::jthread thread_;
};

// A server that never answers: a client that leaves ends the work at once, otherwise the
// time limit ends it with the time-out message.
TEST(Connections, SilentServerAndDepartedClient) {
  // Declared before the service and so destroyed after it, which keeps the peer listening while
  // the service shuts down.
  SilentPeer peer;
  Service svc;
  std::string body = RequestJSON(ConnectionJSON({"127.0.0.1", peer.port, "u", "", "db"}, "KingbaseES"), "pw");
  // A raw socket is used because the test must hang up in the middle of a request, whereas
  // svc.Post waits for the answer.
  int fd = Connect(svc.address);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /api/v1/connection-tests HTTP/1.1\r\nHost: " + svc.host + "\r\nCookie: " +
                              svc.Cookie() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body));
  // The client may leave only once the service has reached the peer. Closing earlier could end the
  // request before any database work had begun, and the test would show nothing.
  ASSERT_TRUE(Eventually([&] { return peer.accepted >= 1; }));
  ::close(fd);
  auto left = std::chrono::steady_clock::now();
  // The peer sees the close only when the service drops its database connection. The wait allows
  // five seconds so that a slow close is still measured, but three or more count as a failure.
  ASSERT_TRUE(Eventually([&] { return peer.closed >= 1; }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3));

  auto start = std::chrono::steady_clock::now();
  // The same request again, this time with a client that stays, so the time limit has to end it.
  // The bound of 13 seconds below is only an upper one.
  Response r = svc.Post("/api/v1/connection-tests", body);
  auto took = std::chrono::steady_clock::now() - start;
  ExpectProblem(r, 502, "CONNECTION_FAILED", "等待数据库响应超时。请检查网络连接和数据库负载。");
  EXPECT_LE(took, std::chrono::seconds(13));
}

TEST(Connections, SameCredentialsEndpoint) {
  domain::Connection base = Direct({"db.example", 5432, "app", "", "x"}, "KingbaseES");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(domain::Connection&);
    bool same;
  };
  // Host, port, user, engine and mode make up the endpoint, and only the host ignores letter case.
  // Name, database list and connection string may change without losing the remembered password.
  const std::vector<Case> cases = {
      {"host letter case", [](domain::Connection& c) { c.Host = "DB.Example"; }, true},
      {"name, databases and string", [](domain::Connection& c) {
         c.Name = "other";
         c.Databases = {"a", "b"};
         c.ConnectionString = "sslmode=require";
       }, true},
      {"port", [](domain::Connection& c) { c.Port = 5433; }, false},
      {"user letter case", [](domain::Connection& c) { c.Username = "App"; }, false},
      {"engine", [](domain::Connection& c) { c.Engine = "openGauss"; }, false},
      {"mode", [](domain::Connection& c) { c.Mode = "A"; }, false},
      {"other host", [](domain::Connection& c) { c.Host = "db2.example"; }, false},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so the differences do not add up from row to row.
    domain::Connection other = base;
    c.change(other);
    EXPECT_EQ(sameCredentialsEndpoint(base, other), c.same) << c.name;
  }
}

TEST(ClassifyDatabaseFailure, Rules) {
  struct Case {
    const char* name;
    Error err;
    const char* code;
    const char* message;
  };
  const char* generic = "数据库操作失败。请检查连接、所选范围和数据库权限。";
  const char* denied = "数据库权限不足。请确认当前用户可以访问所选范围。";
  // "X" is the fallback code handed in by the caller. It comes back for every failure except a
  // refused login, which becomes DB_AUTH_FAILED: state 28P01 gives that code, 42501 keeps "X" and
  // changes only the message. Server texts such as "denied" do not appear in any expected message.
  const std::vector<Case> cases = {
      {"cancelled", Error::Cancelled(), "X", "数据库请求已停止。"},
      {"deadline", Error::DeadlineExceeded(), "X", "等待数据库响应超时。请检查网络连接和数据库负载。"},
      {"network", Error::IO("服务器关闭了连接"), "X", "数据库连接失败或已中断。请检查连接和任务结果。"},
      {"pg 3D000", Error::SQL("3D000", "no db"), "X", "所选数据库不存在。请核对数据库名称。"},
      {"pg 3F000", Error::SQL("3F000", "no schema"), "X", "所选 Schema 不存在。请重新选择后重试。"},
      {"pg 28P01", Error::SQL("28P01", "auth"), "DB_AUTH_FAILED", kAuthFailed},
      {"pg 42501", Error::SQL("42501", "denied"), "X", denied},
      {"pg other", Error::SQL("23505", "dup"), "X", generic},
      {"mysql 1044", Error::MySQL(1044, "42000", "denied"), "X", denied},
      {"mysql 1142", Error::MySQL(1142, "42000", "denied"), "X", denied},
      {"mysql 1143", Error::MySQL(1143, "42000", "denied"), "X", denied},
      {"mysql 1227", Error::MySQL(1227, "42000", "denied"), "X", denied},
      {"mysql 1045", Error::MySQL(1045, "28000", "auth"), "DB_AUTH_FAILED", kAuthFailed},
      {"mysql 1049", Error::MySQL(1049, "42000", "no db"), "X", "所选数据库不存在。请核对数据库名称。"},
      // The MySQL state is not used, even one that reads like a PostgreSQL one.
      {"mysql other", Error::MySQL(1146, "42501", "no table"), "X", generic},
      {"own check", Error("端口必须是 1 至 65535 的整数。", ErrorKind::Invalid), "X", generic},
  };
  for (const auto& c : cases) {
    // Each error is tried bare and wrapped, because callers add context on the way up and that
    // must not change how the failure is classified.
    for (const Error& e : {c.err, c.err.Wrap("连接数据库失败: ")}) {
      DatabaseFailure f = classifyDatabaseFailure(e, "X");
      EXPECT_EQ(f.code, c.code) << c.name;
      EXPECT_EQ(f.message, c.message) << c.name;
    }
  }
  // MySQL's login error 1045 is translated to 28P01, PostgreSQL's state for a wrong password, and
  // its own state 28000 is ignored. Callers can thus test for one value with either protocol. An
  // error that came from no server has no state at all.
  EXPECT_EQ(dbFailureSQLState(Error::MySQL(1045, "28000", "x")), "28P01");
  EXPECT_EQ(dbFailureSQLState(Error::SQL("3F000", "x").Wrap("a: ")), "3F000");
  EXPECT_EQ(dbFailureSQLState(Error("x")), std::nullopt);
}

}  // namespace
}  // namespace zarn::workbench::testing
