// The tasks routes: submit, list, read one and ask one to stop.

#include "platform/files.h"
#include "workbench/service_impl.h"

namespace zarn::workbench {

namespace {

std::string TaskWithoutResult(const Task& t) {
  Task copy = t;
  copy.Result = {};
  return json::Encode(copy);
}

// The task's JSON text up to its result, which the caller sends next, then "}".
std::string TaskBeforeResult(const Task& t) {
  std::string head = TaskWithoutResult(t);
  head.pop_back();  // the closing brace
  head += ",\"result\":";
  return head;
}

// The task's JSON text, its result (the last member) sent as it is
// rather than copied into one text first: a comparison's result may be hundreds of
// megabytes.
void respondTask(net::ResponseWriter& w, int status, Task t) {
  std::string result = std::move(t.Result.text);
  t.Result = {};
  if (result.empty()) {
    ServiceImpl::respond(w, status, json::Encode(t));
    return;
  }
  ServiceImpl::respondParts(w, status, {TaskBeforeResult(t), result, "}"});
}

// A task whose result is kept in a file, answered as respondTask would answer it but
// with the result sent from the file piece by piece through one small buffer, never
// read whole first: a comparison's result may be hundreds of megabytes.
enum class FromFile { Sent, Failed, Small };
FromFile respondTaskFromFile(net::ResponseWriter& w, const Repository& store, const StoredTask& stored) {
  const std::string path = platform::JoinPath(store.dir, stored.ResultFile);
  auto file = platform::OpenFileAt(store.folder.Get(), store.dir, stored.ResultFile);
  if (!file) return FromFile::Failed;
  auto size = platform::FileSize(*file, path);
  if (!size) return FromFile::Failed;
  // Results this small are never kept in files; leave any such one to the whole read.
  if (*size < 2) return FromFile::Small;
  const std::string head = TaskBeforeResult(stored);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(head);
  // The file ends with the newline of a state file, which the answer leaves out.
  int64_t at = 0;
  char last = 0;
  constexpr size_t kPiece = 1 << 20;
  Status read = platform::ReadPieces(*file, path, kPiece, [&](std::string_view piece) -> Status {
    at += static_cast<int64_t>(piece.size());
    if (at > *size) return Fail(Error::IO("任务结果文件在读取时改变"));
    if (at == *size) {
      last = piece.back();
      piece.remove_suffix(1);
    }
    return w.Write(piece);
  });
  if (!read || at != *size) {
    // The headers are out: the answer can only be cut short, never ended as if whole.
    w.Abandon();
    return FromFile::Sent;
  }
  if (last != '\n') (void)w.Write(std::string_view(&last, 1));
  (void)w.Write("}");
  (void)w.Write("\n");
  return FromFile::Sent;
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
  // The task is copied under the store lock; a result kept in a file is read after it.
  auto stored = [&](StoredTask& out) {
    std::lock_guard lock(store_->mu);
    auto it = store_->state.Tasks.find(taskID);
    if (it == store_->state.Tasks.end() || it->second.Owner != id.owner) return false;
    out = it->second;
    return true;
  };
  if (m == "GET" && (rest.size() == 1 || rest[1] == "result")) {
    StoredTask copy;
    if (stored(copy) && !copy.ResultFile.empty()) {
      switch (respondTaskFromFile(w, *store_, copy)) {
        case FromFile::Sent: return;
        case FromFile::Failed: problem(w, 500, "STORE_FAILED", "无法读取任务结果。"); return;
        case FromFile::Small: break;
      }
    }
  }
  auto read = [&](Task& out) -> std::optional<bool> {
    StoredTask copy;
    if (!stored(copy)) return false;
    auto shown = store_->shownTask(copy);
    if (!shown) return std::nullopt;
    out = std::move(*shown);
    return true;
  };
  Task body;
  auto found = read(body);
  if (!found) {
    problem(w, 500, "STORE_FAILED", "无法读取任务结果。");
    return;
  }
  if (!*found) {
    problem(w, 404, "NOT_FOUND", "找不到任务。");
    return;
  }
  if (m == "GET" && (rest.size() == 1 || rest[1] == "result")) {
    respondTask(w, 200, std::move(body));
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
    if (!read(body).value_or(false)) {
      problem(w, 500, "STORE_FAILED", "无法读取任务结果。");
      return;
    }
    respondTask(w, 200, std::move(body));
    return;
  }
  problem(w, 404, "NOT_FOUND", "找不到此任务接口。");
}

}  // namespace zarn::workbench
