#pragma once
// Stand-ins for the worker's collaborators.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "worker/heartbeat.h"
#include "worker/worker.h"

namespace quorvex::worker::testing {

// A child whose printed state the test sets directly.
struct FakeChild final : Child {
  std::string progress;
  std::int64_t decodeErrors = 0;
  std::optional<telemetry::InputSpec> spec;
  int pid = 4242;
  std::string tail;
  std::string Progress() const override { return progress; }
  std::int64_t DecodeErrors() const override { return decodeErrors; }
  std::optional<telemetry::InputSpec> InputSpec() const override { return spec; }
  int Pid() const override { return pid; }
  std::string StderrTail() const override { return tail; }
};

// A manual clock that also counts the waits begun on it, so a test knows
// when the run loop has handled a move of time and waits again.
class SteppedClock final : public base::TimeSource {
 public:
  explicit SteppedClock(base::WallClock::time_point wallStart) : clock_(wallStart) {}

  base::Clock::time_point Now() const override { return clock_.Now(); }
  base::WallClock::time_point WallNow() const override { return clock_.WallNow(); }
  void Subscribe(base::detail::Wake* w) override {
    // Counted before it shows as a waiter: Step reads the count once it sees
    // a waiter, and must not take a wait still being registered for a new one.
    ++begun_;
    clock_.Subscribe(w);
  }
  void Unsubscribe(base::detail::Wake* w) override { clock_.Unsubscribe(w); }
  void WaitOn(base::detail::Wake& w, std::optional<base::Clock::time_point> until) override {
    clock_.WaitOn(w, until);
  }

  std::size_t Begun() const { return begun_.load(); }
  std::size_t Waiters() const { return clock_.Waiters(); }
  void AwaitWaiters(std::size_t n) const { clock_.AwaitWaiters(n); }
  void Advance(base::Clock::duration d) { clock_.Advance(d); }

  // Moves the clock by d once a task waits on it, then blocks until a wait
  // begins again (true) or running() turns false (false).
  bool Step(base::Clock::duration d, const std::function<bool()>& running) {
    while (clock_.Waiters() == 0) {
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::size_t before = begun_.load();
    clock_.Advance(d);
    while (begun_.load() == before) {
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  base::ManualClock clock_;
  std::atomic<std::size_t> begun_{0};
};

}  // namespace quorvex::worker::testing
