// GET task-events: every recorded change of the owner's tasks as server-sent events.

#include <algorithm>
#include <chrono>

#include "workbench/service_impl.h"

namespace zarn::workbench {

namespace {

// The resume point: digits only; past 64 bits it is the largest value; anything else is 0.
uint64_t ParseResumePoint(std::string_view s) {
  if (s.empty()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  return overflow ? UINT64_MAX : v;
}

// One frame of the stream. `forceID` writes the id line also for 0.
// A frame that cannot be written within the frame limit ends the stream.
Status sse(net::ResponseWriter& w, std::chrono::milliseconds frameLimit, std::string_view name, uint64_t id,
           std::string_view data, bool forceID = false) {
  w.SetWriteTimeout(frameLimit);
  std::string frame;
  if (id != 0 || forceID) frame += "id: " + std::to_string(id) + "\n";
  frame += "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += data;
  frame += "\n\n";
  ZARN_TRY(w.Write(frame));
  return w.Flush();
}

Status heartbeat(net::ResponseWriter& w, std::chrono::milliseconds frameLimit) {
  std::string data;
  json::Writer j(data);
  j.BeginObject();
  j.Key("time");
  j.String(now());
  j.EndObject();
  return sse(w, frameLimit, "heartbeat", 0, data);
}

}  // namespace

void ServiceImpl::events(net::Request& r, net::ResponseWriter& w, const std::string& owner) {
  w.SetHeader("Content-Type", "text/event-stream; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store, no-transform");
  w.SetHeader("X-Accel-Buffering", "no");
  w.WriteHeader(200);

  std::string last = r.Header("Last-Event-ID");
  uint64_t after = 0;
  if (!last.empty()) {
    after = ParseResumePoint(last);
  } else if (auto q = r.Query("after")) {
    after = ParseResumePoint(*q);
  }

  const std::chrono::milliseconds every = options_.Stream.heartbeat;
  const std::chrono::milliseconds frameLimit = options_.Stream.frameWrite;
  if (!heartbeat(w, frameLimit)) return;
  auto nextTick = Context::Clock::now() + every;
  auto wake = w.Waker();
  auto ending = streamsEnd_->Subscribe(wake);

  for (;;) {
    if (streamsEnd_->IsClosed()) return;
    std::shared_ptr<Signal> noted;
    uint64_t eventID = 0;
    uint64_t oldest = 0;  // id of the oldest kept event; 0 when none is kept
    std::vector<Event> list;
    {
      // Only the events after the resume point are copied: with many open streams each
      // change wakes all of them, and the lock is the one every save needs.
      std::lock_guard lock(store_->mu);
      noted = store_->updates;
      UserWorkspace& ws = store_->workspaceLocked(owner);
      eventID = ws.EventID;
      if (ws.Events && !ws.Events->empty()) {
        const auto& kept = *ws.Events;
        oldest = kept.front().ID;
        auto from = std::partition_point(kept.begin(), kept.end(), [&](const Event& e) { return e.ID <= after; });
        list.assign(from, kept.end());
      }
    }
    if (after > eventID || (oldest != 0 && oldest > after + 1)) {
      std::string data = "{\"eventId\":" + std::to_string(eventID) + "}";
      // The id line also for 0: a client keeps its last id otherwise and would
      // come back with the same stale point for ever.
      (void)sse(w, frameLimit, "snapshot.required", eventID, data, true);
      return;
    }
    for (const auto& e : list) {
      if (e.ID <= after || e.Owner != owner) continue;
      std::string_view name = terminal(e.Task.Status) ? "task.finished" : "task.updated";
      if (!sse(w, frameLimit, name, e.ID, json::Encode(e.Task))) return;
    }
    auto sub = noted->Subscribe(wake);
    for (;;) {
      auto result = w.WaitUntil(nextTick);
      if (result == net::ResponseWriter::WaitResult::Gone) return;
      if (result == net::ResponseWriter::WaitResult::Timeout) {
        if (!heartbeat(w, frameLimit)) return;
        auto t = Context::Clock::now();
        nextTick += every;
        if (nextTick <= t) nextTick = t + every;
      }
      break;
    }
    after = eventID;
  }
}

}  // namespace zarn::workbench
