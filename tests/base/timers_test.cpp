#include "base/timers.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvex::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What ran, in order, on the timers' thread.
struct Ran {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::function<void()> Record(std::string name) {
    return [this, name] {
      std::lock_guard lk(mu);
      names.push_back(name);
      cv.notify_all();
    };
  }
  bool Await(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return names.size() >= n; });
  }
  std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    return names;
  }
};

// Callbacks run in time order once their time has come, not before; a
// cancelled one never runs; one added from a callback runs as well.
TEST(Timers, OrderCancelAndChaining) {
  ManualClock clk;
  Timers t(clk);
  Ran ran;
  auto t0 = clk.Now();
  t.At(t0 + 3s, ran.Record("c"));
  t.At(t0 + 1s, ran.Record("a"));
  auto dropped = t.At(t0 + 2s, ran.Record("dropped"));
  t.At(t0 + 2s, [&] {
    ran.Record("b")();
    t.At(clk.Now(), ran.Record("from b"));
  });
  EXPECT_TRUE(t.Cancel(dropped));
  EXPECT_FALSE(t.Cancel(dropped));
  EXPECT_EQ(t.Pending(), 3u);
  clk.AwaitWaiters(1);
  clk.Advance(2s);
  ASSERT_TRUE(ran.Await(3));
  EXPECT_THAT(ran.Names(), ElementsAre("a", "b", "from b"));
  clk.Advance(1s);
  ASSERT_TRUE(ran.Await(4));
  EXPECT_THAT(ran.Names(), ElementsAre("a", "b", "from b", "c"));
  EXPECT_EQ(t.Pending(), 0u);
}

// The thread waits on the clock only while something is pending, so a test
// can tell a task that waits for its tick from one still at work.
TEST(Timers, WaitsOnTheClockOnlyWhilePending) {
  ManualClock clk;
  Timers t(clk);
  Ran ran;
  EXPECT_EQ(clk.Waiters(), 0u);
  t.At(clk.Now() + 1s, ran.Record("a"));
  clk.AwaitWaiters(1);
  clk.Advance(1s);
  ASSERT_TRUE(ran.Await(1));
  for (int i = 0; i < 2000 && clk.Waiters() != 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clk.Waiters(), 0u);
}

// On the real clock a callback runs soon after its time; the end drops
// what is still pending without running it.
TEST(Timers, RealTimeAndEnd) {
  Ran ran;
  {
    Timers t(RealTime());
    t.At(Clock::now() + 20ms, ran.Record("soon"));
    t.At(Clock::now() + 1h, ran.Record("never"));
    ASSERT_TRUE(ran.Await(1));
  }
  EXPECT_THAT(ran.Names(), ElementsAre("soon"));
}

}  // namespace
}  // namespace quorvex::base
