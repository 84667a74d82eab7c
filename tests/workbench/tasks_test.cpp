// The task engine with test bodies, through the real service.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/crypto.h"

#include "harness.h"

namespace zarn::workbench::testing {
namespace {

using namespace std::chrono_literals;

// Turns one member of a JSON answer into a string that can be compared. A string member comes back
// without its quotes and another value as JSON text, so a version of 1 reads "1". A missing member
// gives "<absent>", which keeps it apart from a member that holds an empty string. A body that
// does not parse, or is no object, gives an empty string.
std::string Field(const Response& r, const std::string& key) {
  auto v = json::Parse(r.body);
  if (!v || !v->is_object()) return {};
  const json::Value* f = v->Find(key);
  if (!f) return "<absent>";
  if (f->is_string()) return std::string(f->as_string());
  return json::Write(*f);
}

// Builds the expected error body byte for byte, with its member order and closing newline. Nothing
// is escaped here, so code and message must hold no quotes or backslashes.
std::string Problem(const std::string& code, const std::string& message, bool retryable = false) {
  return std::string("{\"code\":\"") + code + "\",\"message\":\"" + message + "\",\"retryable\":" +
         (retryable ? "true" : "false") + "}\n";
}

// Several refused cases carry two faults at once, so the answer shows which check comes first: the
// kind, then the columns, then the request id. The cases share one service, so an id accepted in
// one case is taken for the later ones.
TEST(Tasks, SubmissionChecksInTheirOrder) {
  Service s;
  s.impl().registerTaskBody("compare_data", [](const Context&, const Job&, const TaskRequest&) { return TaskOutcome{}; });
  s.impl().registerTaskBody("apply_plan", [](const Context&, const Job&, const TaskRequest&) { return TaskOutcome{}; });
  s.impl().registerTaskBody("verify_plan", {});  // every kind has a body now; this one is switched off
  std::string cols = "\"structureColumns\":{\"t\":[\"a\"]}";
  // The id cases sit on both sides of each limit: 7 bytes is refused and 8 accepted, 128 accepted
  // and 129 refused. For plan ids, 32 times 'z' has the right length but no hex digits, while 32
  // times 'A' passes, so upper case hex counts.
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // problem body, or empty for 202
  } cases[] = {
      {"unknown kind before a bad id", TaskBodyJSON("nothing", "x"), 400,
       Problem("INVALID_TASK", "任务类型不受支持。")},
      {"kind without a body yet", TaskBodyJSON("verify_plan", "request-1"), 400,
       Problem("INVALID_TASK", "任务类型不受支持。")},
      {"columns before a bad id", TaskBodyJSON("compare_data", "x", cols), 400,
       Problem("INVALID_STRUCTURE_SELECTION", "只有执行结构同步时才能指定选中的字段。")},
      {"empty columns are none", TaskBodyJSON("compare_data", "request-2", "\"structureColumns\":{}"), 202, ""},
      {"7 bytes", TaskBodyJSON("compare_data", "1234567"), 400, Problem("INVALID_REQUEST_ID", "缺少有效的任务提交标识。")},
      {"8 bytes", TaskBodyJSON("compare_data", "12345678"), 202, ""},
      {"128 bytes", TaskBodyJSON("compare_data", std::string(128, 'r')), 202, ""},
      {"129 bytes", TaskBodyJSON("compare_data", std::string(129, 'r')), 400,
       Problem("INVALID_REQUEST_ID", "缺少有效的任务提交标识。")},
      {"apply without a plan", TaskBodyJSON("apply_plan", "request-3"), 400, Problem("INVALID_PLAN", "缺少执行计划。")},
      {"apply with a short plan id", TaskBodyJSON("apply_plan", "request-4", "\"planId\":\"abc\""), 400,
       Problem("INVALID_PLAN", "缺少执行计划。")},
      {"apply with a non-hex plan id", TaskBodyJSON("apply_plan", "request-5", "\"planId\":\"" + std::string(32, 'z') + "\""),
       400, Problem("INVALID_PLAN", "缺少执行计划。")},
      {"apply with columns", TaskBodyJSON("apply_plan", "request-6", "\"planId\":\"" + std::string(32, 'A') + "\"," + cols),
       202, ""},
  };
  for (const auto& c : cases) {
    Response r = s.Post("/api/v1/tasks", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    } else {
      // The bodies return at once, yet the answer must still say "queued" with version 1: it shows
      // the task as it was accepted, not as its thread may have left it by now.
      EXPECT_EQ(Field(r, "status"), "queued") << c.name;
      EXPECT_EQ(Field(r, "phase"), "等待执行");
      EXPECT_EQ(Field(r, "version"), "1");
      EXPECT_EQ(Field(r, "result"), "<absent>");
      EXPECT_EQ(Field(r, "actor"), "<absent>");
    }
  }

  // While an update install is prepared every submission waits, repeated ones too.
  {
    // Tasks accepted above may still be settling on their own threads, so the flag is set under
    // the store's mutex. The block ends before the posts, which go through the same store.
    std::lock_guard lock(s.store().mu);
    s.store().maintenance = true;
  }
  // The id 12345678 was accepted above and would otherwise get its task back with 202. The 503
  // shows that maintenance is checked before the lookup of repeated ids.
  for (const auto& body : {TaskBodyJSON("compare_data", "12345678"), TaskBodyJSON("compare_data", "new-request")}) {
    Response r = s.Post("/api/v1/tasks", body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Problem("MAINTENANCE", "程序正在准备更新，请稍后重试。", true));
  }
}

TEST(Tasks, RequestFingerprint) {
  // Reads the text through the request's codec, so that the comparisons below cover what decoding
  // drops as well as what hashing keeps. The checks are EXPECT because ASSERT returns without a
  // value, which a lambda returning a string cannot do.
  auto decode = [](const std::string& text) {
    TaskRequest r;
    auto v = json::Parse(text);
    EXPECT_TRUE(v);
    EXPECT_TRUE(json::Codec<TaskRequest>::Read(*v, r));
    return requestFingerprint(r);
  };
  std::string base = decode("{\"requestId\":\"a1234567\",\"kind\":\"compare_data\",\"tables\":[\"a\",\"b\"]}");
  // A SHA-256 digest written in hex: 32 bytes, two digits each.
  EXPECT_EQ(base.size(), 64u);
  // White space, member order and the request id do not count.
  EXPECT_EQ(base, decode("{ \"tables\" : [\"a\", \"b\"], \"kind\":\"compare_data\", \"requestId\":\"other-id\" }"));
  // An empty map, a null and an unknown member all give the same fingerprint as leaving them out.
  EXPECT_EQ(base, decode("{\"requestId\":\"a1234567\",\"kind\":\"compare_data\",\"tables\":[\"a\",\"b\"],"
                         "\"writeModes\":{},\"rule\":null,\"unknown\":5}"));
  // The order of the tables does count.
  EXPECT_NE(base, decode("{\"requestId\":\"a1234567\",\"kind\":\"compare_data\",\"tables\":[\"b\",\"a\"]}"));
  // An empty list differs from a missing one, which is hashed as null, as the text at the end of
  // this test shows.
  EXPECT_NE(decode("{\"kind\":\"compare_data\",\"tables\":[]}"), decode("{\"kind\":\"compare_data\"}"));
  EXPECT_NE(base, decode("{\"requestId\":\"a1234567\",\"kind\":\"compare_data\",\"tables\":[\"a\",\"b\"],"
                         "\"writeModes\":{\"a\":\"insert\"}}"));
  // The text hashed is the compact standard JSON of the request.
  TaskRequest r;
  r.Kind = "compare_data";
  r.Name = "<x>";
  EXPECT_EQ(requestFingerprint(r),
            crypto::SHA256Hex("{\"requestId\":\"\",\"kind\":\"compare_data\",\"syncKind\":\"\",\"name\":\"\\u003cx\\u003e\","
                              "\"source\":{\"connectionId\":\"\",\"database\":\"\",\"schema\":\"\"},\"target\":{\"connectionId\":"
                              "\"\",\"database\":\"\",\"schema\":\"\"},\"tables\":null}"));
}

// Both bodies wait on one latch, so the tasks are still unfinished while the same id and the same
// plan are submitted again.
TEST(Tasks, RepeatedSubmissionsAndAcceptedPlans) {
  Service s;
  Latch release;
  std::atomic<int> runs{0};
  auto body = [&](const Context&, const Job&, const TaskRequest&) {
    ++runs;
    release.Wait();
    return TaskOutcome{"{\"ok\":true}", std::nullopt, std::nullopt, {}};
  };
  s.impl().registerTaskBody("compare_data", body);
  s.impl().registerTaskBody("apply_plan", body);

  std::string first = TaskBodyJSON("compare_data", "same-request", "\"tables\":[\"a\"]");
  Response a = s.Post("/api/v1/tasks", first);
  ASSERT_EQ(a.status, 202);
  std::string id = Field(a, "id");
  // Without this wait the repeated submission could still find the task queued, and the check for
  // "running" below would depend on timing.
  ASSERT_TRUE(Eventually([&] { return TaskOf(s, id).Status == "running"; }));
  Response again = s.Post("/api/v1/tasks", first);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(Field(again, "id"), id);
  EXPECT_EQ(Field(again, "status"), "running");  // as it is now
  // Same id, one more table: the fingerprint no longer matches the recorded one, so this is a
  // conflict and not a repeat.
  Response changed = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "same-request", "\"tables\":[\"a\",\"b\"]"));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, Problem("REQUEST_CONFLICT", "同一提交标识对应的参数已变化。"));

  std::string plan = "\"planId\":\"" + std::string(32, '1') + "\"";
  Response p1 = s.Post("/api/v1/tasks", TaskBodyJSON("apply_plan", "apply-one", plan));
  ASSERT_EQ(p1.status, 202);
  // A plan is accepted once. Another request id with the same plan and otherwise equal parameters
  // is led to the task that already runs it.
  Response p2 = s.Post("/api/v1/tasks", TaskBodyJSON("apply_plan", "apply-two", plan));
  EXPECT_EQ(p2.status, 202);
  EXPECT_EQ(Field(p2, "id"), Field(p1, "id"));
  // The added table changes the fingerprint, so this cannot be taken for the same submission of
  // the plan and is refused.
  Response p3 = s.Post("/api/v1/tasks", TaskBodyJSON("apply_plan", "apply-three", plan + ",\"tables\":[\"t\"]"));
  EXPECT_EQ(p3.status, 409);
  EXPECT_EQ(p3.body, Problem("PLAN_ALREADY_ACCEPTED", "该计划已启动，请生成新的比对计划。"));
  {
    // Requests are keyed by owner and request id, accepted plans by owner and plan id. Neither
    // later id leaves a request record, even though apply-two was answered with 202.
    std::lock_guard lock(s.store().mu);
    EXPECT_EQ(s.store().state.Requests.count("local/apply-two"), 0u);
    EXPECT_EQ(s.store().state.Requests.count("local/apply-three"), 0u);
    EXPECT_EQ(s.store().state.Accepted.at("local/" + std::string(32, '1')).TaskID, Field(p1, "id"));
  }
  release.Open();
  ASSERT_TRUE(Eventually([&] { return TaskOf(s, id).Status == "succeeded"; }));
  // Repeating the submission after the end gives the finished task with its result, and starts
  // nothing.
  Response done = s.Post("/api/v1/tasks", first);
  EXPECT_EQ(Field(done, "status"), "succeeded");
  EXPECT_EQ(Field(done, "result"), "{\"ok\":true}");
  // Of the seven submissions two start a body: the first one and apply-one.
  EXPECT_EQ(runs.load(), 2);
}

// Racing submissions with one request id must agree on a single task, so looking up the id and
// recording it have to be one step.
TEST(Tasks, ThirtyTwoSimultaneousSubmissionsMakeOneTask) {
  Service s;
  std::atomic<int> runs{0};
  s.impl().registerTaskBody("compare_data", [&](const Context&, const Job&, const TaskRequest&) {
    ++runs;
    return TaskOutcome{};
  });
  std::string body = TaskBodyJSON("compare_data", "concurrent-request", "\"tables\":[\"x\",\"y\"]");
  // Sized before the threads start, so each thread writes its own element and no lock is needed;
  // the answers are read after the joins.
  std::vector<Response> answers(32);
  std::vector<std::thread> threads;
  Latch go;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads until all 32 exist, so that the posts overlap instead of running one by
      // one as the threads are created.
      go.Wait();
      answers[i] = s.Post("/api/v1/tasks", body);
    });
  }
  go.Open();
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 202);
    ids.insert(Field(a, "id"));
  }
  EXPECT_EQ(ids.size(), 1u);
  // The run count is final once the task is terminal, so it is not read before that.
  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(s, *ids.begin()).Status); }));
  std::lock_guard lock(s.store().mu);
  EXPECT_EQ(s.store().state.Tasks.size(), 1u);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Tasks, LifecycleListAndRead) {
  Service s;
  Latch release;
  s.impl().registerTaskBody("export_package", [&](const Context&, const Job& job, const TaskRequest& req) {
    EXPECT_EQ(req.Name, "包");
    // The four arguments appear below as the task's phase, current item, completed count and
    // total.
    EXPECT_TRUE(job.progress("导出表", "t1", 1, 3));
    release.Wait();
    return TaskOutcome{"{\"artifactId\":\"a\",\"rowCount\":1.50}", std::nullopt, std::nullopt, {}};
  });
  Response r = s.Post("/api/v1/tasks", TaskBodyJSON("export_package", "lifecycle-1", "\"name\":\"包\""));
  ASSERT_EQ(r.status, 202);
  std::string id = Field(r, "id");
  // Waits for the phase and not for "running", because that status is already set before the body
  // reports its progress.
  ASSERT_TRUE(Eventually([&] { return TaskOf(s, id).Phase == "导出表"; }));
  StoredTask mid = TaskOf(s, id);
  EXPECT_EQ(mid.Status, "running");
  EXPECT_EQ(mid.Version, 3u);  // queued, running, progress
  EXPECT_EQ(mid.Current, "t1");
  EXPECT_EQ(mid.Completed, 1);
  EXPECT_EQ(mid.Total, 3);
  {
    // While the body is held, the service keeps an entry for the task in its job map, guarded by a
    // mutex of its own.
    std::lock_guard lock(s.inside().mu());
    EXPECT_EQ(s.inside().jobs().count(id), 1u);
  }
  release.Open();
  ASSERT_TRUE(Eventually([&] { return TaskOf(s, id).Status == "succeeded"; }));
  // The entry is waited for separately, since the settled status may be visible before the entry
  // has been erased.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(s.inside().mu());
    return s.inside().jobs().empty();
  }));
  Response one = s.Get("/api/v1/tasks/" + id);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Field(one, "phase"), "已完成");
  // One more than the version seen while running: settling is the fourth change.
  EXPECT_EQ(Field(one, "version"), "4");
  // The digits of 1.50 come back as written, so the result must not pass through a floating-point
  // value on its way.
  EXPECT_EQ(Field(one, "result"), "{\"artifactId\":\"a\",\"rowCount\":1.50}");
  // The result address answers with the whole task, not with the bare result.
  EXPECT_EQ(s.Get("/api/v1/tasks/" + id + "/result").body, one.body);
  Response list = s.Get("/api/v1/tasks");
  // The list leaves results out. The search covers the whole body, so no other member may contain
  // that word either.
  EXPECT_EQ(list.body.find("result"), std::string::npos);
  // The one task has gone through four versions, and each of them made one event.
  EXPECT_EQ(Field(list, "eventId"), "4");
  auto v = json::Parse(list.body);
  ASSERT_EQ(v->Find("tasks")->as_array().size(), 1u);
  EXPECT_EQ(v->Find("tasks")->as_array()[0].Find("status")->as_string(), "succeeded");
  // Ordered fields of the task as the API shows it.
  EXPECT_EQ(one.body.find("{\"id\":\"" + id + "\",\"kind\":\"export_package\",\"status\":\"succeeded\",\"phase\":"), 0u)
      << one.body;

  // With no tasks the list must be an empty array and not null, and the event count starts at 0.
  Service empty;
  EXPECT_EQ(empty.Get("/api/v1/tasks").body, "{\"tasks\":[],\"eventId\":0}\n");
}

// Runs one body per row and checks how its outcome, together with the kind and any pending intent,
// decides the final status, phase, message and result.
TEST(Tasks, SettleRules) {
  // The outcomes give the result text first, then the sync status, then the error. A cancellation
  // is recognised under a wrapping message, while a passed deadline counts as a failure. A sync
  // status matters for apply_plan alone: "partial" gives partially_applied there, but the same
  // value from verify_plan still gives succeeded. An error does not discard a result returned with
  // it.
  struct Case {
    std::string name, kind;
    std::function<TaskOutcome(const Context&, const Job&)> body;
    std::string status, phase, message, result;
  } cases[] = {
      {"success", "compare_data", [](const Context&, const Job&) { return TaskOutcome{"[1]", {}, {}, {}}; },
       "succeeded", "已完成", "<absent>", "[1]"},
      {"no result", "compare_data", [](const Context&, const Job&) { return TaskOutcome{}; }, "succeeded", "已完成",
       "<absent>", "<absent>"},
      {"error", "compare_data",
       [](const Context&, const Job&) { return TaskOutcome{{}, {}, Error("连接数据库失败: 拒绝"), {}}; }, "failed",
       "执行失败", "连接数据库失败: 拒绝", "<absent>"},
      {"error with result", "compare_data",
       [](const Context&, const Job&) { return TaskOutcome{"{\"a\":1}", {}, Error("坏了"), {}}; }, "failed", "执行失败",
       "坏了", "{\"a\":1}"},
      {"wrapped cancellation", "compare_data",
       [](const Context&, const Job&) { return TaskOutcome{{}, {}, Error::Cancelled().Wrap("读取失败: "), {}}; },
       "cancelled", "已停止", "读取失败: 操作已取消", "<absent>"},
      {"deadline", "compare_data",
       [](const Context&, const Job&) { return TaskOutcome{{}, {}, Error::DeadlineExceeded(), {}}; }, "failed", "执行失败",
       "操作已超时", "<absent>"},
      {"pending intent", "apply_plan",
       [](const Context&, const Job& job) {
         // The intent left behind here is what makes the difference: the same kind of error
         // without one settles as failed, with it as verification_required.
         EXPECT_TRUE(job.update([](StoredTask& t) { t.Pending = "{\"table\":\"t\"}"; }));
         return TaskOutcome{{}, {}, Error("目标操作结果待核验。"), {}};
       },
       "verification_required", "待核验", "目标操作结果待核验。", "<absent>"},
      {"sync record partial", "apply_plan",
       [](const Context&, const Job&) { return TaskOutcome{"{\"status\":\"partial\"}", "partial", {}, {}}; },
       "partially_applied", "部分完成", "<absent>", "{\"status\":\"partial\"}"},
      {"sync record cancelled", "apply_plan",
       [](const Context&, const Job&) { return TaskOutcome{"{}", "cancelled", {}, {}}; }, "cancelled", "已停止",
       "<absent>", "{}"},
      {"sync record failed", "apply_plan",
       [](const Context&, const Job&) { return TaskOutcome{"{}", "failed", {}, {}}; }, "failed", "执行失败", "<absent>",
       "{}"},
      {"sync record success", "apply_plan",
       [](const Context&, const Job&) { return TaskOutcome{"{}", "success", {}, {}}; }, "succeeded", "已完成", "<absent>",
       "{}"},
      {"sync status outside apply", "verify_plan",
       [](const Context&, const Job&) { return TaskOutcome{"{}", "partial", {}, {}}; }, "succeeded", "已完成", "<absent>",
       "{}"},
      {"a body that throws", "compare_data",
       [](const Context&, const Job&) -> TaskOutcome { throw std::runtime_error("boom"); }, "failed", "执行失败",
       "任务执行异常: boom", "<absent>"},
  };
  Service s;
  int n = 0;
  for (const auto& c : cases) {
    // Copied so that the registered function owns its body. Registering a kind again replaces its
    // earlier body, which lets one service run all the rows.
    auto body = c.body;
    s.impl().registerTaskBody(c.kind, [body](const Context& sig, const Job& job, const TaskRequest&) { return body(sig, job); });
    std::string extra;
    // Each apply row needs a plan id of its own; with a shared one, later rows would be answered
    // with the first row's task instead of running.
    if (c.kind == "apply_plan") extra = "\"planId\":\"" + crypto::NewID().value() + "\"";
    Response r = s.Post("/api/v1/tasks", TaskBodyJSON(c.kind, "settle-" + std::to_string(n++), extra));
    ASSERT_EQ(r.status, 202) << c.name << r.body;
    std::string id = Field(r, "id");
    ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(s, id).Status); })) << c.name;
    Response got = s.Get("/api/v1/tasks/" + id);
    EXPECT_EQ(Field(got, "status"), c.status) << c.name;
    EXPECT_EQ(Field(got, "phase"), c.phase) << c.name;
    EXPECT_EQ(Field(got, "message"), c.message) << c.name;
    EXPECT_EQ(Field(got, "result"), c.result) << c.name;
  }
}

// A body's result is stored as standard JSON text; one that is no JSON value is left
// out, and the workspace stays readable.
TEST(Tasks, ResultsAreStoredInTheirStandardForm) {
  // An empty stored text means that the result was dropped. The first row shows the standard form:
  // spaces go, b stays before a, 2.50 keeps its digits, and the characters <, & and > are escaped.
  // A bare null is a valid value; a cut-off object, two values in a row and empty text are not.
  struct Case {
    std::string result, stored;
  } cases[] = {
      {"{ \"b\" : [1, 2.50],\n \"a\":\"<x&y>\" }", "{\"b\":[1,2.50],\"a\":\"\\u003cx\\u0026y\\u003e\"}"},
      {"null", "null"},
      {"{\"a\":", ""},
      {"[1] [2]", ""},
      {"", ""},
  };
  // Declared outside the block so that the directory outlives the service and can be opened again
  // below.
  TempDir tmp;
  {
    Service s({}, tmp.path);
    int n = 0;
    for (const auto& c : cases) {
      std::string result = c.result;
      s.impl().registerTaskBody("compare_data", [result](const Context&, const Job&, const TaskRequest&) {
        return TaskOutcome{result, std::nullopt, std::nullopt, {}};
      });
      Response r = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "result-form-" + std::to_string(n++)));
      ASSERT_EQ(r.status, 202);
      std::string id = Field(r, "id");
      ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(s, id).Status); }));
      StoredTask t = TaskOf(s, id);
      // An unusable result does not fail the task; the task succeeds without one.
      EXPECT_EQ(t.Status, "succeeded") << c.result;
      EXPECT_EQ(t.Result.text, c.stored) << c.result;
    }
  }
  // The service is gone by now, so this reads what was saved. A broken text such as the third
  // row's, copied raw into the workspace's JSON, would make the file unreadable.
  auto reopened = Repository::open(tmp.path);
  EXPECT_TRUE(reopened.has_value()) << (reopened ? "" : reopened.error().message());
}

// A result of several megabytes goes out in pieces: the answers of GET, of its result
// and of a stop are the task's JSON text whole, as it would be kept inline.
TEST(Tasks, LargeResultsAnswerWhole) {
  Service s;
  // The 60000 strings come to about 3.4 million bytes. Writing <, > and & as six characters each
  // adds 15 bytes per string, for about 4.3 million, above the 3145728 checked below.
  std::string result = "[";
  for (int i = 0; i < 60000; ++i) {
    result += (i ? ",\"" : "\"") + std::to_string(i) + " <row> & " + std::string(40, 'x') + "\"";
  }
  result += "]";
  s.impl().registerTaskBody("compare_data", [result](const Context&, const Job&, const TaskRequest&) {
    return TaskOutcome{result, std::nullopt, std::nullopt, {}};
  });
  Response r = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "large-answer-1"));
  ASSERT_EQ(r.status, 202);
  std::string id = Field(r, "id");
  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(s, id).Status); }));
  StoredTask stored = TaskOf(s, id);
  // A file name here means that the result is kept beside the workspace and not inside it.
  ASSERT_FALSE(stored.ResultFile.empty());
  // Takes the task without the store's own fields and puts the result back in its standard form,
  // which gives the text that an inline result would produce.
  Task whole = stored;
  whole.Result.text = json::Write(*json::Parse(result));
  ASSERT_GT(whole.Result.text.size(), 3u << 20);
  const std::string want = json::Encode(whole) + "\n";
  // The stop belongs here because the task is finished: it changes nothing and must answer with
  // the same text.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/tasks/" + id},
           {"GET", "/api/v1/tasks/" + id + "/result"},
           {"POST", "/api/v1/tasks/" + id + "/stop"}}) {
    Response got = method == "GET" ? s.Get(path) : s.Post(path, "");
    EXPECT_EQ(got.status, 200) << path;
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
    EXPECT_TRUE(got.body == want) << path << ": " << got.body.size() << " bytes, " << want.size() << " wanted";
  }
  Response repeated = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "large-answer-1"));
  EXPECT_EQ(repeated.status, 202);
  EXPECT_TRUE(repeated.body == want) << repeated.body.size();

  // A result file that is gone is a problem of the store, answered before anything else.
  const std::string path = s.dir + "/" + stored.ResultFile;
  // Kept so that the file can be put back after the check.
  const std::string content = ReadFile(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  for (const std::string& p : {"/api/v1/tasks/" + id, "/api/v1/tasks/" + id + "/result"}) {
    Response lost = s.Get(p);
    EXPECT_EQ(lost.status, 500) << p;
    EXPECT_EQ(lost.body, Problem("STORE_FAILED", "无法读取任务结果。")) << p;
  }
  WriteFile(path, content);
  // With the file back the answer is whole again, so the earlier failure left no lasting mark on
  // the task.
  EXPECT_TRUE(s.Get("/api/v1/tasks/" + id).body == want);
}

// A request record that names a task missing from the file answers without adding one.
TEST(Tasks, RepeatedSubmissionNamingAMissingTask) {
  Service s;
  s.impl().registerTaskBody("compare_data", [](const Context&, const Job&, const TaskRequest&) { return TaskOutcome{}; });
  TaskRequest req;
  auto v = json::Parse(TaskBodyJSON("compare_data", "missing-task-1"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(json::Codec<TaskRequest>::Read(*v, req));
  // Shaped like a task id, but no task with it is ever recorded.
  std::string missing(32, 'a');
  {
    // The planted record carries the fingerprint of the very request posted below. With another
    // one the post would end as a conflict and never reach the missing task.
    std::lock_guard lock(s.store().mu);
    s.store().state.Requests["local/missing-task-1"] = RequestState{missing, requestFingerprint(req)};
  }
  Response r = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "missing-task-1"));
  EXPECT_EQ(r.status, 202);
  std::lock_guard lock(s.store().mu);
  // A lookup that inserts on a miss, such as a map's operator[], would leave an empty task behind;
  // count() adds nothing itself.
  EXPECT_EQ(s.store().state.Tasks.count(missing), 0u);
  EXPECT_TRUE(s.store().state.Tasks.empty());
}

// A repeated submission of a task whose result is kept in a file reads that file after
// the store lock is released: a slow read must not stall every save and event stream.
TEST(Tasks, RepeatedSubmissionReadsAKeptResultOutsideTheStoreLock) {
  Service s;
  // The brackets and quotes add four characters to the limit, so the result is just too long to be
  // kept inline.
  std::string result = "[\"" + std::string(kInlineResultLimit, 'x') + "\"]";
  s.impl().registerTaskBody("compare_data", [result](const Context&, const Job&, const TaskRequest&) {
    return TaskOutcome{result, std::nullopt, std::nullopt, {}};
  });
  const std::string body = TaskBodyJSON("compare_data", "kept-result-1");
  Response first = s.Post("/api/v1/tasks", body);
  ASSERT_EQ(first.status, 202);
  std::string id = Field(first, "id");
  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(s, id).Status); }));
  StoredTask stored = TaskOf(s, id);
  ASSERT_FALSE(stored.ResultFile.empty());

  // The result file becomes a pipe, so that its reader waits until we write it.
  const std::string path = s.dir + "/" + stored.ResultFile;
  // Read before the file is replaced: these bytes are later fed through the pipe and then written
  // back.
  const std::string content = ReadFile(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Response repeated;
  // Posted from a second thread, because the request blocks on the pipe until this thread writes
  // to it.
  std::thread submit([&] { repeated = s.Post("/api/v1/tasks", body); });
  int pipe = -1;
  // A nonblocking open for writing fails on a pipe that nobody has open for reading. Its success
  // therefore shows that the request has reached the result file.
  ASSERT_TRUE(Eventually([&] { return (pipe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  // The reader holds the pipe open and waits for its content.
  std::unique_lock lock(s.store().mu, std::try_to_lock);
  // The lock is tried, not waited for: if the request held it while reading, a plain lock would
  // deadlock, as the content is written further down.
  EXPECT_TRUE(lock.owns_lock()) << "the store lock is held while the result file is read";
  if (lock.owns_lock()) lock.unlock();
  // A nonblocking write may take fewer bytes than asked, so the count is checked. The close that
  // follows gives the reader its end of file.
  EXPECT_EQ(::write(pipe, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(pipe);
  submit.join();
  EXPECT_EQ(repeated.status, 202);
  EXPECT_EQ(Field(repeated, "id"), id);
  EXPECT_EQ(Field(repeated, "result"), result);
  // The regular file goes back in place of the pipe, where a later reader would block with no one
  // writing.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteFile(path, content);
}

TEST(Tasks, StopRequests) {
  Service s;
  Latch started, answered;
  s.impl().registerTaskBody("compare_structure", [&](const Context& signal, const Job&, const TaskRequest&) {
    // Tells the test that the body is running, so the stop meets a running task and not a queued
    // one.
    started.Open();
    // Returns once the stop cancels the signal; the 20 seconds are a bound in case no cancel
    // arrives.
    signal.WaitFor(20s);
    // The stop's answer is read after the cancel; holding the body here keeps it from
    // settling first.
    answered.Wait();
    TaskOutcome o;
    if (auto e = signal.Err()) o.error = e->Wrap("读取目标失败: ");
    return o;
  });
  Response r = s.Post("/api/v1/tasks", TaskBodyJSON("compare_structure", "stop-running"));
  std::string id = Field(r, "id");
  ASSERT_TRUE(started.Wait());
  Response stop = s.Request("POST", "/api/v1/tasks/" + id + "/stop");
  answered.Open();
  EXPECT_EQ(stop.status, 200);
  // The stop marks the task but does not settle it: the phase stays that of a running task until
  // the body returns.
  EXPECT_EQ(Field(stop, "status"), "stop_requested");
  EXPECT_EQ(Field(stop, "phase"), "处理中");
  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(s, id).Status); }));
  StoredTask done = TaskOf(s, id);
  EXPECT_EQ(done.Status, "cancelled");
  EXPECT_EQ(done.Phase, "已停止");
  // The cancellation's own text with the body's prefix in front; the wrapping does not keep the
  // task from settling as cancelled.
  EXPECT_EQ(done.Message, "读取目标失败: 操作已取消");

  // A stop on a finished task changes nothing.
  Response again = s.Request("POST", "/api/v1/tasks/" + id + "/stop");
  EXPECT_EQ(again.status, 200);
  // An equal version shows that the second stop recorded no change.
  EXPECT_EQ(Field(again, "version"), std::to_string(done.Version));
  EXPECT_EQ(Field(again, "status"), "cancelled");
}

// A task stopped before its thread starts never runs its body and never shows "running".
TEST(Tasks, StopBeforeTheThreadStarts) {
  Service s;
  std::atomic<bool> ran{false};
  s.impl().registerTaskBody("compare_data", [&](const Context&, const Job&, const TaskRequest&) {
    ran = true;
    return TaskOutcome{};
  });
  std::string id = newID();
  {
    // Records by hand the state that a stop leaves when it arrives before the task's thread has
    // begun.
    std::lock_guard lock(s.store().mu);
    StoredTask t;
    t.ID = id;
    t.Kind = "compare_data";
    t.Status = "stop_requested";
    t.Phase = "等待执行";
    t.CreatedAt = now();
    t.Owner = "local";
    s.store().recordTask(id, t);
    ASSERT_TRUE(s.store().saveLocked());
  }
  TaskRequest req;
  req.Kind = "compare_data";
  // The signal itself is not cancelled, so the stored stop_requested status is what has to keep
  // the body from running.
  Context signal = Context::Background().WithCancel();
  // Called directly, so the task is settled when the call returns and no waiting is needed.
  s.impl().runTask(signal, Job{&s.impl(), id, "local", ""}, req);
  EXPECT_FALSE(ran.load());
  StoredTask t = TaskOf(s, id);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.Phase, "已停止");
  EXPECT_EQ(t.Message, "操作已取消");
  std::lock_guard lock(s.store().mu);
  // The events keep the task's state at each change, so they would reveal a brief "running" that
  // the final state no longer shows.
  for (const auto& e : *s.store().state.Events) EXPECT_NE(e.Task.Status, "running");
}

TEST(Tasks, FailedSaves) {
  Service s;
  std::atomic<int> runs{0};
  Latch release;
  s.impl().registerTaskBody("compare_data", [&](const Context&, const Job&, const TaskRequest&) {
    ++runs;
    release.Wait();
    return TaskOutcome{"{\"done\":1}", {}, {}, {}};
  });

  // The submission's own save.
  {
    // From here until Mend, saves into this directory fail.
    BrokenSaves broken(s.dir);
    Response r = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "store-fails"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, Problem("STORE_FAILED", "任务未受理，无法保存工作区。"));
    std::lock_guard lock(s.store().mu);
    // A refused submission must be undone in memory too: task, request record, event and event
    // number. A leftover request record would lead a retry to a task that was never accepted.
    EXPECT_TRUE(s.store().state.Tasks.empty());
    EXPECT_TRUE(s.store().state.Requests.empty());
    EXPECT_FALSE(s.store().state.Events.has_value());
    EXPECT_EQ(s.store().state.EventID, 0u);
    broken.Mend();
  }

  // The "running" mark: the body is not run, and the task fails in memory with the
  // save's message rather than staying queued with nothing to run it.
  {
    std::string id = newID();
    {
      // Saved while saving still works, so that the first save to fail is the one for the
      // "running" mark.
      std::lock_guard lock(s.store().mu);
      StoredTask t;
      t.ID = id;
      t.Kind = "compare_data";
      t.Status = "queued";
      t.Owner = "local";
      s.store().recordTask(id, t);
      ASSERT_TRUE(s.store().saveLocked());
    }
    BrokenSaves broken(s.dir);
    TaskRequest req;
    req.Kind = "compare_data";
    {
      std::lock_guard lock(s.inside().mu());
      // The job entry is made by hand because runTask is called directly; the check below shows
      // that runTask removes it on this path as well.
      s.inside().jobs().insert_or_assign(id, Context::Background().WithCancel());
    }
    s.impl().runTask(Context::Background().WithCancel(), Job{&s.impl(), id, "local", ""}, req);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(TaskOf(s, id).Status, "failed");
    // The message carries the system's reason for the failed save, so the user can see why the
    // task did not run.
    EXPECT_NE(TaskOf(s, id).Message.find("is a directory"), std::string::npos) << TaskOf(s, id).Message;
    std::lock_guard lock(s.inside().mu());
    EXPECT_EQ(s.inside().jobs().count(id), 0u);
    broken.Mend();
  }

  // The settling save: the settled state stays in memory and the next save carries it.
  Response r = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "settle-fails"));
  ASSERT_EQ(r.status, 202);
  std::string id = Field(r, "id");
  ASSERT_TRUE(Eventually([&] { return TaskOf(s, id).Status == "running"; }));
  // Broken only after "running" has been seen, so the next save to fail is the one that settles
  // the task.
  BrokenSaves broken(s.dir);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return TaskOf(s, id).Status == "succeeded"; }));
  EXPECT_EQ(Field(s.Get("/api/v1/tasks/" + id), "status"), "succeeded");
  // The task is already settled in memory, so the stop has nothing to save and answers normally
  // while saves still fail.
  Response stop = s.Request("POST", "/api/v1/tasks/" + id + "/stop");
  EXPECT_EQ(Field(stop, "status"), "succeeded");
  broken.Mend();
  // Any later save writes the whole state. This unrelated submission is what brings the settled
  // task to disk.
  EXPECT_EQ(s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "another-one")).status, 202);
  DiskState st;
  // Decoded from the file itself, since the service's memory held the right state even while saves
  // failed.
  ASSERT_TRUE(decodeState(ReadFile(s.dir + "/workspace.json"), st));
  EXPECT_EQ(st.Tasks.at(id).Status, "succeeded");
  EXPECT_EQ(st.Tasks.at(id).Result.text, "{\"done\":1}");
}

TEST(Tasks, StopRequestThatCannotBeSaved) {
  Service s;
  Latch started;
  s.impl().registerTaskBody("compare_data", [&](const Context& signal, const Job&, const TaskRequest&) {
    started.Open();
    // A cancel would end this wait early. The three seconds leave time for the failed stop and fit
    // within the ten-second wait below.
    signal.WaitFor(3s);
    return TaskOutcome{};
  });
  std::string id = Field(s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "stop-fails")), "id");
  ASSERT_TRUE(started.Wait());
  BrokenSaves broken(s.dir);
  // The request must be saved before the body is cancelled. In the other order a failed save would
  // answer with an error although the task had been stopped.
  Response stop = s.Request("POST", "/api/v1/tasks/" + id + "/stop");
  EXPECT_EQ(stop.status, 500);
  EXPECT_EQ(stop.body, Problem("STORE_FAILED", "无法保存停止请求。"));
  broken.Mend();
  // Nothing was cancelled: the body runs to its end.
  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(s, id).Status); }, 10s));
  EXPECT_EQ(TaskOf(s, id).Status, "succeeded");
}

}  // namespace
}  // namespace zarn::workbench::testing
