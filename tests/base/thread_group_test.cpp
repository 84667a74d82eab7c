#include "base/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zarn {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, JoinWaitsForEveryThreadAndRefusesLaterStarts) {
  std::atomic<int> ended = 0;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ThreadGroup group;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Start([&, gate] {
      gate.wait();
      ++ended;
    }));
  }
  EXPECT_FALSE(group.WaitUntil(ThreadGroup::Clock::now() + 50ms));
  release.set_value();
  EXPECT_TRUE(group.WaitUntil(ThreadGroup::Clock::now() + 10s));
  group.Join();
  EXPECT_EQ(ended, 4);
  bool ran = false;
  EXPECT_FALSE(group.Start([&] { ran = true; }));
  group.Join();
  EXPECT_FALSE(ran);
}

// Each start joins the threads that have ended; under the sanitizers this catches a
// thread reaped while it still touches its entry.
TEST(ThreadGroup, ManyShortThreadsAllRunAndJoin) {
  ThreadGroup group;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(group.Start([&] { ++ended; }));
    if (i % 20 == 0) {
      ASSERT_TRUE(group.WaitUntil(ThreadGroup::Clock::now() + 10s));
    }
  }
  group.Join();
  EXPECT_EQ(ended, 200);
}

}  // namespace
}  // namespace zarn
