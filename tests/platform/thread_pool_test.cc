#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "platform/panic.h"
#include "support/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using kestrav_test::eventually;

TEST(ThreadPool, RecyclesFinishedThreadsAndEndsIdleOnes) {
  ThreadPool pool({.idle_timeout = 300ms});
  std::mutex m;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::latch ran(1);
    ASSERT_TRUE(pool.run([&] {
      std::lock_guard l(m);
      ids.insert(std::this_thread::get_id());
      ran.count_down();
    }));
    ran.wait();
    // Wait until the thread is idle again, so the next body can reuse it.
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }, 3s));
}

TEST(ThreadPool, NeverQueuesABodyBehindABlockedOne) {
  ThreadPool pool({.idle_timeout = 100ms});
  // Each body waits for all the others: this completes only when every body
  // has a thread of its own at the same time.
  constexpr int kBodies = 50;
  std::latch all_running(kBodies);
  std::atomic<int> done{0};
  for (int i = 0; i < kBodies; ++i) {
    ASSERT_TRUE(pool.run([&] {
      all_running.arrive_and_wait();
      ++done;
    }));
  }
  EXPECT_TRUE(eventually([&] { return done == kBodies; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(ThreadPool, ReleasesWhatABodyOwnsBeforeWaiting) {
  ThreadPool pool({.idle_timeout = 5s});
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  ASSERT_TRUE(pool.run([owned = std::move(owned)] {}));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ThreadPool, APanicEndsOnlyItsBody) {
  ThreadPool pool({.idle_timeout = 1s});
  ASSERT_TRUE(pool.run([] { platform::panic("boom"); }));
  std::latch ran(1);
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  ASSERT_TRUE(pool.run([&] { ran.count_down(); }));
  EXPECT_EQ(pool.threads(), 1u);
  ran.wait();
}

}  // namespace
}  // namespace platform
