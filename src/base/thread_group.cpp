#include "base/thread_group.h"

#include <system_error>

namespace zarn {

bool ThreadGroup::Start(std::function<void()> work) {
  std::list<Member> finished;
  std::unique_lock lock(mu_);
  if (joined_) return false;
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), members_, it);
    it = next;
  }
  Member& m = members_.emplace_back();
  try {
    m.thread = std::jthread([this, &m, work = std::move(work)] {
      work();
      std::lock_guard lock(mu_);
      m.done = true;
      --running_;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    members_.pop_back();
    lock.unlock();
    return false;
  }
  ++running_;
  lock.unlock();
  // The finished ones have marked themselves done: joining them is short.
  finished.clear();
  return true;
}

bool ThreadGroup::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void ThreadGroup::Join() {
  std::list<Member> all;
  {
    std::lock_guard lock(mu_);
    joined_ = true;
    all.splice(all.end(), members_);
  }
  // Destroying a jthread joins it; no lock is held, so ending threads can mark themselves.
  all.clear();
}

}  // namespace zarn
