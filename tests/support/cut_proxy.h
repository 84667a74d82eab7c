#pragma once

// A loopback TCP proxy in front of a database server that can lose the link at the
// one moment a client cannot recover from: around its COMMIT. It reads the client's
// side of the PostgreSQL or MySQL protocol just far enough to see a simple-query
// COMMIT; everything else is copied through untouched, both ways.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::testing {

class CutProxy {
 public:
  enum class Protocol { Postgres, MySQL };
  enum class Cut {
    None,
    AfterCommit,   // forward the COMMIT, then drop both sides before any answer
    BeforeCommit,  // drop both sides instead of forwarding the COMMIT
  };

  // Listens on 127.0.0.1 on a free port and forwards every connection to host:port.
  CutProxy(Protocol protocol, std::string host, int port);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }
  // Arms the cut for the next COMMIT seen on any connection; it fires once.
  void arm(Cut cut) { cut_.store(cut); }
  // How many times a cut fired.
  int fired() const { return fired_.load(); }

 private:
  struct Link;
  void acceptLoop();
  void pumpClient(std::shared_ptr<Link> link);
  static void pumpServer(std::shared_ptr<Link> link);

  Protocol protocol_;
  std::string host_;
  int upstreamPort_;
  int listenFD_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Cut> cut_{Cut::None};
  std::atomic<int> fired_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zarn::testing
