#pragma once

// The sync road through a real service: saved connections on the test servers and
// tasks run to their end, shared by the comparison and apply suites.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "database/adapter.h"
#include "harness.h"
#include "support/test_servers.h"
#include "workbench/tasks/plans.h"

namespace zarn::workbench::testing {

using zarn::testing::ServerAddress;

inline json::Value Parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 500);
  return v ? std::move(*v) : json::Value();
}

inline std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string("<absent>");
}

// A test's own name prefix, so that suites running side by side never share a table.
inline std::string Unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return "i19_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

struct Ran {
  std::string status;
  std::string message;
  json::Value result;  // null when none
  std::string body;    // the GET answer
};

// A service with saved connections and a way to run a task to its end.
class Road {
 public:
  explicit Road(std::string dataDir = {}) : svc({}, std::move(dataDir)) {}
  Service svc;
  Repository& store() { return svc.store(); }

  std::string Save(const ServerAddress& s, const std::string& engine, const std::string& host = {}) {
    std::string out;
    json::Writer j(out);
    j.BeginObject();
    j.Key("connection");
    j.BeginObject();
    j.Key("name");
    j.String(engine + " test");
    j.Key("engine");
    j.String(engine);
    j.Key("host");
    j.String(host.empty() ? s.host : host);
    j.Key("port");
    j.Int(s.port);
    j.Key("username");
    j.String(s.user);
    j.Key("databases");
    j.BeginArray();
    j.String(s.database);
    j.EndArray();
    j.EndObject();
    j.Key("password");
    j.String(s.password);
    j.EndObject();
    Response r = svc.Post("/api/v1/connections", out);
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(Parsed(r.body), "id");
  }

  std::string lastRequest;  // the request id of the last Run

  Ran Run(const std::string& kind, const std::string& extra) {
    static std::atomic<int> n{0};
    lastRequest = "road-request-" + std::to_string(n++);
    Response r = svc.Post("/api/v1/tasks", TaskBodyJSON(kind, lastRequest, extra));
    EXPECT_EQ(r.status, 202) << r.body;
    std::string id = Str(Parsed(r.body), "id");
    EXPECT_TRUE(Eventually([&] { return terminal(TaskOf(svc, id).Status); }, std::chrono::seconds(120)));
    Response got = svc.Get("/api/v1/tasks/" + id);
    EXPECT_EQ(got.status, 200) << got.body;
    json::Value v = Parsed(got.body);
    Ran ran{Str(v, "status"), Str(v, "message"), json::Value(), got.body};
    if (const json::Value* res = v.Find("result")) ran.result = *res;
    return ran;
  }
};

inline std::string ScopeJSON(const std::string& connection, const std::string& database, const std::string& schema) {
  return "{\"connectionId\":\"" + connection + "\",\"database\":\"" + database + "\",\"schema\":\"" + schema + "\"}";
}

inline std::string Names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ",\"" : "\"") + names[i] + "\"";
  return out + "]";
}

inline std::string Body(const std::string& source, const std::string& target, const std::vector<std::string>& tables,
                  const std::string& extra = {}) {
  std::string out = "\"source\":" + source + ",\"target\":" + target + ",\"tables\":" + Names(tables);
  return extra.empty() ? out : out + "," + extra;
}

// The plan the comparison just saved, as the apply will take it from memory: the
// plan its files give, member for member and byte for byte. Held again afterwards,
// so that the apply still takes it from memory.
inline void ExpectHeldAsSaved(Road& road, const std::string& planID) {
  auto files = getPlan(road.store(), "local", planID);
  ASSERT_TRUE(files) << files.error().message();
  HeldPlan& held = road.svc.impl().heldPlan();
  auto taken = held.take(road.store(), "local", planID);
  ASSERT_TRUE(taken) << "the comparison holds the plan it saved";
  EXPECT_TRUE(*taken == *files);
  EXPECT_EQ(json::Encode(*taken), json::Encode(*files));
  held.hold(road.store(), std::move(*taken));
}

}  // namespace zarn::workbench::testing
