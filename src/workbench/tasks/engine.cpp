/*
 * Accepts task submissions, runs each accepted one on a thread and settles it with a final status.
 * startTask records and saves the task before its thread starts; runTask then marks it running,
 * calls the body for its kind and passes the outcome to settleTask. The request thread and the
 * task threads share the store's state, which is read and changed here under store_->mu or through
 * taskUpdate. A repeated submission is answered with the task already recorded instead of starting
 * another.
 */
#include "workbench/tasks/engine.h"

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "workbench/service_impl.h"

namespace zarn::workbench {

namespace {

// The limit is set on the context handed to the body. Nothing here interrupts a body that does not
// look at its context, so long work has to check it.
constexpr auto kTaskLimit = std::chrono::minutes(45);

std::string TaskJSON(const Task& t) { return json::Encode(t); }

}  // namespace

ZARN_JSON_FIELDS(TaskRequest,
    F<R, &R::RequestID>("requestId"),
    F<R, &R::Kind>("kind"),
    F<R, &R::SyncKind>("syncKind"),
    F<R, &R::Name>("name", O::Empty),
    F<R, &R::Description>("description", O::Empty),
    F<R, &R::UploadID>("uploadId", O::Empty),
    F<R, &R::SnapshotID>("snapshotId", O::Empty),
    F<R, &R::PlanID>("planId", O::Empty),
    F<R, &R::OriginalTaskID>("originalTaskId", O::Empty),
    F<R, &R::Source>("source"),
    F<R, &R::Target>("target"),
    F<R, &R::Tables>("tables"),
    F<R, &R::WriteModes>("writeModes", O::Empty),
    F<R, &R::PreserveLocalFields>("preserveLocalFields", O::Empty),
    F<R, &R::StructureColumns>("structureColumns", O::Empty),
    F<R, &R::Rule>("rule", O::Empty),
    F<R, &R::Fallback>("fallback", O::Empty))

std::string requestFingerprint(const TaskRequest& request) {
  TaskRequest copy = request;
  // The id is cleared so that equal parameters give equal fingerprints under different request
  // ids. Applying one plan first as "aaaaaaaa" and then as "bbbbbbbb" therefore matches in
  // st.Accepted, and the second call gets the first task.
  copy.RequestID.clear();
  return crypto::SHA256Hex(json::Encode(copy));
}

// These are the settled states; "queued", "running" and "stop_requested" are still open.
// settleTask and failInMemory leave a settled status as it is, so a new final status has to be
// added here too.
bool terminal(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled" || status == "partially_applied" ||
         status == "verification_required";
}

void failTask(StoredTask& t, const std::string& message) {
  t.Status = "failed";
  t.Phase = "执行失败";
  t.Message = message;
}

// An id is 32 hex digits, that is 16 bytes; the length is tested first so that other texts are not
// decoded at all.
bool isID(std::string_view text) { return text.size() == 32 && text::HexDecode(text).has_value(); }

Status Job::update(const std::function<void(StoredTask&)>& change) const {
  return server->store().taskUpdate(id, change);
}

Status Job::progress(std::string phase, std::string current, int64_t completed, int64_t total) const {
  return update([&](StoredTask& t) {
    t.Phase = phase;
    t.Current = current;
    t.Completed = completed;
    t.Total = total;
  });
}

// Precedence decides the status: entries in Pending outrank an error, and an error outranks the
// sync status. An apply that returns an error while one entry is pending ends as
// "verification_required", yet still shows the error's message.
void settleTask(StoredTask& t, const TaskOutcome& outcome, const std::string& encodedResult, bool isApply) {
  if (!terminal(t.Status)) {
    t.Status = "succeeded";
    t.Phase = "已完成";
    if (!t.Pending.empty()) {
      t.Status = "verification_required";
      t.Phase = "待核验";
    } else if (outcome.error) {
      if (outcome.error->Is(ErrorKind::Cancelled)) {
        t.Status = "cancelled";
        t.Phase = "已停止";
      } else {
        t.Status = "failed";
        t.Phase = "执行失败";
      }
    } else if (isApply && outcome.syncStatus) {
      // Only these three values change the outcome; with another sync status the task stays
      // "succeeded".
      const std::string& s = *outcome.syncStatus;
      if (s == "partial") {
        t.Status = "partially_applied";
        t.Phase = "部分完成";
      } else if (s == "cancelled") {
        t.Status = "cancelled";
        t.Phase = "已停止";
      } else if (s == "failed") {
        t.Status = "failed";
        t.Phase = "执行失败";
      }
    }
  }
  // Message and result are stored even when the status was already terminal, so a task settled
  // earlier still receives what its body returned.
  if (outcome.error) t.Message = outcome.error->message();
  t.Result.text = encodedResult;
}

ServiceImpl::Answer ServiceImpl::startTask(const std::string& user, const std::string& role,
                                           const std::string& owner, const TaskRequest& request) {
  (void)role;
  auto problemBody = [](int status, std::string_view code, std::string_view message, bool retryable = false) {
    return Answer{status, problemText(code, message, retryable)};
  };
  if (!kinds_.known(request.Kind) || !kinds_.body(request.Kind)) {
    return problemBody(400, "INVALID_TASK", "任务类型不受支持。");
  }
  if (!request.StructureColumns.empty() && request.Kind != "apply_plan") {
    return problemBody(400, "INVALID_STRUCTURE_SELECTION", "只有执行结构同步时才能指定选中的字段。");
  }
  // Both bounds are inclusive and count bytes: 8 and 128 pass, 7 and 129 are refused.
  if (request.RequestID.size() < 8 || request.RequestID.size() > 128) {
    return problemBody(400, "INVALID_REQUEST_ID", "缺少有效的任务提交标识。");
  }
  // The owner is part of the key, so two owners may use the same request id without meeting.
  std::string requestKey = owner + "/" + request.RequestID;
  std::string fingerprint = requestFingerprint(request);
  bool apply = request.Kind == "apply_plan";

  std::string taskID;
  std::string accepted;
  // A repeated submission answers the task as GET does, result included; a result kept
  // in a file is read once the store lock is released.
  std::optional<StoredTask> repeated;
  {
    // Look-up, insertion and save happen under one lock. If it were released in between, two equal
    // submissions could both find nothing and start the work twice.
    std::lock_guard lock(store_->mu);
    if (store_->maintenance) return problemBody(503, "MAINTENANCE", "程序正在准备更新，请稍后重试。", true);
    auto& st = store_->state;
    // A look-up that never adds a task: a record naming a missing one must not put an
    // empty task into the workspace.
    auto storedOrEmpty = [&](const std::string& taskID) -> StoredTask {
      auto it = st.Tasks.find(taskID);
      return it == st.Tasks.end() ? StoredTask{} : it->second;
    };
    // The same id with the same fingerprint is a retry and gets the earlier task; with another
    // fingerprint it is a conflict.
    if (auto it = st.Requests.find(requestKey); it != st.Requests.end()) {
      if (it->second.Fingerprint != fingerprint) {
        return problemBody(409, "REQUEST_CONFLICT", "同一提交标识对应的参数已变化。");
      }
      repeated = storedOrEmpty(it->second.TaskID);
    }
    std::string acceptKey;
    if (apply && !repeated) {
      if (!isID(request.PlanID)) return problemBody(400, "INVALID_PLAN", "缺少执行计划。");
      // A plan is accepted once per owner. A new request id with the same parameters is led to the
      // task already started, while changed parameters get 409.
      acceptKey = owner + "/" + request.PlanID;
      if (auto it = st.Accepted.find(acceptKey); it != st.Accepted.end()) {
        if (it->second.Fingerprint != fingerprint) {
          return problemBody(409, "PLAN_ALREADY_ACCEPTED", "该计划已启动，请生成新的比对计划。");
        }
        repeated = storedOrEmpty(it->second.TaskID);
      }
    }
    if (!repeated) {
      StoredTask task;
      task.ID = newID();
      task.Kind = request.Kind;
      task.Actor = user;
      task.Status = "queued";
      task.Phase = "等待执行";
      task.CreatedAt = now();
      task.Owner = owner;
      UserWorkspace& ws = store_->workspaceLocked(owner);
      // Copied before the task is recorded, so that a failed save can put the event list and its
      // counter back.
      auto eventsBefore = ws.Events;
      uint64_t eventIDBefore = ws.EventID;
      taskID = task.ID;
      store_->recordTask(taskID, std::move(task));
      st.Requests[requestKey] = RequestState{taskID, fingerprint};
      if (apply) st.Accepted[acceptKey] = RequestState{taskID, fingerprint};
      // On failure every change made above is undone. An entry left in Requests or Accepted would
      // answer later retries with a task that no thread will run.
      if (!store_->saveLocked()) {
        st.Tasks.erase(taskID);
        st.Requests.erase(requestKey);
        if (apply) st.Accepted.erase(acceptKey);
        UserWorkspace& w = store_->workspaceLocked(owner);
        w.Events = std::move(eventsBefore);
        w.EventID = eventIDBefore;
        return problemBody(500, "STORE_FAILED", "任务未受理，无法保存工作区。");
      }
      // Encoded under the lock and before the thread starts, so the answer shows the task as
      // queued.
      accepted = TaskJSON(st.Tasks[taskID]);
    }
  }
  if (repeated) {
    auto task = store_->shownTask(*repeated);
    if (!task) return problemBody(500, "STORE_FAILED", "无法读取任务结果。");
    return Answer{202, TaskJSON(*task)};
  }

  Context signal = Context::Background().WithTimeout(kTaskLimit).WithCancel();
  // The job is added before its thread starts; otherwise a quick task could reach removeJob first
  // and leave its entry behind.
  addJob(taskID, signal);
  Job job{this, taskID, owner, user};
  // The thread gets its own copies, since startTask returns while the task may still be running.
  // Only the service itself is shared, so it must outlive the thread.
  if (!taskThreads_.Start([this, signal, job, request] { runTask(signal, job, request); })) {
    removeJob(taskID);
    // No thread to run it: failed rather than queued for good.
    if (!store_->taskUpdate(taskID, [](StoredTask& t) { failTask(t, "任务线程无法启动。"); })) {
      failInMemory(taskID, "任务线程无法启动。");
    }
    std::lock_guard lock(store_->mu);
    accepted = TaskJSON(store_->state.Tasks[taskID]);
  }
  return Answer{202, accepted};
}

// Fallback for when a failure could not be saved. It takes the store lock itself, so callers must
// not hold it, and it ignores tasks that are missing or already settled.
void ServiceImpl::failInMemory(const std::string& taskID, const std::string& message) {
  std::lock_guard lock(store_->mu);
  auto it = store_->state.Tasks.find(taskID);
  if (it == store_->state.Tasks.end() || terminal(it->second.Status)) return;
  StoredTask t = it->second;
  failTask(t, message);
  store_->recordTask(taskID, std::move(t));
}

void ServiceImpl::runTask(Context signal, Job job, TaskRequest request) {
  // Needed on both ways out of runTask, and only after the task has its last state, so the job
  // stays registered until then.
  auto finish = [&] {
    signal.Cancel();
    removeJob(job.id);
  };
  bool stopRequested = false;
  // A stop may arrive while the task is still queued. Its status is then left alone instead of
  // being overwritten with "running", and the signal is cancelled below so that the body is not
  // called.
  auto marked = job.update([&](StoredTask& t) {
    if (t.Status == "stop_requested") {
      stopRequested = true;
      return;
    }
    t.Status = "running";
    t.Phase = "处理中";
  });
  if (stopRequested) signal.Cancel();
  if (!marked) {
    // Nothing will run the task again in this process: it must not stay queued or
    // stop_requested. Failed in memory, the next successful save carries it.
    failInMemory(job.id, marked.error().message());
    finish();
    return;
  }

  TaskOutcome outcome;
  if (auto err = signal.Err()) {
    outcome.error = *err;
  } else {
    const TaskBody* found = kinds_.body(request.Kind);
    if (!found) {
      outcome.error = Error("任务类型不受支持。");
    } else {
      // The body is copied, so a later set() for this kind cannot destroy the function while it
      // runs.
      TaskBody body = *found;
      // An exception becomes an error outcome, so the task still reaches the settling below
      // instead of staying "running".
      try {
        outcome = body(signal, job, request);
      } catch (const std::exception& e) {
        outcome = TaskOutcome{};
        outcome.error = Error(std::string("任务执行异常: ") + e.what());
      } catch (...) {
        outcome = TaskOutcome{};
        outcome.error = Error("任务执行异常");
      }
    }
  }

  // The result is kept in the standard JSON form; a text that is no JSON value is
  // left out rather than stored, since it would make workspace.json unreadable.
  std::string result;
  if (outcome.result) {
    if (auto v = json::Parse(*outcome.result)) result = json::Write(*v);
  }

  // A large result goes to a file of its own; should that fail it stays inline.
  std::string resultFile = outcome.result ? std::string() : outcome.resultFile;
  // An empty name means the result was not moved and stays inline. Otherwise the text is cleared,
  // so a task holds its result either inline or in a file, not in both.
  if (auto kept = store_->keepResult(job.id, result); kept && !kept->empty()) {
    resultFile = std::move(*kept);
    result.clear();
  }

  bool isApply = request.Kind == "apply_plan";
  // May run up to four times, three saves and once in memory, so it only assigns and must not move
  // result or resultFile away.
  auto settle = [&](StoredTask& t) {
    settleTask(t, outcome, result, isApply);
    t.ResultFile = resultFile;
  };
  // A settled task must not look unfinished while the service keeps running: try
  // the save again, and when it still fails keep the settled state in memory so that
  // the next successful save carries it.
  bool settled = false;
  // The waits before the second and third attempts are 200 ms and 400 ms, so failing saves delay
  // the end by about 600 ms plus their own time.
  for (int attempt = 0; attempt < 3 && !settled; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    settled = job.update(settle).has_value();
  }
  if (!settled) {
    std::lock_guard lock(store_->mu);
    auto it = store_->state.Tasks.find(job.id);
    if (it != store_->state.Tasks.end()) {
      StoredTask t = it->second;
      settle(t);
      store_->recordTask(job.id, std::move(t));
    }
  }
  finish();
}


}  // namespace zarn::workbench
