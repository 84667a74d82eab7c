#include "net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/thread_group.h"

namespace zarn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = Context::Clock;
using TimePoint = Context::TimePoint;

namespace {

constexpr int kServerClosedCode = 0x7a61;  // tells the closed outcome from failures
constexpr size_t kChunk = 64 * 1024;
// A connection holds its socket and its own I/O context (epoll, eventfd, timerfd).
constexpr size_t kDescriptorsPerConnection = 4;
constexpr size_t kConnectionCeiling = 8192;  // threads, whatever the descriptor limit

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Retry-After: 1\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";

// Header values never carry line breaks onto the wire.
std::string CleanHeaderText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string HTTPDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string StatusLine(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line.append(reason.data(), reason.size());
  if (reason.empty()) line += "Status";
  line += "\r\n";
  return line;
}

std::string PlainAnswer(int status, std::string_view body) {
  std::string out = StatusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

Error ServerClosed() {
  Error e("HTTP 服务已关闭", ErrorKind::Cancelled);
  e.WithCode(kServerClosedCode);
  return e;
}

bool IsServerClosed(const Error& e) { return e.kind() == ErrorKind::Cancelled && e.code() == kServerClosedCode; }

size_t DefaultConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;
  size_t limit = rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(rl.rlim_cur);
  // A quarter of the descriptors (at least 128) stays for database sockets, state
  // files and the window.
  size_t reserve = std::max<size_t>(128, limit / 4);
  size_t cap = limit > reserve ? (limit - reserve) / kDescriptorsPerConnection : 0;
  return std::clamp<size_t>(cap, 8, kConnectionCeiling);
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  Handler handler;
  Settings settings;

  asio::io_context accept_ioc;
  std::optional<tcp::acceptor> acceptor;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool shutting = false;  // no new requests: idle connections close
  bool closed = false;    // the listener is closed
  std::set<std::shared_ptr<Connection>> conns;  // to close them, idle or by force
  size_t cap = 0;                                // connections served at once
  ThreadGroup threads;                           // one per connection; joined by ~Server

  void Force(const std::shared_ptr<Connection>& c);
  void Remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  void CloseListener();  // with mu held
  // Takes over the accepted descriptor in every case.
  void Spawn(int fd, const tcp::endpoint& peer);
  bool Admit(int fd);
};

// The request parser: keeps the header fields as plain texts (with no size limit per
// field beyond the header limit) and hands body bytes to the reader that asks for them.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string* sink = nullptr;
  size_t want = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t Take(beast::string_view body, error_code& ec) {
    if (!sink || want == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(body.size(), want);
    sink->append(body.data(), n);
    want -= n;
    return n;
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code&) override {}
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> st) : st_(std::move(st)), sock_(ioc_), timer_(ioc_) {}

  void Serve();
  void Force() {
    forced_ = true;
    std::weak_ptr<Connection> weak = weak_from_this();
    asio::post(ioc_, [weak] {
      if (auto c = weak.lock()) {
        error_code ignored;
        c->sock_.cancel(ignored);
        c->sock_.close(ignored);
        c->timer_.cancel();
      }
    });
  }

  tcp::socket& socket() { return sock_; }
  std::string remote;
  bool idle = true;  // guarded by the server's mu

  // Request side
  Status ReadSome(std::string& out, size_t max, size_t limit);
  bool BodyDone() const { return parser_ && parser_->is_done(); }

  // Response side
  // Sends the headers when not yet sent and the pending body, or `body` in its place
  // when given (the pending body is then empty).
  zarn::Status Send(ResponseWriter& w, bool final, std::string_view body = {});
  ResponseWriter::WaitResult WaitUntil(TimePoint until);
  std::function<void()> Waker();
  void Abandon() {
    broken_ = true;
    close_after_ = true;
  }
  void SetWriteTimeout(std::optional<std::chrono::milliseconds> t) { write_timeout_ = t; }
  void SetReadTimeout(std::optional<std::chrono::milliseconds> t) { read_timeout_ = t; }

 private:
  // Runs one asynchronous operation on this connection's own context to its end,
  // cancelling it at the deadline.
  template <class Start>
  error_code Run(Start start, std::optional<TimePoint> deadline, size_t* bytes = nullptr) {
    if (forced_) return asio::error::operation_aborted;
    error_code result;
    bool done = false;
    bool timed_out = false;
    start([&](error_code ec, size_t n) {
      result = ec;
      if (bytes) *bytes = n;
      done = true;
      timer_.cancel();
    });
    if (deadline) {
      timer_.expires_at(*deadline);
      timer_.async_wait([&](error_code ec) {
        if (!ec && !done) {
          timed_out = true;
          error_code ignored;
          sock_.cancel(ignored);
        }
      });
    }
    ioc_.restart();
    ioc_.run();
    if (timed_out && (result == asio::error::operation_aborted || !result)) return asio::error::timed_out;
    if (forced_ && !result) return asio::error::operation_aborted;
    return result;
  }
  // The parts one after the other, in one gathered write.
  error_code WriteAll(std::string_view data, std::string_view more = {}, std::string_view last = {});
  std::optional<TimePoint> WriteDeadline() const {
    if (!write_timeout_) return std::nullopt;
    return Clock::now() + *write_timeout_;
  }
  // The steps of one exchange; each false ends the connection.
  bool AwaitRequest(bool first, TimePoint accepted);  // readable before the header or idle limit
  bool ReadHeader(bool first, TimePoint accepted);    // answers 431 or 400 itself
  bool PrepareRequest(Request& req);                  // answers 400 for a bad Host or target
  bool ParseTarget(Request& req);
  void Answer(Request& req, ResponseWriter& w);
  bool KeepAlive();  // after the answer: whether the next request may follow
  bool Drain();
  void LingeringClose();

  std::shared_ptr<Server::State> st_;
  asio::io_context ioc_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::atomic<bool> forced_{false};
  std::atomic<bool> wake_pending_{false};
  bool waiting_ = false;
  bool wake_hit_ = false;
  bool broken_ = false;       // writing failed or the client went: nothing more is sent
  bool read_broken_ = false;  // the body was not read to its end: the connection ends after this answer
  bool close_after_ = false;  // the response says Connection: close
  bool chunked_ = false;
  int64_t declared_ = -1;  // bytes still owed of a length the handler declared before flushing
  bool head_ = false;
  bool http10_ = false;
  bool continue_sent_ = false;
  bool expect_continue_ = false;
  bool answered_ = false;  // the response's headers went out
  size_t body_read_ = 0;
  TimePoint drain_until_ = TimePoint::max();  // while discarding a body
  std::optional<std::chrono::milliseconds> write_timeout_;
  std::optional<std::chrono::milliseconds> read_timeout_;
};

// ---------------------------------------------------------------------------
// Request

std::optional<std::string> Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (text::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (text::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers_) {
    if (text::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

Result<std::string> Request::ReadBody(size_t limit) {
  std::string body, piece;
  for (;;) {
    ZARN_TRY(conn_->ReadSome(piece, kChunk, limit));
    if (piece.empty()) return body;
    body += piece;
  }
}

Status Request::ReadSome(std::string& out, size_t max, size_t limit) { return conn_->ReadSome(out, max, limit); }

bool Request::BodyDone() const { return conn_->BodyDone(); }

void Request::SetReadTimeout(std::optional<std::chrono::milliseconds> timeout) { conn_->SetReadTimeout(timeout); }

// ---------------------------------------------------------------------------
// ResponseWriter

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers_, [&](const auto& h) { return text::EqualFoldASCII(h.first, name); });
  if (!value.empty()) headers_.emplace_back(CleanHeaderText(name), CleanHeaderText(value));
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(CleanHeaderText(name), CleanHeaderText(value));
}

std::string ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (text::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  if (!sent_ && status >= 100 && status <= 999) status_ = status;
}

zarn::Status ResponseWriter::Write(std::string_view bytes) {
  // A large piece once the headers are out goes straight to the socket, not copied first.
  if (sent_ && pending_.empty() && bytes.size() >= kChunk) return conn_->Send(*this, false, bytes);
  pending_.append(bytes);
  if (sent_ || pending_.size() >= kChunk) return conn_->Send(*this, false);
  return Ok();
}

zarn::Status ResponseWriter::Flush() { return conn_->Send(*this, false); }

void ResponseWriter::Abandon() {
  pending_.clear();
  conn_->Abandon();
}

void ResponseWriter::SetWriteTimeout(std::optional<std::chrono::milliseconds> timeout) {
  conn_->SetWriteTimeout(timeout);
}

ResponseWriter::WaitResult ResponseWriter::WaitUntil(Context::TimePoint until) { return conn_->WaitUntil(until); }

std::function<void()> ResponseWriter::Waker() { return conn_->Waker(); }

// ---------------------------------------------------------------------------
// Connection

Status Connection::ReadSome(std::string& out, size_t max, size_t limit) {
  out.clear();
  if (!parser_ || parser_->is_done()) return Ok();
  if (read_broken_ || broken_) return Fail(Error::IO("读取请求正文失败"));
  if (expect_continue_ && !continue_sent_) {
    // Once the answer has begun the client is told nothing more: it sends no body.
    if (answered_) return Fail(Error::IO("请求正文未发送"));
    continue_sent_ = true;
    if (auto ec = WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      broken_ = true;
      return Fail(Error::IO("读取请求正文失败: " + ec.message()));
    }
  }
  // One byte past the limit is enough to know that the body is too large.
  size_t room = limit >= body_read_ ? limit - body_read_ + 1 : 1;
  max = std::max<size_t>(1, std::min(max, room));
  size_t got = 0;
  while (got == 0 && !parser_->is_done()) {
    parser_->sink = &out;
    parser_->want = max;
    error_code ec = Run(
        [&](auto handler) {
          bhttp::async_read_some(sock_, buf_, *parser_,
                                 [handler](error_code e, size_t n) mutable { handler(e, n); });
        },
        std::min(Clock::now() + read_timeout_.value_or(st_->settings.body_read_timeout), drain_until_));
    parser_->sink = nullptr;
    parser_->want = 0;
    got = out.size();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      read_broken_ = true;
      out.clear();
      return Fail(Error::IO("读取请求正文失败: " + ec.message()));
    }
  }
  body_read_ += got;
  if (body_read_ > limit) {
    read_broken_ = true;  // the rest is not read; the connection cannot be reused
    out.clear();
    return Fail(Error("请求正文超过长度上限", ErrorKind::Invalid));
  }
  return Ok();
}

error_code Connection::WriteAll(std::string_view data, std::string_view more, std::string_view last) {
  if (data.empty() && more.empty() && last.empty()) return {};
  const std::array<asio::const_buffer, 3> parts{asio::buffer(data.data(), data.size()),
                                                asio::buffer(more.data(), more.size()),
                                                asio::buffer(last.data(), last.size())};
  return Run(
      [&](auto handler) {
        asio::async_write(sock_, parts, [handler](error_code e, size_t n) mutable { handler(e, n); });
      },
      WriteDeadline());
}

zarn::Status Connection::Send(ResponseWriter& w, bool final, std::string_view body) {
  if (broken_ && w.sent_) return Fail(Error::IO("连接已断开"));
  std::string out;
  if (!w.sent_) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->shutting) close_after_ = true;
    }
    if (text::EqualFoldASCII(w.GetHeader("Connection"), "close") || read_broken_) close_after_ = true;
    out = StatusLine(w.status_);
    bool has_date = false;
    for (const auto& [k, v] : w.headers_) {
      if (text::EqualFoldASCII(k, "Content-Length") || text::EqualFoldASCII(k, "Transfer-Encoding") ||
          text::EqualFoldASCII(k, "Connection")) {
        continue;
      }
      if (text::EqualFoldASCII(k, "Date")) has_date = true;
      out += k + ": " + v + "\r\n";
    }
    if (!has_date) out += "Date: " + HTTPDate() + "\r\n";
    bool body_allowed = BodyAllowed(w.status_);
    if (final) {
      auto declared = text::ParseInt64(w.GetHeader("Content-Length"));
      if (head_ && body_allowed && declared && *declared >= 0) {
        // HEAD tells the length that GET would send.
        out += "Content-Length: " + std::to_string(*declared) + "\r\n";
      } else if (body_allowed) {
        out += "Content-Length: " + std::to_string(w.pending_.size()) + "\r\n";
      }
    } else if (auto length = text::ParseInt64(w.GetHeader("Content-Length")); body_allowed && length && *length >= 0) {
      // A streamed body of known length (a file) keeps its length for the client.
      declared_ = *length;
      out += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else if (body_allowed) {
      if (http10_) {
        close_after_ = true;
      } else {
        chunked_ = true;
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (expect_continue_ && !continue_sent_ && !BodyDone()) close_after_ = true;
    if (close_after_) out += "Connection: close\r\n";
    out += "\r\n";
    w.sent_ = true;
    answered_ = true;
    if (!body_allowed || head_) {
      w.pending_.clear();
      declared_ = -1;
    }
    if (!chunked_ && declared_ < 0) {
      out += w.pending_;
      w.pending_.clear();
    }
  }
  if (head_) {
    w.pending_.clear();
    body = {};
  }
  // The body goes out from where it lies, beside the framing, not copied into it.
  std::string_view data = body.empty() ? std::string_view(w.pending_) : body;
  std::string after;
  if (chunked_) {
    if (!data.empty()) {
      char hex[32];
      int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
      out.append(hex, n);
      after = "\r\n";
    }
    if (final) after += "0\r\n\r\n";
  } else if (declared_ >= 0) {
    // Never more than declared, and a short body ends the connection.
    if (int64_t(data.size()) > declared_) data = data.substr(0, size_t(declared_));
    declared_ -= int64_t(data.size());
    if (final && declared_ > 0) close_after_ = true;
  }
  if (broken_) {
    w.pending_.clear();
    return Fail(Error::IO("连接已断开"));
  }
  error_code ec = WriteAll(out, data, after);
  w.pending_.clear();
  if (ec) {
    broken_ = true;
    return Fail(Error::IO("写入响应失败: " + ec.message()));
  }
  return Ok();
}

ResponseWriter::WaitResult Connection::WaitUntil(TimePoint until) {
  using R = ResponseWriter::WaitResult;
  if (forced_ || broken_) return R::Gone;
  if (wake_pending_.exchange(false)) return R::Woken;
  bool gone = false;
  bool timed = false;
  wake_hit_ = false;
  waiting_ = true;
  char scratch[512];
  std::function<void()> arm = [&] {
    sock_.async_read_some(asio::buffer(scratch), [&](error_code ec, size_t) {
      if (!ec) {
        arm();  // a streaming response has no use for anything the client sends
        return;
      }
      if (ec != asio::error::operation_aborted) {
        gone = true;
        timer_.cancel();
      }
    });
  };
  arm();
  timer_.expires_at(until);
  timer_.async_wait([&](error_code ec) {
    if (!ec) {
      timed = true;
      error_code ignored;
      sock_.cancel(ignored);
    }
  });
  ioc_.restart();
  ioc_.run();
  waiting_ = false;
  if (forced_ || gone) {
    broken_ = true;
    return R::Gone;
  }
  if (wake_hit_ || wake_pending_.exchange(false)) {
    wake_pending_ = false;
    return R::Woken;
  }
  (void)timed;
  return R::Timeout;
}

std::function<void()> Connection::Waker() {
  std::weak_ptr<Connection> weak = weak_from_this();
  return [weak] {
    auto c = weak.lock();
    if (!c) return;
    c->wake_pending_ = true;
    asio::post(c->ioc_, [weak] {
      auto c = weak.lock();
      if (!c || !c->waiting_ || !c->wake_pending_) return;  // already taken by a wait
      c->wake_hit_ = true;
      error_code ignored;
      c->sock_.cancel(ignored);
      c->timer_.cancel();
    });
  };
}

bool Connection::Drain() {
  // Only a small body that arrives promptly is worth keeping the connection for; a
  // client that stalls or sends more loses it.
  const size_t limit = st_->settings.drain_limit;
  drain_until_ = Clock::now() + st_->settings.drain_timeout;
  size_t drained = 0;
  std::string piece;
  bool done = true;
  while (!parser_->is_done()) {
    if (!ReadSome(piece, kChunk, body_read_ + limit)) {
      done = false;
      break;
    }
    drained += piece.size();
    if (piece.empty() || drained > limit) {
      done = parser_->is_done();
      break;
    }
  }
  drain_until_ = TimePoint::max();
  return done;
}

void Connection::LingeringClose() {
  // Closing with unread input would reset the connection and could destroy the answer
  // before the client reads it: stop sending, then discard input for a moment.
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  char scratch[4096];
  TimePoint until = Clock::now() + std::chrono::milliseconds(500);
  while (!forced_ && Clock::now() < until) {
    size_t n = 0;
    error_code ec = Run(
        [&](auto handler) {
          sock_.async_read_some(asio::buffer(scratch), [handler](error_code e, size_t k) mutable { handler(e, k); });
        },
        until, &n);
    if (ec) break;
  }
}

void Connection::Answer(Request& req, ResponseWriter& w) {
  try {
    st_->handler(req, w);
  } catch (...) {
    if (!w.sent_) {
      w.headers_.clear();
      w.pending_.clear();
      w.status_ = 500;
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.pending_ = "500 Internal Server Error";
    }
    close_after_ = true;
  }
}

bool Connection::AwaitRequest(bool first, TimePoint accepted) {
  if (buf_.size() == 0) {
    TimePoint limit = first ? accepted + st_->settings.read_header_timeout : Clock::now() + st_->settings.idle_timeout;
    error_code ec = Run(
        [&](auto handler) {
          sock_.async_wait(tcp::socket::wait_read, [handler](error_code e) mutable { handler(e, 0); });
        },
        limit);
    if (ec) return false;
  }
  std::lock_guard lock(st_->mu);
  if (st_->shutting) return false;
  idle = false;
  return true;
}

bool Connection::ReadHeader(bool first, TimePoint accepted) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(st_->settings.header_limit));
  parser_->body_limit(boost::none);
  TimePoint header_deadline =
      first ? accepted + st_->settings.read_header_timeout : Clock::now() + st_->settings.read_header_timeout;
  error_code ec = Run(
      [&](auto handler) {
        bhttp::async_read_header(sock_, buf_, *parser_, [handler](error_code e, size_t n) mutable { handler(e, n); });
      },
      header_deadline);
  if (!ec) return true;
  if (ec == bhttp::error::header_limit) {
    WriteAll(PlainAnswer(431, "431 Request Header Fields Too Large"));
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    WriteAll(PlainAnswer(400, "400 Bad Request"));
  }
  return false;
}

bool Connection::PrepareRequest(Request& req) {
  req.conn_ = this;
  req.method_ = parser_->method;
  req.target_ = parser_->target;
  req.remote_ = remote;
  req.headers_ = std::move(parser_->fields);
  int host_count = 0;
  for (const auto& f : req.headers_) {
    if (text::EqualFoldASCII(f.first, "Host")) ++host_count;
  }
  http10_ = parser_->version < 11;
  head_ = req.method_ == "HEAD";
  expect_continue_ = !http10_ && text::EqualFoldASCII(req.Header("Expect"), "100-continue");
  continue_sent_ = false;
  answered_ = false;
  body_read_ = 0;
  read_broken_ = false;
  chunked_ = false;
  declared_ = -1;
  close_after_ = !parser_->keep_alive();
  write_timeout_.reset();
  read_timeout_.reset();
  wake_pending_ = false;

  bool bad = host_count > 1 || (!http10_ && host_count == 0);
  if (!bad) bad = !ParseTarget(req);
  if (bad) WriteAll(PlainAnswer(400, "400 Bad Request"));
  return !bad;
}

bool Connection::ParseTarget(Request& req) {
  std::string_view target = req.target_;
  boost::urls::url_view u;
  if (auto parsed = boost::urls::parse_origin_form(target)) {
    u = *parsed;
  } else if (auto abs = boost::urls::parse_absolute_uri(target)) {
    u = *abs;
  } else {
    return false;
  }
  try {
    req.path_ = u.path();
    if (req.path_.empty()) req.path_ = "/";
    for (auto p : u.params()) req.query_.emplace_back(p.key, p.has_value ? p.value : std::string());
    // The authority of an absolute-form target overrides the Host header, as a proxy
    // or a client library would take it.
    req.host_ = u.has_authority() ? std::string(u.encoded_host_and_port()) : req.Header("Host");
  } catch (...) {
    return false;
  }
  return true;
}

bool Connection::KeepAlive() {
  if (broken_) return false;
  // A client that waits for "100 Continue" never got it: its body is not coming.
  if (expect_continue_ && !continue_sent_ && !parser_->is_done()) return false;
  if (read_broken_ || !parser_->is_done()) {
    if (read_broken_ || !Drain()) {
      LingeringClose();
      return false;
    }
  }
  if (close_after_) return false;
  std::lock_guard lock(st_->mu);
  if (st_->shutting) return false;
  idle = true;
  return true;
}

void Connection::Serve() {
  bool first = true;
  TimePoint accepted = Clock::now();
  for (;;) {
    if (!AwaitRequest(first, accepted)) break;
    bool headerRead = ReadHeader(first, accepted);
    first = false;
    if (!headerRead) break;
    Request req;
    if (!PrepareRequest(req)) break;
    ResponseWriter w;
    w.conn_ = this;
    Answer(req, w);
    if (!Send(w, true)) break;
    if (!KeepAlive()) break;
  }
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

// ---------------------------------------------------------------------------
// Server

void Server::State::Force(const std::shared_ptr<Connection>& c) { c->Force(); }

void Server::State::CloseListener() {
  if (closed) return;
  closed = true;
  if (!acceptor) return;
  if (serving) {
    asio::post(accept_ioc, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor->close(ignored);
    });
  } else {
    error_code ignored;
    acceptor->close(ignored);
  }
}

bool Server::State::Admit(int fd) {
  std::lock_guard lock(mu);
  if (!shutting && conns.size() < cap) return true;
  // Refused at once and without a thread: a short answer if the socket takes it now.
  (void)::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
  return false;
}

void Server::State::Spawn(int fd, const tcp::endpoint& peer) {
  if (!Admit(fd)) return;
  std::shared_ptr<Connection> c;
  try {
    // The connection's own I/O context needs descriptors of its own, which may run out.
    c = std::make_shared<Connection>(shared_from_this());
  } catch (...) {
    ::close(fd);
    return;
  }
  error_code ec;
  c->socket().assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Small frames of a stream must go out at once, not wait for the previous one's ACK.
  c->socket().set_option(tcp::no_delay(true), ec);
  c->remote = FormatEndpoint(peer);
  std::lock_guard lock(mu);
  if (shutting) return;  // the socket closes with c
  conns.insert(c);
  // Started under the lock, so a shutdown never finds the connection listed but not yet running.
  bool started = threads.Start([self = shared_from_this(), c] {
    try {
      c->Serve();
    } catch (...) {
      // a connection that fails unexpectedly is dropped; the server goes on
    }
    self->Remove(c);
  });
  if (!started) conns.erase(c);
}

Server::Server(Handler handler, Settings settings) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->settings = settings;
  // Writes to a closed socket must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  Close();
  state_->threads.Join();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->serving; });
}

Result<std::string> Server::Listen(std::string_view address) {
  std::lock_guard lock(state_->mu);
  if (state_->acceptor) return Fail("HTTP 服务已在监听");
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("监听地址无效: " + std::string(address), ErrorKind::Invalid);
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = text::ParseUint64(port_text);
  if (!port || *port > 65535) return Fail("监听地址无效: " + std::string(address), ErrorKind::Invalid);
  if (host.empty()) host = "0.0.0.0";
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail("监听地址无效: " + std::string(address), ErrorKind::Invalid);
  tcp::endpoint ep(ip, static_cast<unsigned short>(*port));

  int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::IO(std::string("listen: ") + std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::IO("listen tcp " + std::string(address) + ": " + std::strerror(err)));
  }
  state_->acceptor.emplace(state_->accept_ioc);
  state_->acceptor->assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    state_->acceptor.reset();
    return Fail(Error::IO("listen: " + ec.message()));
  }
  auto local = state_->acceptor->local_endpoint(ec);
  if (ec) return Fail(Error::IO("listen: " + ec.message()));
  return FormatEndpoint(local);
}

Status Server::Serve() {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return Fail(ServerClosed());
    if (!st->acceptor) return Fail("HTTP 服务尚未监听");
    if (st->serving) return Fail("HTTP 服务已在运行");
    st->serving = true;
    st->cap = st->settings.max_connections ? st->settings.max_connections : DefaultConnectionCap();
  }
  std::optional<Error> failure;
  std::function<void()> accept = [&] {
    st->acceptor->async_wait(tcp::acceptor::wait_read, [&](error_code ec) {
      if (ec) {
        if (ec != asio::error::operation_aborted) failure = Error::IO("accept: " + ec.message());
        return;
      }
      for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(st->acceptor->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                           SOCK_CLOEXEC);
        if (fd < 0) {
          int err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
          if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors for now: wait a little rather than spin or give up.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
          }
          failure = Error::IO(std::string("accept: ") + std::strerror(err));
          return;
        }
        tcp::endpoint peer;
        size_t n = std::min<size_t>(len, peer.capacity());
        std::memcpy(peer.data(), &ss, n);
        peer.resize(n);
        try {
          st->Spawn(fd, peer);
        } catch (...) {
          // Whatever set-up failed has already let go of the socket; keep accepting.
        }
      }
      accept();
    });
  };
  accept();
  st->accept_ioc.restart();
  st->accept_ioc.run();
  std::lock_guard lock(st->mu);
  st->serving = false;
  st->cv.notify_all();
  if (st->closed) return Fail(ServerClosed());
  if (failure) return Fail(*failure);
  return Fail(ServerClosed());
}

Status Server::Shutdown(Context::TimePoint deadline) {
  auto st = state_;
  std::unique_lock lock(st->mu);
  st->shutting = true;
  st->CloseListener();
  for (const auto& c : st->conns) {
    if (c->idle) st->Force(c);
  }
  lock.unlock();
  if (st->threads.WaitUntil(deadline)) return Ok();
  lock.lock();
  for (const auto& c : st->conns) st->Force(c);
  return Fail(Error::DeadlineExceeded());
}

void Server::Close() {
  auto st = state_;
  std::lock_guard lock(st->mu);
  st->shutting = true;
  st->CloseListener();
  for (const auto& c : st->conns) st->Force(c);
}

}  // namespace zarn::net
