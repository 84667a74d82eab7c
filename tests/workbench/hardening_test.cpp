// The service against a hostile local neighbour: connection floods under a low
// descriptor limit, stalled bodies, absolute-form targets and foreign Host names.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace zarn::workbench::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the peer closes the socket; the time it took, or nothing past `limit`.
std::optional<std::chrono::milliseconds> ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto start = Clock::now();
  char buf[4096];
  while (Clock::now() - start < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  return std::nullopt;
}

std::string Health(const std::string& host) {
  return "GET /api/v1/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// The service in a child process whose descriptor limit is `limit`; the child serves
// until its control pipe closes and then exits 0, so any abort shows in its status.
struct LimitedChild {
  pid_t pid = -1;
  int control = -1;
  std::string address;

  explicit LimitedChild(rlim_t limit) {
    int addr[2], ctl[2];
    if (::pipe(addr) != 0 || ::pipe(ctl) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(addr[0]);
      ::close(ctl[1]);
      rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
      int rc = 0;
      try {
        Service s;
        std::string a = s.address + "\n";
        (void)!::write(addr[1], a.data(), a.size());
        char c;
        while (::read(ctl[0], &c, 1) > 0) {
        }
        s.Stop();
      } catch (...) {
        rc = 2;
      }
      ::_exit(rc);
    }
    ::close(addr[1]);
    ::close(ctl[0]);
    control = ctl[1];
    char buf[128];
    ssize_t n = ::read(addr[0], buf, sizeof buf);
    ::close(addr[0]);
    if (n > 1) address.assign(buf, size_t(n) - 1);
  }
  bool Alive() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  // Ends the child; its exit status (-1 when it died of a signal).
  int Finish() {
    ::close(control);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(Hardening, ConnectionFloodUnderALowDescriptorLimit) {
  constexpr int kFlood = 3000;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kFlood + 200) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kFlood + 500);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < kFlood + 200) GTEST_SKIP() << "the descriptor limit of this machine is below " << kFlood + 200;

  LimitedChild child(512);
  ASSERT_FALSE(child.address.empty());
  // Idle connections, and headers whose announced body never comes, without the cookie.
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = Connect(child.address);
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) {
      (void)SendAll(fd, "POST /api/v1/tasks HTTP/1.1\r\nHost: " + child.address +
                            "\r\nContent-Length: 1000\r\nContent-Type: application/json\r\n\r\n");
    }
    flood.push_back(fd);
  }
  // Answered or refused, but never an abort.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child.Alive());
  // Room is left for the service's own files and database sockets.
  EXPECT_LT(ListDir("/proc/" + std::to_string(child.pid) + "/fd").size(), 512u - 64u);
  Response during = RawExchange(child.address, Health(child.address));
  EXPECT_TRUE(during.status == 200 || during.status == 503 || !during.ok) << during.raw;
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return RawExchange(child.address, Health(child.address)).status == 200; }, 20s));
  EXPECT_TRUE(child.Alive());
  EXPECT_EQ(child.Finish(), 0);
}

TEST(Hardening, StalledBodiesEnd) {
  Service s([](Options& o) {
    o.HTTP.body_read_timeout = 300ms;
    o.HTTP.drain_timeout = 300ms;
  });
  struct Case {
    std::string name;
    bool cookie;
    std::string sent;  // of the 1000 bytes announced
  } cases[] = {
      {"with the cookie, nothing sent", true, ""},
      {"with the cookie, a part sent", true, "{\"requestId\":"},
      {"refused without the cookie", false, ""},
  };
  for (const auto& c : cases) {
    int fd = Connect(s.address);
    ASSERT_GE(fd, 0);
    std::string req = "POST /api/v1/tasks HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 1000\r\n";
    if (c.cookie) req += "Cookie: " + s.Cookie() + "\r\n";
    ASSERT_TRUE(SendAll(fd, req + "\r\n" + c.sent));
    auto closed = ClosedWithin(fd, 5s);
    ::close(fd);
    ASSERT_TRUE(closed.has_value()) << c.name;
    EXPECT_LT(closed->count(), 3000) << c.name;
  }
  // A refused request whose small body arrives keeps its connection.
  int fd = Connect(s.address);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /api/v1/tasks HTTP/1.1\r\nHost: " + s.host + "\r\nContent-Length: 2\r\n\r\n{}" +
                              Health(s.host)));
  std::string raw = ReadUntilClose(fd, 5s);
  ::close(fd);
  EXPECT_NE(raw.find("401"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"ready\""), std::string::npos) << raw;
}

TEST(Hardening, HostGateCoversAbsoluteTargetsThePageAndAssets) {
  Service s;
  struct Case {
    std::string target, host;
    int status;
  } cases[] = {
      {"http://evil.example/api/v1/workspace", s.host, 403},
      {"http://evil.example/api/v1/health", s.host, 403},
      {"http://" + s.host + "/api/v1/health", "evil.example", 200},
      {"http://" + s.host + "/api/v1/workspace", s.host, 200},
      {"/", "evil.example", 403},
      {"/index.html", "evil.example:80", 403},
      {"/assets/app.js", "rebound.example", 403},
      {"http://evil.example/assets/app.js", s.host, 403},
      {"/", s.host, 200},
      {"/assets/app.js", "localhost", 200},
      {"/favicon.svg", "[::1]", 200},
  };
  for (const auto& c : cases) {
    std::string req = "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nCookie: " + s.Cookie() +
                      "\r\nConnection: close\r\n\r\n";
    Response r = RawExchange(s.address, req);
    EXPECT_EQ(r.status, c.status) << c.target << " Host " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("zarn"), std::string::npos) << c.target;
    }
  }
}

}  // namespace
}  // namespace zarn::workbench::testing
