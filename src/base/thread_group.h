#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zarn {

// Threads that one owner starts and joins: none is detached, and a finished one is
// joined when the next starts, so a long-running owner does not collect them.
class ThreadGroup {
 public:
  using Clock = std::chrono::steady_clock;

  ThreadGroup() = default;
  ~ThreadGroup() { Join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `work` on a new thread; false when no thread could be started or the group
  // is already joined (then `work` never runs).
  bool Start(std::function<void()> work);

  // Waits until every thread has ended or `deadline` passes; true when none runs.
  bool WaitUntil(Clock::time_point deadline);

  // Refuses further starts and joins every thread. Never called from one of its threads.
  void Join();

 private:
  struct Member {
    bool done = false;    // declared first so that it outlives the join of `thread`
    std::jthread thread;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Member> members_;
  size_t running_ = 0;
  bool joined_ = false;
};

}  // namespace zarn
