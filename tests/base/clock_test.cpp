/*
 * Exercises tickers, the one-slot Kick, the combined wait and sleeping, mostly on a ManualClock
 * that moves only through Advance, so due times are exact. Tests with a second thread must make
 * sure it has reacted or registered before advancing again, because unattended ticks merge into
 * one.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvex::base {
namespace {

using namespace std::chrono_literals;

// Consumes the tick it reports, so two calls in a row can differ.
bool tickPending(Ticker& t) { return t.Take(); }

TEST(TickerTest, OnePendingTickAndTheGridIsKept) {
  ManualClock clk;
  auto t = clk.NewTicker(5s);
  EXPECT_FALSE(tickPending(*t));
  clk.Advance(4999ms);
  EXPECT_FALSE(tickPending(*t));
  clk.Advance(1ms);
  EXPECT_TRUE(tickPending(*t));
  EXPECT_FALSE(tickPending(*t)) << "a tick is taken once";

  // Five periods pass unattended: one tick, not five.
  clk.Advance(27s);  // now 32s; ticks were due at 10..30s
  EXPECT_TRUE(tickPending(*t));
  EXPECT_FALSE(tickPending(*t));
  // Had the grid restarted at the take at 32s, the next tick would be due at 37s and this would
  // fail.
  clk.Advance(3s);  // 35s is on the grid of the creation
  EXPECT_TRUE(tickPending(*t));
}

TEST(TickerTest, ResetRetimesAtOnceAndKeepsADueTick) {
  ManualClock clk;
  auto t = clk.NewTicker(5s);
  clk.Advance(3s);
  t->Reset(10s);
  EXPECT_EQ(t->Period(), 10s);
  clk.Advance(2s);  // the old grid's 5s passes without a tick
  EXPECT_FALSE(tickPending(*t));
  clk.Advance(8s);  // 13s: one new period after the reset
  EXPECT_TRUE(tickPending(*t));

  t->Reset(0s);  // ignored
  t->Reset(-1s);
  EXPECT_EQ(t->Period(), 10s);

  clk.Advance(10s);  // due at 23s, not taken before the re-time
  t->Reset(1s);
  // After the reset the next tick is due at 24s, so the one taken at 23s is the old one, kept.
  EXPECT_TRUE(tickPending(*t));
}

TEST(TickerTest, StopDropsThePendingTickAndResetRestarts) {
  ManualClock clk;
  auto t = clk.NewTicker(1s);
  clk.Advance(1s);
  t->Stop();
  EXPECT_FALSE(tickPending(*t));
  clk.Advance(10s);
  EXPECT_FALSE(tickPending(*t));
  t->Reset(2s);
  clk.Advance(2s);
  EXPECT_TRUE(tickPending(*t));
}

TEST(TickerTest, WaitingTaskWakesOnAdvanceAndOnCancel) {
  ManualClock clk;
  auto t = clk.NewTicker(1s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ticks{0};
  std::thread waiter([&, ctx = ctx] {
    while (t->Wait(ctx)) ticks++;
  });
  // Waits for each tick to be counted before advancing again. Two quick advances could leave a
  // single pending tick, and the count would never reach 3.
  for (int i = 1; i <= 3; i++) {
    clk.Advance(1s);
    while (ticks.load() < i) std::this_thread::sleep_for(1ms);
  }
  cancel();
  waiter.join();
  EXPECT_EQ(ticks.load(), 3);
}

TEST(TickerTest, RealTickerTicks) {
  auto t = RealTime().NewTicker(5ms);
  // The limit turns a ticker that never fires into a failure instead of a hang.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(t->Wait(ctx));
  EXPECT_TRUE(t->Wait(ctx));
  t->Stop();
  // Six of the former 5ms periods, enough for a ticker still running to show itself.
  auto [short_ctx, c2] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(t->Wait(short_ctx)) << "a stopped ticker never ticks";
}

TEST(KickTest, AtMostOnePending) {
  Kick k;
  EXPECT_FALSE(k.Take());
  EXPECT_TRUE(k.Send());
  EXPECT_FALSE(k.Send()) << "the second send is dropped";
  EXPECT_TRUE(k.Pending());
  EXPECT_TRUE(k.Take());
  EXPECT_FALSE(k.Take());
  EXPECT_TRUE(k.Send());
}

TEST(WaitTickOrKickTest, FirstEventWins) {
  ManualClock clk;
  auto t = clk.NewTicker(1s);
  Kick k;
  auto [ctx, cancel] = WithCancel(Context::Background());

  clk.Advance(1s);
  k.Send();
  // Both are pending: the kick is reported first, and the tick survives for the next call.
  EXPECT_EQ(WaitTickOrKick(ctx, t.get(), &k), Woke::Kick);
  EXPECT_EQ(WaitTickOrKick(ctx, t.get(), &k), Woke::Tick);

  // A kick from another thread wakes a blocked waiter.
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    k.Send();
  });
  EXPECT_EQ(WaitTickOrKick(ctx, t.get(), &k), Woke::Kick);
  sender.join();

  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(WaitTickOrKick(ctx, t.get(), &k), Woke::Done);
  canceller.join();
}

TEST(ClockTest, ManualTimeAndSleep) {
  ManualClock clk(WallClock::time_point(100s));
  auto t0 = clk.Now();
  clk.Advance(1500ms);
  EXPECT_EQ(clk.Now() - t0, 1500ms);
  EXPECT_EQ(clk.WallNow(), WallClock::time_point(101500ms));

  std::atomic<bool> slept{false};
  std::thread sleeper([&] { slept = clk.Sleep(Context::Background(), 2s); });
  // If the first advance came before the sleeper registered, its 2s would end at 3s of advances,
  // only 2s are made, and join would hang.
  clk.AwaitWaiters(1);
  clk.Advance(1s);
  // Gives a sleeper woken too early time to set the flag.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(slept.load());
  EXPECT_EQ(clk.Waiters(), 1u);
  clk.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept.load());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread c([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // Nobody advances the clock any more, so only the cancel can end this sleep.
  EXPECT_FALSE(clk.Sleep(ctx, 1h));
  c.join();
  EXPECT_TRUE(RealTime().Sleep(Context::Background(), 1ms));
}

}  // namespace
}  // namespace quorvex::base
