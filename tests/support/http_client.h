#pragma once

// Plain HTTP clients over loopback sockets, temporary folders and waiting helpers
// for the suites that run real servers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by "\n"
  std::string body;                            // de-chunked
  std::string raw;
  bool ok = false;  // a whole response was read
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses one response from the start of `raw`.
Response ParseResponse(const std::string& raw);

// Connects to "host:port" (optionally binding the local end), returns the socket or -1.
int Connect(const std::string& address, int rcvbuf = 0);
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes or `timeout` passes.
std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Sends the raw request text and reads the whole answer (the request should say Connection: close).
Response RawExchange(const std::string& address, const std::string& request);

// A latch that test bodies wait on.
class Latch {
 public:
  void Open();
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool IsOpen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until `pred` holds or the timeout passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zarn::testing
