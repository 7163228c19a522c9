#include "http/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>

namespace quorvex::http {
namespace {

// One thread, one waiting place: the third job is refused and stays with the
// caller intact, so it can be answered or retried; the accepted ones all run.
TEST(WorkerPool, BoundedQueueRefusesAndKeepsTheJob) {
  std::latch release(1), started(1);
  std::atomic<int> ran{0};
  WorkerPool pool(1, 1);
  std::function<void()> blocker = [&] {
    started.count_down();
    release.wait();
    ++ran;
  };
  ASSERT_TRUE(pool.Submit(blocker));
  started.wait();  // the only thread is busy from here on
  std::function<void()> queued = [&] { ++ran; };
  EXPECT_TRUE(pool.Submit(queued));
  std::function<void()> over = [&] { ran += 100; };
  EXPECT_FALSE(pool.Submit(over));
  ASSERT_TRUE(over) << "a refused job is left with the caller";
  release.count_down();
  pool.Stop();  // runs what is queued, then joins
  EXPECT_EQ(ran, 2);
  over();
  EXPECT_EQ(ran, 102);

  std::function<void()> late = [&] { ++ran; };
  EXPECT_FALSE(pool.Submit(late)) << "a stopped pool takes nothing";
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace quorvex::http
