#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/timers.h"
#include "sampling/holds.h"
#include "sampling/hooks.h"
#include "sampling/phases.h"
#include "sampling/sampler.h"
#include "sampling/slots.h"

namespace quorvex::sampling {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A sample function whose samples the test finishes by hand, recording
// when each started.
class HeldSamples {
 public:
  explicit HeldSamples(base::ManualClock& clk) : clk_(clk) {}
  SampleFunc Func() {
    return [this](const base::Context&, std::function<void()> finished) {
      std::lock_guard lk(mu_);
      starts_.push_back(clk_.Now() - origin_);
      open_.push_back(std::move(finished));
      cv_.notify_all();
    };
  }
  // Finishes the sample in progress, here.
  void Finish() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      ASSERT_FALSE(open_.empty());
      f = std::move(open_.back());
      open_.pop_back();
    }
    f();
  }
  // Waits until n samples have started (a tick runs on the timers' thread).
  bool AwaitStarts(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return starts_.size() >= n; });
  }
  std::vector<base::Clock::duration> Starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  base::ManualClock& clk_;
  base::Clock::time_point origin_ = clk_.Now();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Clock::duration> starts_;
  std::vector<std::function<void()>> open_;
};

// At once; then on the grid of the period at the monitor's phase (the
// manual clock starts at a whole hour, on every phase-0 grid); ticks missed
// during a long sample collapse into one taken at its end; never two at a
// time; the end waits for the sample in progress.
TEST(Sampling, PacesOnItsPhaseAndEnds) {
  struct {
    double phase;
    std::vector<base::Clock::duration> starts;  // the first at once
  } cases[] = {
      {0, {0s, 10s, 35s, 40s}},
      {0.25, {0s, 12500ms, 37500ms, 42500ms}},
      {0.95, {0s, 9500ms, 34500ms, 39500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    base::ManualClock clk;
    base::Timers timers(clk);
    HeldSamples held(clk);
    std::atomic<int> ends = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    StartSampling(ctx, timers, 10s, c.phase, held.Func(), [&] { ends++; });
    ASSERT_THAT(held.Starts(), ::testing::ElementsAre(0s));
    clk.Advance(3s);
    held.Finish();  // the first grid instant after 3 s is next
    EXPECT_EQ(timers.Pending(), 1u);
    clk.Advance(c.starts[1] - 3s);
    ASSERT_TRUE(held.AwaitStarts(2));
    clk.Advance(25s);  // two ticks fall due meanwhile
    EXPECT_EQ(held.Starts().size(), 2u) << "a tick started a sample while one was in progress";
    held.Finish();  // the collapsed tick: a sample at once
    ASSERT_EQ(held.Starts().size(), 3u);
    held.Finish();
    clk.Advance(c.starts[3] - c.starts[2]);  // back on the grid
    ASSERT_TRUE(held.AwaitStarts(4));
    cancel();
    EXPECT_EQ(ends.load(), 0) << "ended while a sample was in progress";
    held.Finish();
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(held.Starts(), c.starts);
    EXPECT_EQ(timers.Pending(), 0u);
  }
}

// However many monitors come and go, their phases stay spread: no slot of
// a hundredth of the interval holds more than twice its share.
TEST(Phases, StaySpreadAsMonitorsComeAndGo) {
  Phases p;
  std::vector<double> taken;
  auto crowdedSlot = [&] {
    std::vector<int> slots(100);
    for (double f : taken) slots.at(static_cast<std::size_t>(f * 100))++;
    return *std::max_element(slots.begin(), slots.end());
  };
  for (int i = 0; i < 200; ++i) taken.push_back(p.Take());
  EXPECT_EQ(taken.front(), 0);
  for (double f : taken) ASSERT_TRUE(f >= 0 && f < 1) << f;
  EXPECT_LE(crowdedSlot(), 4);  // the mean is 2
  // A third go; as many come back: they fill the gaps left.
  for (int i = 0; i < 200; i += 3) p.Give(taken[i]);
  std::vector<double> kept;
  for (int i = 0; i < 200; ++i) {
    if (i % 3 != 0) kept.push_back(taken[i]);
  }
  taken = kept;
  while (taken.size() < 200) taken.push_back(p.Take());
  EXPECT_LE(crowdedSlot(), 4);
}

// The cap: a run waits for a slot until its deadline, in the order it came;
// a released slot goes to the first waiter; the end of its context or of the
// slots gives up the wait.
TEST(Slots, WaitUntilTheDeadlineInOrder) {
  base::ManualClock clk;
  base::Timers timers(clk);
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string name) {
    return [&, name](bool got) {
      std::lock_guard lk(mu);
      events.push_back(name + (got ? " got" : " gave up"));
    };
  };
  auto seen = [&] {
    std::lock_guard lk(mu);
    return events;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    Slots slots(timers, 2);
    const auto t0 = clk.Now();
    slots.Acquire(ctx, t0 + 2s, record("a"));
    slots.Acquire(ctx, t0 + 2s, record("b"));
    slots.Acquire(ctx, t0 + 2s, record("c"));  // waits
    slots.Acquire(ctx, t0 + 5s, record("d"));  // waits longer
    auto [dctx, dcancel] = base::WithCancel(ctx);
    slots.Acquire(dctx, t0 + 5s, record("e"));  // waits, then its context ends
    EXPECT_EQ(slots.InUse(), 2u);
    EXPECT_THAT(seen(), ElementsAre("a got", "b got"));
    dcancel();
    clk.Advance(2s);
    for (int i = 0; i < 2000 && seen().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(seen(), ElementsAre("a got", "b got", "e gave up", "c gave up"));
    slots.Release();  // to d, the first still waiting
    EXPECT_EQ(seen().back(), "d got");
    EXPECT_EQ(slots.InUse(), 2u);
    slots.Release();
    slots.Release();
    EXPECT_EQ(slots.InUse(), 0u);
    slots.Acquire(ctx, t0, record("f"));  // a free slot needs no time
    EXPECT_EQ(seen().back(), "f got");
    slots.Acquire(ctx, t0 + 1h, record("g"));
    slots.Acquire(ctx, t0 + 1h, record("h"));  // waits until the slots end
  }
  EXPECT_EQ(seen().back(), "h gave up");
  EXPECT_EQ(timers.Pending(), 0u);
}

// Ended while waiting for a tick: the end comes at once and the tick is
// dropped; ended before the start: one sample, then the end.
TEST(Sampling, EndsWhenIdleOrAlreadyEnded) {
  for (bool endedFirst : {false, true}) {
    SCOPED_TRACE(endedFirst ? "ended before the start" : "idle");
    base::ManualClock clk;
    base::Timers timers(clk);
    HeldSamples held(clk);
    std::atomic<int> ends = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (endedFirst) cancel();
    StartSampling(ctx, timers, 0s, 0, held.Func(), [&] { ends++; });
    held.Finish();
    EXPECT_EQ(ends.load(), endedFirst ? 1 : 0);
    cancel();
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(timers.Pending(), 0u);
    clk.Advance(1h);
    EXPECT_EQ(held.Starts().size(), 1u);
  }
}

TEST(WindowSeconds, WholeSecondsAtLeastOne) {
  EXPECT_EQ(WindowSeconds(500ms), 1);
  EXPECT_EQ(WindowSeconds(0ms), 1);
  EXPECT_EQ(WindowSeconds(2900ms), 2);
  EXPECT_EQ(WindowSeconds(10s), 10);
}

// A hold keeps new samples of its pipeline off for the settling time from
// when no sample runs; it waits for the one in progress, and only for its
// own pipeline's; a hold whose context ends stops waiting.
TEST(InputHolds, WaitForTheSampleThenSettle) {
  base::ManualClock clk;
  InputHolds holds(clk);
  ASSERT_TRUE(holds.Begin("a"));
  EXPECT_FALSE(holds.Begin("a")) << "two samples of one input at once";
  ASSERT_TRUE(holds.Begin("b"));
  auto held =
      std::async(std::launch::async, [&] { holds.Hold(base::Context::Background(), "a", 10s); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "did not wait for the sample";
  holds.End("b");
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "woke for another pipeline";
  clk.Advance(5s);  // the sample takes its time: the settling counts from its end
  holds.End("a");
  held.get();
  EXPECT_FALSE(holds.Begin("a"));
  EXPECT_TRUE(holds.Begin("b"));
  holds.End("b");
  clk.Advance(9s);
  EXPECT_FALSE(holds.Begin("a"));
  clk.Advance(1s);
  ASSERT_TRUE(holds.Begin("a"));
  holds.End("a");

  // No sample runs: the hold returns at once.
  holds.Hold(base::Context::Background(), "c", 1s);
  EXPECT_FALSE(holds.Begin("c"));

  ASSERT_TRUE(holds.Begin("d"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cut = std::async(std::launch::async, [&, ctx = ctx] { holds.Hold(ctx, "d", 1s); });
  cancel();
  cut.get();
  holds.End("d");
}

}  // namespace
}  // namespace quorvex::sampling
