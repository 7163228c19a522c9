#pragma once
// Time seam: every package that waits, ticks or reads the time goes through a
// TimeSource, so tests drive time with a ManualClock instead of sleeping.
//
//   TimeSource& RealTime();            the process clocks
//   ManualClock                        moves only when told (tests)
//   Ticker = src.NewTicker(period)     re-timable, stoppable, one pending tick
//   Kick                               one-slot wake-up request
//   WaitTickOrKick(ctx, ticker, kick)  the first of: a tick, a kick, ctx end
//
// Ticks are derived from the time when a waiter looks, so a tick that fell
// due while nobody waited is still there (one at most), and a test may move
// a manual clock before or after the task under test starts waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace quorvex::base {

using WallClock = std::chrono::system_clock;

namespace detail {
// One waiting thread's wake-up flag.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Notify();
};
// The waiters to wake when something they wait for changes.
class WakeList {
 public:
  void Add(Wake* w);
  void Remove(Wake* w);
  void NotifyAll();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Wake*> waiters_;
};
}  // namespace detail

class TimeSource;
class Kick;
enum class Woke { Done, Tick, Kick };

// Ticks every period, on the grid of its creation or last Reset. A tick not
// taken is kept, one at most; the ones that fall due meanwhile are dropped.
// Safe from any thread.
class Ticker {
 public:
  Ticker(TimeSource& src, Clock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until a tick (taken; true) or the end of ctx (false).
  bool Wait(const Context& ctx);
  // Re-times in place: the next tick is one new period from now. A tick
  // already due stays pending. Restarts a stopped ticker. A period of zero
  // or less is ignored.
  void Reset(Clock::duration period);
  // No more ticks; a pending one is dropped.
  void Stop();
  Clock::duration Period() const;
  // Takes the pending tick without waiting, if there is one.
  bool Take();

 private:
  friend class TickWaiter;
  friend Woke WaitTickOrKick(const Context&, Ticker*, Kick*);
  // When the next tick falls due; nullopt when stopped.
  std::optional<Clock::time_point> due() const;
  void settle(Clock::time_point now);  // under mu_

  TimeSource& src_;
  mutable std::mutex mu_;
  Clock::duration period_;
  Clock::time_point next_;
  bool pending_ = false;
  bool stopped_ = false;
  detail::WakeList wakes_;
};

// A request for immediate work that does not wait: at most one is pending,
// and a send while one is pending is dropped (the pending one covers it).
class Kick {
 public:
  // True when this send made a kick pending.
  bool Send();
  // Takes the pending kick, if there is one.
  bool Take();
  bool Pending() const;

 private:
  friend class TickWaiter;
  mutable std::mutex mu_;
  bool pending_ = false;
  detail::WakeList wakes_;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() const = 0;
  virtual WallClock::time_point WallNow() const = 0;
  std::unique_ptr<Ticker> NewTicker(Clock::duration period) {
    return std::make_unique<Ticker>(*this, period);
  }
  // Waits d or until ctx ends: true when the full time passed.
  virtual bool Sleep(const Context& ctx, Clock::duration d);

  // For the waits above: wake registration and the wait itself. A real clock
  // waits on w until `until`; a manual clock ignores `until` and is woken by
  // every move of its time.
  virtual void Subscribe(detail::Wake*) {}
  virtual void Unsubscribe(detail::Wake*) {}
  virtual void WaitOn(detail::Wake& w, std::optional<Clock::time_point> until);
};

// The process clocks (steady and wall).
TimeSource& RealTime();

// Time that moves only by Advance. Wall time moves with steady time from
// the start given at construction.
class ManualClock final : public TimeSource {
 public:
  explicit ManualClock(
      WallClock::time_point wallStart = WallClock::time_point(std::chrono::seconds(1'700'000'000)));
  Clock::time_point Now() const override;
  WallClock::time_point WallNow() const override;
  void Advance(Clock::duration d);
  // Tasks blocked in a wait on this clock right now; tests use it to move
  // time only once the task under test is waiting.
  std::size_t Waiters() const { return wakes_.Size(); }
  // Blocks (in real time) until at least n tasks wait on this clock.
  void AwaitWaiters(std::size_t n) const;

  void Subscribe(detail::Wake* w) override { wakes_.Add(w); }
  void Unsubscribe(detail::Wake* w) override { wakes_.Remove(w); }
  void WaitOn(detail::Wake& w, std::optional<Clock::time_point> until) override;

 private:
  mutable std::mutex mu_;
  Clock::duration offset_{};
  Clock::time_point base_;
  WallClock::time_point wallBase_;
  detail::WakeList wakes_;
};

// The first of: ctx ended, a tick of t, a kick of k (either may be null).
// A kick wins over a tick when both are pending.
Woke WaitTickOrKick(const Context& ctx, Ticker* t, Kick* k);

}  // namespace quorvex::base
