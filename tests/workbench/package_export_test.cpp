// Package export from the real MariaDB and PostgreSQL servers, and the exported
// package carried back in: uploaded, validated and compared from its saved snapshot.

#include <gtest/gtest.h>

#include "transfer/package/version_package.h"
#include "workbench/road.h"

namespace zarn::workbench::testing {
namespace {

// A number member as its JSON text.
std::string Num(const json::Value& v, std::string_view key) {
  // Comparing JSON text keeps types apart: the number 3 gives 3, the string "3" keeps its quotes,
  // and a missing member or a non-object gives "<absent>".
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m ? json::Write(*m) : "<absent>";
}

std::vector<std::string> Files(Road& road) { return ListDir(road.svc.dir + "/files"); }

// One package makes the whole trip: export, download, upload, validation, comparison. Each step
// takes its id from the result before it, so a failed status ends the test there through ASSERT.
TEST(PackageExport, ExportUploadValidateAndCompare) {
  auto my = zarn::testing::MariaDBServer();
  auto pg = zarn::testing::PostgresServer();
  ZARN_NEED_SERVER(my);
  ZARN_NEED_SERVER(pg);
  const std::string t = Unique("orders");
  const std::string schema = Unique("kb");
  // The rows cover a multi-byte character, NULLs, a zero and a 20-digit amount that exceeds a
  // signed 64-bit integer.
  Exec(*my, "OceanBase",
       {"DROP TABLE IF EXISTS " + t, "CREATE TABLE " + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount DECIMAL(30,0))",
        "INSERT INTO " + t + " VALUES (1,'一',12345678901234567890),(2,NULL,NULL),(3,'c',0)"});
  Exec(*pg, "KingbaseES",
       {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema,
        "CREATE TABLE " + schema + "." + t + " (id INT PRIMARY KEY, name VARCHAR(20), amount NUMERIC(30,0))",
        "INSERT INTO " + schema + "." + t + " VALUES (1,'old',NULL)"});
  Road e;
  const std::string ob = e.Save(*my, "OceanBase");
  const std::string kb = e.Save(*pg, "KingbaseES");
  // The MariaDB scope names its database twice, while the PostgreSQL one names a database and a
  // schema inside it.
  const std::string obScope = ScopeJSON(ob, my->database, my->database);
  const std::string kbScope = ScopeJSON(kb, pg->database, schema);

  Ran exported = e.Run("export_package", "\"syncKind\":\"data\",\"name\":\"季度数据\",\"description\":\"d\","
                                         "\"source\":" + obScope + ",\"tables\":[\"" + t + "\"]");
  ASSERT_EQ(exported.status, "succeeded") << exported.message;
  EXPECT_EQ(Str(exported.result, "name"), "季度数据.zarn");
  EXPECT_EQ(Num(exported.result, "tableCount"), "1");
  EXPECT_EQ(Num(exported.result, "rowCount"), "3");
  const std::string artifact = Str(exported.result, "artifactId");
  ASSERT_TRUE(isID(artifact)) << artifact;
  // The data folder holds a single file, named by the artifact id and not by the download name.
  EXPECT_EQ(Files(e), std::vector<std::string>{artifact});
  const std::string bytes = ReadFile(e.svc.dir + "/files/" + artifact);
  auto read = transfer::ReadPackage(bytes);
  ASSERT_TRUE(read) << read.error().message();
  // The name inside the package has no ".zarn"; only the artifact's name carries the suffix.
  EXPECT_EQ(read->Name, "季度数据");
  EXPECT_EQ(read->Description, "d");
  EXPECT_EQ(read->PackageKind, "data");
  EXPECT_EQ(read->Engine, "OceanBase");

  // Downloaded as it was written, and carried back in as an upload.
  Response down = e.svc.Get("/api/v1/artifacts/" + artifact);
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, bytes);
  // The name travels as percent-encoded UTF-8: its first character, 季, is the bytes E5 AD A3.
  EXPECT_EQ(down.header("content-disposition"), "attachment; filename*=utf-8''%E5%AD%A3%E5%BA%A6%E6%95%B0%E6%8D%AE.zarn");
  Response up = e.svc.Request("POST", "/api/v1/uploads?name=%E5%AD%A3%E5%BA%A6.zarn", down.body);
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string upload = Str(Parsed(up.body), "uploadId");

  Ran validated = e.Run("validate_package", "\"uploadId\":\"" + upload + "\",\"syncKind\":\"data\"");
  ASSERT_EQ(validated.status, "succeeded") << validated.message;
  const std::string snapshot = Str(validated.result, "snapshotId");
  // `tables` refers into validated.result, so that result must stay alive and unchanged while it
  // is used.
  const json::Value& tables = *validated.result.Find("snapshot")->Find("tables");
  EXPECT_EQ(Num(tables.as_array().at(0), "rowCount"), "3");

  // The saved snapshot stands in for the live source of a comparison.
  Ran compared = e.Run("compare_data", "\"snapshotId\":\"" + snapshot + "\",\"syncKind\":\"data\",\"source\":" +
                                           obScope + ",\"target\":" + kbScope + ",\"tables\":[\"" + t + "\"]");
  ASSERT_EQ(compared.status, "succeeded") << compared.message;
  EXPECT_TRUE(isID(Str(compared.result, "planId")));
  // The target's only amount is NULL, so these digits must come from the snapshot. A pass through
  // a double would have turned them into 12345678901234567168.
  EXPECT_NE(json::Write(compared.result).find("12345678901234567890"), std::string::npos);

  // A structure export of the other server's schema.
  Ran structure = e.Run("export_package", "\"syncKind\":\"structure\",\"name\":\" v1.0 \",\"source\":" + kbScope +
                                              ",\"tables\":[\"" + t + "\"]");
  ASSERT_EQ(structure.status, "succeeded") << structure.message;
  // The spaces around " v1.0 " are trimmed before the suffix is added.
  EXPECT_EQ(Str(structure.result, "name"), "v1.0.zarn");
  // The table does hold one row, but a structure export counts none.
  EXPECT_EQ(Num(structure.result, "rowCount"), "0");
  // Two of the files are the data and structure exports; the third came from carrying the package
  // back in.
  EXPECT_EQ(Files(e).size(), 3u);

  // Refused requests and failed captures leave no file behind.
  const std::string refused = "请选择导出对象并填写版本名称。";
  // Each request breaks one rule, namely a blank name, no tables or an unsupported syncKind, and
  // all three get the same message.
  for (const std::string& extra :
       {"\"syncKind\":\"data\",\"name\":\"   \",\"source\":" + obScope + ",\"tables\":[\"" + t + "\"]",
        "\"syncKind\":\"data\",\"name\":\"n\",\"source\":" + obScope + ",\"tables\":[]",
        "\"syncKind\":\"compare\",\"name\":\"n\",\"source\":" + obScope + ",\"tables\":[\"" + t + "\"]"}) {
    Ran r = e.Run("export_package", extra);
    EXPECT_EQ(r.status, "failed") << extra;
    EXPECT_EQ(r.message, refused) << extra;
  }
  // This request is well formed, so it gets past that check and fails with a different message
  // because the table does not exist.
  Ran missing = e.Run("export_package", "\"syncKind\":\"data\",\"name\":\"n\",\"source\":" + obScope +
                                            ",\"tables\":[\"" + Unique("absent") + "\"]");
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.message, "有来源对象不存在或不支持当前任务，请重新选择。");
  EXPECT_EQ(Files(e).size(), 3u);
  {
    // The service is still running, so its state is read under the store lock. The artifact
    // records must agree with the three files on disk.
    std::lock_guard lock(e.svc.store().mu);
    EXPECT_EQ(e.svc.store().state.Artifacts.size(), 3u);
  }

  // Reached only if no ASSERT in this test has returned early.
  Exec(*my, "OceanBase", {"DROP TABLE IF EXISTS " + t});
  Exec(*pg, "KingbaseES", {"DROP SCHEMA IF EXISTS " + schema + " CASCADE"});
}

}  // namespace
}  // namespace zarn::workbench::testing
