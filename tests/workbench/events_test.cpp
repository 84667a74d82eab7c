// The task event stream over real connections.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/time.h"
#include "harness.h"

namespace zarn::workbench::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id is optional so that a frame without an id line can be told from one with an empty id.
// Heartbeats depend on the difference.
struct Frame {
  std::optional<std::string> id;
  std::string event, data;
};

// A client of the stream that decodes the chunked body as it arrives.
class Stream {
 public:
  // Sends the request and reads nothing yet; headers and frames are taken in by the first Next or
  // Ends. A non-zero rcvbuf is handed to Connect, which the stalled client uses to keep its buffer
  // small.
  Stream(Service& s, const std::string& query = {}, const std::vector<std::string>& headers = {}, int rcvbuf = 0) {
    fd_ = Connect(s.address, rcvbuf);
    std::string req = "GET /api/v1/task-events" + query + " HTTP/1.1\r\nHost: " + s.host + "\r\nCookie: " + s.Cookie() +
                      "\r\nAccept: text/event-stream\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    SendAll(fd_, req + "\r\n");
  }
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Returns the oldest complete frame, reading more only while none is buffered. The deadline is
  // fixed at entry, so several short reads share one timeout. Gives nullopt on timeout or at the
  // end of the connection, but frames already decoded are still handed out first.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = 5s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      // A blank line closes a frame. One chunk may hold half a frame or several, so the search
      // runs over the decoded body and not over chunks.
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end);
        body_ = body_.substr(end + 2);
        Frame f;
        for (const auto& line : text::Split(block, '\n')) {
          // rfind with position 0 tests for a prefix without searching further. For "id: 12" the
          // four characters "id: " are cut and "12" remains.
          if (line.rfind("id: ", 0) == 0) f.id = line.substr(4);
          if (line.rfind("event: ", 0) == 0) f.event = line.substr(7);
          if (line.rfind("data: ", 0) == 0) f.data = line.substr(6);
        }
        return f;
      }
      if (!Fill(until)) return std::nullopt;
    }
  }

  // True when the server ends the stream (the final chunk or the connection's end).
  bool Ends(std::chrono::milliseconds timeout = 5s) {
    auto until = Clock::now() + timeout;
    // Frames that arrive meanwhile stay in body_, so a later Next can still return them.
    while (!finished_ && !eof_) {
      if (!Fill(until)) break;
    }
    return finished_ || eof_;
  }

  const std::string& head() const { return head_; }

 private:
  // Does one poll and one recv. True means that bytes arrived, not that a frame is complete, so
  // callers look again and loop.
  bool Fill(Clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Stops here when less than a millisecond is left. A negative timeout passed to poll would
    // wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close gives 0 and a reset gives -1; both count as the end of the connection.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    Decode();
    return true;
  }
  void Decode() {
    // An empty head_ means the headers are still incomplete. They are kept up to and including the
    // last line's CRLF, and the body starts four bytes after the position found.
    if (head_.empty()) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 2);
      raw_ = raw_.substr(end + 4);
    }
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      // The size line is hexadecimal: "1a" announces 26 bytes.
      size_t n = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
      // A chunk of size zero is the regular end of a chunked body. It is recorded apart from eof_,
      // since the connection may stay open afterwards.
      if (n == 0) {
        finished_ = true;
        return;
      }
      // Waits until the chunk and its closing CRLF are there. For "5\r\nhello\r\n" eol is 1, so 1
      // + 2 + 5 + 2 = 10 bytes are needed; with fewer, raw_ stays untouched for the next call.
      if (raw_.size() < eol + 2 + n + 2) return;
      body_ += raw_.substr(eol + 2, n);
      raw_ = raw_.substr(eol + 2 + n + 2);
    }
  }

  int fd_ = -1;
  // Bytes move from raw_ to head_ once and then chunk by chunk to body_, from which Next removes
  // whole frames.
  std::string raw_, head_, body_;
  bool finished_ = false, eof_ = false;
};

// Records `count` changes of one task directly in the store.
std::string MakeChanges(Service& s, int count, const std::string& status = "running") {
  std::string id = newID();
  std::lock_guard lock(s.store().mu);
  StoredTask t;
  t.ID = id;
  t.Kind = "compare_data";
  t.Status = status;
  t.Owner = "local";
  t.Result.text = "{\"secret\":1}";
  for (int i = 0; i < count; ++i) {
    t.Completed = i;
    // Takes back the task as the store returned it, so the next round builds on the recorded
    // version. Each call yields one event, so a count of 5 in a fresh store gives the ids 1 to 5
    // although there is a single save.
    t = s.store().recordTask(id, t);
  }
  EXPECT_TRUE(s.store().saveLocked());
  return id;
}

// A heartbeat must carry no id, because an id line would move the point from which an event-stream
// client resumes. The ASSERT lines leave only this helper; the calling test carries on.
void ExpectHeartbeat(const std::optional<Frame>& f) {
  ASSERT_TRUE(f);
  EXPECT_EQ(f->event, "heartbeat");
  EXPECT_FALSE(f->id.has_value());
  auto v = json::Parse(f->data);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->Find("time"));
  EXPECT_TRUE(timeutil::ParseRFC3339(v->Find("time")->as_string()));
}

TEST(Events, StartsWithAHeartbeatAndDeliversChanges) {
  Service s;
  // Holds the task body back until the running event has been read, so the three changes can be
  // checked one at a time.
  Latch release;
  s.impl().registerTaskBody("compare_data", [&](const Context&, const Job&, const TaskRequest&) {
    release.Wait();
    return TaskOutcome{"{\"planId\":\"p\"}", {}, {}, {}};
  });
  Stream st(s);
  ExpectHeartbeat(st.Next());
  EXPECT_NE(st.head().find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos) << st.head();
  EXPECT_NE(st.head().find("Cache-Control: no-store, no-transform"), std::string::npos);
  EXPECT_NE(st.head().find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_NE(st.head().find("X-Content-Type-Options: nosniff"), std::string::npos);

  Response r = s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "events-1"));
  std::string id = json::Parse(r.body)->Find("id")->as_string();
  auto queued = st.Next();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->event, "task.updated");
  EXPECT_EQ(queued->id, "1");
  // The event carries the same JSON as the reply to the POST, whose body has one extra character
  // at the end, the newline.
  EXPECT_EQ(queued->data, r.body.substr(0, r.body.size() - 1));
  auto running = st.Next();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->id, "2");
  EXPECT_NE(running->data.find("\"status\":\"running\""), std::string::npos);
  release.Open();
  auto finished = st.Next();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->event, "task.finished");
  EXPECT_EQ(finished->id, "3");
  EXPECT_NE(finished->data.find("\"status\":\"succeeded\""), std::string::npos);
  // Events leave the result out, and a client has to fetch the task for it, as the next check
  // does.
  EXPECT_EQ(finished->data.find("result"), std::string::npos);
  EXPECT_NE(s.Get("/api/v1/tasks/" + id).body.find("\"result\":{\"planId\":\"p\"}"), std::string::npos);
}

TEST(Events, ResumesAfterTheLastEventId) {
  Service s;
  MakeChanges(s, 5);  // events 1..5
  // With events 1 to 5 stored, an unreadable or negative value starts from the beginning, and the
  // first of two "after" values counts. A Last-Event-ID header wins over the query: 1 against 4
  // starts at 2. An empty header leaves the query in force, so only 5 follows.
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {}, {"1", "2", "3", "4", "5"}},
      {"?after=abc", {}, {"1", "2", "3", "4", "5"}},
      {"?after=-1", {}, {"1", "2", "3", "4", "5"}},
      {"?after=3", {}, {"4", "5"}},
      {"?after=3&after=1", {}, {"4", "5"}},
      {"", {"Last-Event-ID: 2"}, {"3", "4", "5"}},
      {"?after=4", {"Last-Event-ID: 1"}, {"2", "3", "4", "5"}},
      {"?after=4", {"Last-Event-ID: "}, {"5"}},
      {"?after=5", {}, {}},
  };
  for (const auto& c : cases) {
    Stream st(s, c.query, c.headers);
    ExpectHeartbeat(st.Next());
    for (const auto& want : c.ids) {
      auto f = st.Next();
      ASSERT_TRUE(f) << c.query;
      EXPECT_EQ(f->id, want) << c.query;
      EXPECT_EQ(f->event, "task.updated");
    }
    // The wait of 300 ms is far below the default heartbeat interval of ten seconds, so no
    // heartbeat can be mistaken for an extra event.
    EXPECT_FALSE(st.Next(300ms)) << c.query;  // nothing more until the next change
  }
  // A stream that is up to date gets the next change.
  Stream st(s, "?after=5");
  ExpectHeartbeat(st.Next());
  // Gives the stream time to become idle, so the change has to wake it and is not simply found in
  // the first look at the stored events.
  std::this_thread::sleep_for(100ms);
  MakeChanges(s, 1);
  auto f = st.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, "6");
}

TEST(Events, TerminalStatusesAreFinishedEvents) {
  Service s;
  struct Case {
    std::string status, event;
  } cases[] = {
      {"queued", "task.updated"},          {"running", "task.updated"},      {"stop_requested", "task.updated"},
      {"succeeded", "task.finished"},      {"failed", "task.finished"},      {"cancelled", "task.finished"},
      {"partially_applied", "task.finished"}, {"verification_required", "task.finished"},
  };
  // Every call makes a new task with a single change, so the frames arrive in the order of the
  // table and can be compared row by row.
  for (const auto& c : cases) MakeChanges(s, 1, c.status);
  Stream st(s);
  ExpectHeartbeat(st.Next());
  for (const auto& c : cases) {
    auto f = st.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->event, c.event) << c.status;
    EXPECT_NE(f->data.find("\"status\":\"" + c.status + "\""), std::string::npos);
  }
}

TEST(Events, SnapshotRequiredWhenEventsAreGone) {
  Service s;
  // Nothing recorded yet: a resume point past the counter. The id line carries 0.
  {
    Stream st(s, "?after=5");
    ExpectHeartbeat(st.Next());
    auto f = st.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->event, "snapshot.required");
    EXPECT_EQ(f->id, "0");
    EXPECT_EQ(f->data, "{\"eventId\":0}");
    EXPECT_TRUE(st.Ends());
  }
  MakeChanges(s, 300);  // events 45..300 kept
  // The store keeps 300 - 45 + 1 = 256 events. A client at 44 can go on with 45, while one at 43
  // would miss 44 and needs a snapshot. A point beyond the counter, such as 301, is treated the
  // same, and the very long number must not wrap round into the valid range.
  struct Case {
    std::string query;
    bool snapshot;
    std::string first;
  } cases[] = {
      {"", true, ""},
      {"?after=43", true, ""},
      {"?after=44", false, "45"},
      {"?after=299", false, "300"},
      {"?after=301", true, ""},
      {"?after=99999999999999999999999", true, ""},
  };
  for (const auto& c : cases) {
    Stream st(s, c.query);
    ExpectHeartbeat(st.Next());
    auto f = st.Next();
    ASSERT_TRUE(f) << c.query;
    if (c.snapshot) {
      EXPECT_EQ(f->event, "snapshot.required") << c.query;
      // The id is the current counter, so a client that loads a snapshot can resume from it with
      // "after=300".
      EXPECT_EQ(f->id, "300");
      EXPECT_EQ(f->data, "{\"eventId\":300}");
      EXPECT_TRUE(st.Ends()) << c.query;
    } else {
      EXPECT_EQ(f->id, c.first) << c.query;
    }
  }
}

TEST(Events, HeartbeatEveryTenSecondsUnlessSetOtherwise) {
  EXPECT_EQ(StreamTimings{}.heartbeat, 10s);
  Service s([](Options& o) { o.Stream.heartbeat = 1500ms; });
  Stream st(s, "?after=0");
  ExpectHeartbeat(st.Next());
  auto start = Clock::now();
  auto f = st.Next(5s);
  ExpectHeartbeat(f);
  auto took = Clock::now() - start;
  // The lower bound is 5 percent under the interval: the clock starts when the first heartbeat has
  // been read, which is slightly later than its sending. The upper bound leaves room for a busy
  // machine.
  EXPECT_GE(took, 1425ms);
  EXPECT_LE(took, 2500ms);
}

TEST(Events, AGoneClientEndsItsStream) {
  Service s;
  {
    Stream st(s);
    ExpectHeartbeat(st.Next());
  }
  // The server notices the closed connection while idle: a new stream and a later
  // shutdown both complete at once (no thread is left waiting for a tick).
  auto start = Clock::now();
  // Heartbeats are ten seconds apart here, so a stream thread that woke only for the next one
  // would push the stop far beyond the 1.5 seconds allowed.
  s.Stop();
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// A client that stops reading is dropped once a frame cannot be written within the
// frame limit (8 seconds unless set otherwise).
TEST(Events, StalledClientIsEndedAfterTheFrameLimit) {
  EXPECT_EQ(StreamTimings{}.frameWrite, 8s);
  Service s([](Options& o) { o.Stream.frameWrite = 2s; });
  // The small receive buffer lets the server's writes to this client block early. Nothing is read
  // from it until the frame limit has long passed.
  Stream stalled(s, "", {}, 4096);
  Stream healthy(s);
  ExpectHeartbeat(healthy.Next());
  std::this_thread::sleep_for(200ms);
  // Large frames fill the socket buffers quickly.
  std::string id = newID();
  for (int i = 0; i < 12; ++i) {
    std::lock_guard lock(s.store().mu);
    StoredTask t;
    auto it = s.store().state.Tasks.find(id);
    // Later rounds continue from the stored task; the first finds none and starts with an empty
    // one.
    if (it != s.store().state.Tasks.end()) t = it->second;
    t.ID = id;
    t.Kind = "compare_data";
    t.Status = "running";
    t.Owner = "local";
    // One mebibyte per change, each filled with its own letter from 'a' to 'l', so that every
    // frame is large and differs from the one before.
    t.Current = std::string(1 << 20, static_cast<char>('a' + i));
    s.store().recordTask(id, t);
    ASSERT_TRUE(s.store().saveLocked());
  }
  auto filled = Clock::now();
  // The healthy stream gets all of them meanwhile.
  for (int i = 0; i < 12; ++i) {
    auto f = healthy.Next(10s);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->id, std::to_string(i + 1));
  }
  // Waits until four seconds after the last save, twice the frame limit set above. If reading the
  // healthy stream took longer than that, the duration is negative and the call returns at once.
  std::this_thread::sleep_for(filled + 4s - Clock::now());
  // Reading now finds the end of the connection after what was buffered.
  std::string rest = ReadUntilClose(stalled.fd(), 5s);
  // A non-blocking read tells the cases apart: 0 is an orderly close and most errors a broken
  // connection, while EAGAIN or EWOULDBLOCK means it is still open and merely silent.
  bool ended = false;
  {
    char c;
    ssize_t n = ::recv(stalled.fd(), &c, 1, MSG_DONTWAIT);
    ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  EXPECT_TRUE(ended);
  // The twelve frames hold 12 MiB of text alone. Receiving less shows that the stream was cut off
  // and not delivered late.
  EXPECT_LT(rest.size(), 12u << 20);
  // The healthy one still runs.
  MakeChanges(s, 1);
  auto f = healthy.Next(5s);
  while (f && f->event == "heartbeat") f = healthy.Next(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, "13");
}

}  // namespace
}  // namespace zarn::workbench::testing
