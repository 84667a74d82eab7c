// Package export from the real MariaDB and PostgreSQL servers, and the exported
// package carried back in: uploaded, validated and compared from its saved snapshot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/json.h"
#include "database/adapter.h"
#include "support/test_servers.h"
#include "transfer/package/version_package.h"
#include "workbench/harness.h"

namespace zarn::workbench::testing {
namespace {

using zarn::testing::ServerAddress;

json::Value Parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 300);
  return v ? std::move(*v) : json::Value();
}

std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  if (!m) return "<absent>";
  return m->is_string() ? m->as_string() : json::Write(*m);
}

void Exec(const ServerAddress& s, const std::string& engine, const std::vector<std::string>& statements) {
  domain::Connection c;
  c.ID = "direct";
  c.Name = "direct";
  c.Engine = engine;
  c.Host = s.host;
  c.Port = s.port;
  c.Username = s.user;
  c.Databases = {s.database};
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto a = database::Open(ctx, s.password, "", c);
  ASSERT_TRUE(a) << a.error().message();
  for (const auto& sql : statements) {
    auto r = a->ExecContext(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  (void)a->Close();
}

std::string Unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return "i20_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

struct Ran {
  std::string status, message;
  json::Value result;
};

class Export {
 public:
  Service svc;

  std::string Save(const ServerAddress& s, const std::string& engine) {
    std::string body = "{\"connection\":{\"name\":\"" + engine + " test\",\"engine\":\"" + engine +
                       "\",\"host\":\"" + s.host + "\",\"port\":" + std::to_string(s.port) + ",\"username\":\"" +
                       s.user + "\",\"databases\":[\"" + s.database + "\"]},\"password\":" +
                       json::Write(json::Value(s.password)) + "}";
    Response r = svc.Post("/api/v1/connections", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(Parsed(r.body), "id");
  }

  Ran Run(const std::string& kind, const std::string& extra) {
    static std::atomic<int> n{0};
    Response r = svc.Post("/api/v1/tasks", TaskBodyJSON(kind, "export-request-" + std::to_string(n++), extra));
    EXPECT_EQ(r.status, 202) << r.body;
    std::string id = Str(Parsed(r.body), "id");
    EXPECT_TRUE(Eventually([&] { return terminal(TaskOf(svc, id).Status); }, std::chrono::seconds(60)));
    json::Value v = Parsed(svc.Get("/api/v1/tasks/" + id).body);
    Ran ran{Str(v, "status"), Str(v, "message"), json::Value()};
    if (const json::Value* res = v.Find("result")) ran.result = *res;
    return ran;
  }

  std::vector<std::string> Files() { return ListDir(svc.dir + "/files"); }
};

std::string Scope(const std::string& connection, const std::string& database, const std::string& schema) {
  return "{\"connectionId\":\"" + connection + "\",\"database\":\"" + database + "\",\"schema\":\"" + schema + "\"}";
}

TEST(PackageExport, ExportUploadValidateAndCompare) {
  auto my = zarn::testing::MariaDBServer();
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(my);
  ZARN_NEED_SERVER(pg);
  const std::string t = Unique("orders");
  const std::string schema = Unique("kb");
  Exec(*my, "OceanBase",
       {"DROP TABLE IF EXISTS " + t, "CREATE TABLE " + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount DECIMAL(30,0))",
        "INSERT INTO " + t + " VALUES (1,'一',12345678901234567890),(2,NULL,NULL),(3,'c',0)"});
  Exec(*pg, "KingbaseES",
       {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema,
        "CREATE TABLE " + schema + "." + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount NUMERIC(30,0))",
        "INSERT INTO " + schema + "." + t + " VALUES (1,'old',NULL)"});
  Export e;
  const std::string ob = e.Save(*my, "OceanBase");
  const std::string kb = e.Save(*pg, "KingbaseES");
  const std::string obScope = Scope(ob, my->database, my->database);
  const std::string kbScope = Scope(kb, pg->database, schema);

  Ran exported = e.Run("export_package", "\"syncKind\":\"data\",\"name\":\"季度数据\",\"description\":\"d\","
                                         "\"source\":" + obScope + ",\"tables\":[\"" + t + "\"]");
  ASSERT_EQ(exported.status, "succeeded") << exported.message;
  EXPECT_EQ(Str(exported.result, "name"), "季度数据.zarn");
  EXPECT_EQ(Str(exported.result, "tableCount"), "1");
  EXPECT_EQ(Str(exported.result, "rowCount"), "3");
  const std::string artifact = Str(exported.result, "artifactId");
  ASSERT_TRUE(isID(artifact)) << artifact;
  EXPECT_EQ(e.Files(), std::vector<std::string>{artifact});
  const std::string bytes = ReadFile(e.svc.dir + "/files/" + artifact);
  auto read = transfer::ReadPackage(bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Name, "季度数据");
  EXPECT_EQ(read->Description, "d");
  EXPECT_EQ(read->PackageKind, "data");
  EXPECT_EQ(read->Engine, "OceanBase");

  // Downloaded as it was written, and carried back in as an upload.
  Response down = e.svc.Get("/api/v1/artifacts/" + artifact);
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, bytes);
  EXPECT_EQ(down.header("content-disposition"), "attachment; filename*=utf-8''%E5%AD%A3%E5%BA%A6%E6%95%B0%E6%8D%AE.zarn");
  Response up = e.svc.Request("POST", "/api/v1/uploads?name=%E5%AD%A3%E5%BA%A6.zarn", down.body);
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string upload = Str(Parsed(up.body), "uploadId");

  Ran validated = e.Run("validate_package", "\"uploadId\":\"" + upload + "\",\"syncKind\":\"data\"");
  ASSERT_EQ(validated.status, "succeeded") << validated.message;
  const std::string snapshot = Str(validated.result, "snapshotId");
  const json::Value& tables = *validated.result.Find("snapshot")->Find("tables");
  EXPECT_EQ(Str(tables.as_array().at(0), "rowCount"), "3");

  // The saved snapshot stands in for the live source of a comparison.
  Ran compared = e.Run("compare_data", "\"snapshotId\":\"" + snapshot + "\",\"syncKind\":\"data\",\"source\":" +
                                           obScope + ",\"target\":" + kbScope + ",\"tables\":[\"" + t + "\"]");
  ASSERT_EQ(compared.status, "succeeded") << compared.message;
  EXPECT_TRUE(isID(Str(compared.result, "planId")));
  EXPECT_NE(json::Write(compared.result).find("12345678901234567890"), std::string::npos);

  // A structure export of the other server's schema.
  Ran structure = e.Run("export_package", "\"syncKind\":\"structure\",\"name\":\" v1.0 \",\"source\":" + kbScope +
                                              ",\"tables\":[\"" + t + "\"]");
  ASSERT_EQ(structure.status, "succeeded") << structure.message;
  EXPECT_EQ(Str(structure.result, "name"), "v1.0.zarn");
  EXPECT_EQ(Str(structure.result, "rowCount"), "0");
  EXPECT_EQ(e.Files().size(), 3u);

  // Refused requests and failed captures leave no file behind.
  const std::string refused = "请选择导出对象并填写版本名称。";
  for (const std::string& extra :
       {"\"syncKind\":\"data\",\"name\":\"   \",\"source\":" + obScope + ",\"tables\":[\"" + t + "\"]",
        "\"syncKind\":\"data\",\"name\":\"n\",\"source\":" + obScope + ",\"tables\":[]",
        "\"syncKind\":\"compare\",\"name\":\"n\",\"source\":" + obScope + ",\"tables\":[\"" + t + "\"]"}) {
    Ran r = e.Run("export_package", extra);
    EXPECT_EQ(r.status, "failed") << extra;
    EXPECT_EQ(r.message, refused) << extra;
  }
  Ran missing = e.Run("export_package", "\"syncKind\":\"data\",\"name\":\"n\",\"source\":" + obScope +
                                            ",\"tables\":[\"" + Unique("absent") + "\"]");
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.message, "有来源对象不存在或不支持当前任务，请重新选择。");
  EXPECT_EQ(e.Files().size(), 3u);
  {
    std::lock_guard lock(e.svc.store().mu);
    EXPECT_EQ(e.svc.store().state.Artifacts.size(), 3u);
  }

  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t});
  Exec(*pg, "KingbaseES", {"DROP SCHEMA IF EXISTS " + schema + " CASCADE"});
}

}  // namespace
}  // namespace zarn::workbench::testing
