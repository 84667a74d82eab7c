// The tasks routes: submit, list, read one and ask one to stop.

#include "workbench/service_impl.h"

namespace zarn::workbench {

namespace {

std::string TaskJSON(const Task& t) { return json::Encode(t); }

std::string TaskWithoutResult(const Task& t) {
  Task copy = t;
  copy.Result = {};
  return json::Encode(copy);
}

}  // namespace

void ServiceImpl::tasks(net::Request& r, net::ResponseWriter& w, const Identity& id,
                        const std::vector<std::string>& rest) {
  const std::string& m = r.Method();
  if (rest.empty()) {
    if (m == "POST") {
      TaskRequest request;
      if (!decode(r, w, request)) return;
      Answer a = startTask(id.Username, id.Role, id.owner, request);
      respond(w, a.status, a.body);
      return;
    }
    if (m == "GET") {
      std::string out;
      json::Writer j(out);
      j.BeginObject();
      j.Key("tasks");
      j.BeginArray();
      {
        std::lock_guard lock(store_->mu);
        for (const auto& [tid, t] : store_->state.Tasks) {
          if (t.Owner != id.owner) continue;
          j.Raw(TaskWithoutResult(t));
        }
        j.EndArray();
        j.Key("eventId");
        j.Uint(store_->workspaceLocked(id.owner).EventID);
      }
      j.EndObject();
      respond(w, 200, out);
      return;
    }
    problem(w, 404, "NOT_FOUND", "找不到任务。");
    return;
  }
  if (rest.size() > 2 || !isID(rest[0])) {
    problem(w, 404, "NOT_FOUND", "找不到任务。");
    return;
  }
  const std::string& taskID = rest[0];
  auto read = [&](std::string& out) {
    std::lock_guard lock(store_->mu);
    auto it = store_->state.Tasks.find(taskID);
    if (it == store_->state.Tasks.end() || it->second.Owner != id.owner) return false;
    out = TaskJSON(it->second);
    return true;
  };
  std::string body;
  if (!read(body)) {
    problem(w, 404, "NOT_FOUND", "找不到任务。");
    return;
  }
  if (m == "GET" && (rest.size() == 1 || rest[1] == "result")) {
    respond(w, 200, body);
    return;
  }
  if (m == "POST" && rest.size() == 2 && rest[1] == "stop") {
    bool wasTerminal = false;
    {
      std::lock_guard lock(store_->mu);
      wasTerminal = terminal(store_->state.Tasks[taskID].Status);
    }
    if (!wasTerminal) {
      auto saved = store_->taskUpdate(taskID, [](StoredTask& t) {
        if (!terminal(t.Status)) t.Status = "stop_requested";
      });
      if (!saved) {
        problem(w, 500, "STORE_FAILED", "无法保存停止请求。");
        return;
      }
      cancelJob(taskID);
    }
    read(body);
    respond(w, 200, body);
    return;
  }
  problem(w, 404, "NOT_FOUND", "找不到此任务接口。");
}

}  // namespace zarn::workbench
