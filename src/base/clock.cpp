#include "base/clock.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace quorvex::base {

namespace detail {

void Wake::Notify() {
  // Under the lock: once the waiter sees woken it may return and destroy
  // this Wake, and a notifier from a context's callback is not waited for.
  std::lock_guard lk(mu);
  woken = true;
  cv.notify_all();
}

void WakeList::Add(Wake* w) {
  std::lock_guard lk(mu_);
  waiters_.push_back(w);
}

void WakeList::Remove(Wake* w) {
  std::lock_guard lk(mu_);
  std::erase(waiters_, w);
}

void WakeList::NotifyAll() {
  // Under the list's lock, so a waiter that has removed itself (and may be
  // gone) is never notified.
  std::lock_guard lk(mu_);
  for (Wake* w : waiters_) w->Notify();
}

std::size_t WakeList::Size() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace detail

// The one wait loop behind every blocking call of this file.
class TickWaiter {
 public:
  static Woke wait(const Context& ctx, TimeSource& src, Ticker* t, Kick* k,
                   std::optional<Clock::time_point> deadline) {
    // Shared with the context's callback, which may still run after Stop
    // below has returned (it is not waited for).
    auto wake = std::make_shared<detail::Wake>();
    detail::Wake& w = *wake;
    src.Subscribe(&w);
    if (t) t->wakes_.Add(&w);
    if (k) k->wakes_.Add(&w);
    Woke result = Woke::Done;
    {
      auto reg = ctx.AfterFunc([wake] { wake->Notify(); });
      for (;;) {
        if (ctx.Done()) break;
        if (k && k->Take()) {
          result = Woke::Kick;
          break;
        }
        if (t && t->Take()) {
          result = Woke::Tick;
          break;
        }
        std::optional<Clock::time_point> until = deadline;
        if (t) {
          if (auto d = t->due()) until = until ? std::min(*until, *d) : *d;
        }
        if (deadline && src.Now() >= *deadline) {
          result = Woke::Tick;  // the sleep's time has passed
          break;
        }
        src.WaitOn(w, until);
      }
      reg.Stop();
    }
    if (k) k->wakes_.Remove(&w);
    if (t) t->wakes_.Remove(&w);
    src.Unsubscribe(&w);
    return result;
  }
};

Ticker::Ticker(TimeSource& src, Clock::duration period)
    : src_(src),
      period_(period > Clock::duration::zero() ? period : std::chrono::seconds(1)),
      next_(src.Now() + period_) {}

void Ticker::settle(Clock::time_point now) {
  if (stopped_ || now < next_) return;
  pending_ = true;
  // The ticks missed meanwhile are dropped; the grid is kept.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

bool Ticker::Take() {
  std::lock_guard lk(mu_);
  settle(src_.Now());
  return std::exchange(pending_, false);
}

std::optional<Clock::time_point> Ticker::due() const {
  std::lock_guard lk(mu_);
  if (stopped_) return std::nullopt;
  return next_;
}

bool Ticker::Wait(const Context& ctx) {
  return TickWaiter::wait(ctx, src_, this, nullptr, std::nullopt) == Woke::Tick;
}

void Ticker::Reset(Clock::duration period) {
  if (period <= Clock::duration::zero()) return;
  {
    std::lock_guard lk(mu_);
    auto now = src_.Now();
    settle(now);
    stopped_ = false;
    period_ = period;
    next_ = now + period;
  }
  wakes_.NotifyAll();
}

void Ticker::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    pending_ = false;
  }
  wakes_.NotifyAll();
}

Clock::duration Ticker::Period() const {
  std::lock_guard lk(mu_);
  return period_;
}

bool Kick::Send() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  wakes_.NotifyAll();
  return true;
}

bool Kick::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool Kick::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

bool TimeSource::Sleep(const Context& ctx, Clock::duration d) {
  return TickWaiter::wait(ctx, *this, nullptr, nullptr, Now() + d) == Woke::Tick;
}

void TimeSource::WaitOn(detail::Wake& w, std::optional<Clock::time_point> until) {
  std::unique_lock lk(w.mu);
  if (until) {
    w.cv.wait_until(lk, *until, [&] { return w.woken; });
  } else {
    w.cv.wait(lk, [&] { return w.woken; });
  }
  w.woken = false;
}

namespace {

class Real final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  WallClock::time_point WallNow() const override { return WallClock::now(); }
  bool Sleep(const Context& ctx, Clock::duration d) override { return ctx.SleepFor(d); }
};

}  // namespace

TimeSource& RealTime() {
  static Real r;
  return r;
}

ManualClock::ManualClock(WallClock::time_point wallStart)
    : base_(Clock::time_point(std::chrono::hours(1))), wallBase_(wallStart) {}

Clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return base_ + offset_;
}

WallClock::time_point ManualClock::WallNow() const {
  std::lock_guard lk(mu_);
  return wallBase_ + std::chrono::duration_cast<WallClock::duration>(offset_);
}

void ManualClock::Advance(Clock::duration d) {
  {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  wakes_.NotifyAll();
}

void ManualClock::AwaitWaiters(std::size_t n) const {
  while (Waiters() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void ManualClock::WaitOn(detail::Wake& w, std::optional<Clock::time_point>) {
  // Only Advance (or what the waiter also watches) moves anything here.
  TimeSource::WaitOn(w, std::nullopt);
}

Woke WaitTickOrKick(const Context& ctx, Ticker* t, Kick* k) {
  TimeSource& src = t ? t->src_ : RealTime();
  return TickWaiter::wait(ctx, src, t, k, std::nullopt);
}

}  // namespace quorvex::base
