#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zarn::net {

// Limits and time-outs of the server; the defaults are the service's.
struct Settings {
  size_t header_limit = 1 << 20;                                   // request line and headers
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);  // between requests
  // Each read of a body must bring bytes within this time, unless the route sets its own.
  std::chrono::milliseconds body_read_timeout = std::chrono::seconds(30);
  // The unread body of an answered request is discarded up to this size and time to
  // keep the connection; past either the connection closes.
  size_t drain_limit = 64 * 1024;
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(2);
  // Connections served at once; the rest are refused at accept. 0: as many as the
  // descriptor limit allows while leaving room for the rest of the process.
  size_t max_connections = 0;
};

// The connection cap that Settings::max_connections = 0 stands for, from the current
// descriptor limit.
size_t DefaultConnectionCap();

class Connection;

// One request as the handler sees it. Only the connection's own thread uses it.
class Request {
 public:
  const std::string& Method() const { return method_; }
  // The request target as sent ("/api/v1/tasks?after=3").
  const std::string& Target() const { return target_; }
  // The decoded path ("/api/v1/tasks").
  const std::string& Path() const { return path_; }
  // First value of a query parameter (decoded), or nothing.
  std::optional<std::string> Query(std::string_view name) const;
  // First value of a header (name ignoring case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The Host header (HTTP/1.1) or the host of an absolute-form target.
  const std::string& Host() const { return host_; }
  // The peer as "ip:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const { return remote_; }

  // Reads the whole body; fails when it holds more than `limit` bytes (the route's
  // limit, chosen after the headers) or when the connection breaks.
  Result<std::string> ReadBody(size_t limit);
  // Streaming read: up to `max` bytes into `out` (replacing it); an empty `out` means
  // the end of the body. Fails past `limit` bytes in total.
  Status ReadSome(std::string& out, size_t max, size_t limit);
  bool BodyDone() const;
  // A deadline for each body read that follows (nothing: the server's body read
  // limit, the default); a route that streams an upload moves it along as data arrives.
  void SetReadTimeout(std::optional<std::chrono::milliseconds> timeout);

 private:
  friend class Connection;
  Connection* conn_ = nullptr;
  std::string method_, target_, path_, host_, remote_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The answer to one request. Headers go out with the first flush or at the end of
// the handler; a body written without Flush() is sent with a Content-Length, a
// flushed one in chunks.
class ResponseWriter {
 public:
  // Replaces every value of the header; an empty value removes it.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::string GetHeader(std::string_view name) const;
  // The status to answer with (200 when never called); only before the headers went out.
  void WriteHeader(int status);
  int Status() const { return status_; }
  bool HeadersSent() const { return sent_; }
  // Appends to the body; fails once the connection is broken.
  zarn::Status Write(std::string_view bytes);
  // Sends the headers and what was written so far.
  zarn::Status Flush();
  // Gives up an answer that cannot be finished: nothing more is sent, and the connection
  // is closed without the end of the body, so the client cannot take it for whole.
  void Abandon();
  // A deadline for the writes that follow (nothing: no write deadline).
  void SetWriteTimeout(std::optional<std::chrono::milliseconds> timeout);

  // Waiting while a response streams: returns at `until`, at a Wake(), or when the
  // client has gone (or the server is closing the connection by force).
  enum class WaitResult { Timeout, Woken, Gone };
  WaitResult WaitUntil(Context::TimePoint until);
  // Thread-safe and sticky: a wake that comes while nobody waits ends the next wait at once.
  // The returned function may outlive the response.
  std::function<void()> Waker();

 private:
  friend class Connection;
  Connection* conn_ = nullptr;
  int status_ = 200;
  bool sent_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string pending_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The outcome of Serve() after Shutdown() or Close(): not a failure.
Error ServerClosed();
bool IsServerClosed(const Error& e);

// A plain HTTP/1.1 server: one thread per connection, serving its requests in turn.
class Server {
 public:
  explicit Server(Handler handler, Settings settings = {});
  ~Server();  // closes at once and waits for the connection threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" ("[::1]:0" for a free port). Returns the bound
  // address as "host:port".
  Result<std::string> Listen(std::string_view address);
  // Accepts and serves until Shutdown() or Close(), then returns ServerClosed().
  // Any other error is a failure of the listener.
  Status Serve();
  // Stops accepting, closes idle connections and waits for busy ones until `deadline`;
  // then closes what is left by force and returns a deadline error.
  Status Shutdown(Context::TimePoint deadline);
  // Closes the listener and every connection at once.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarn::net
