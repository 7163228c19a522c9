#pragma once
// Fakes shared by the monitor tests: a scripted command runner, a sink that
// records what a monitor stores, manual and real time with their timers, and
// the stepping of a monitor's manual clock.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tasks.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/timers.h"
#include "contract/sink.h"
#include "process/run.h"
#include "process/runner.h"

namespace quorvex::testing {

// Records each write as "write <id> <describe(sample)>" and each clear as
// "clear <id>"; with fail set, every call also reports a store error.
template <class Sample>
class RecordingSink : public contract::SampleSink<Sample> {
 public:
  explicit RecordingSink(std::function<std::string(const Sample&)> describe)
      : describe_(std::move(describe)) {}
  base::Status Write(std::string_view id, const Sample& s) override {
    return record("write " + std::string(id) + " " + describe_(s));
  }
  base::Status Clear(std::string_view id) override { return record("clear " + std::string(id)); }

  std::vector<std::string> events;
  bool fail = false;

 private:
  base::Status record(std::string event) {
    events.push_back(std::move(event));
    if (fail) return base::Fail(base::Error("disk full"));
    return {};
  }
  std::function<std::string(const Sample&)> describe_;
};

// Answers each run by its program name from a queue of outcomes (the last
// one repeats) and records every argument vector and time limit.
class FakeRunner {
 public:
  void Answer(const std::string& program, process::Outcome o) {
    std::lock_guard lk(mu_);
    answers_[program].push_back({std::move(o), false});
  }
  // A run that lasts until its context ends and is then killed, as a real
  // bounded run is.
  void AnswerUntilCancelled(const std::string& program) {
    std::lock_guard lk(mu_);
    answers_[program].push_back({{"", base::Error("signal: killed")}, true});
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<base::Clock::duration> Limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }
  // Blocks until at least n runs happened; false after a generous while.
  bool WaitCalls(std::size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
  }

  // Records the run and hands over its scripted outcome at once, or at the
  // end of the run's context for AnswerUntilCancelled.
  process::StartFunc Func() {
    return [this](const base::Context& ctx, base::Clock::duration limit,
                  std::vector<std::string> argv, process::Done done) {
      scripted a{{"", base::Error("no answer scripted")}, false};
      {
        std::lock_guard lk(mu_);
        calls_.push_back(argv);
        limits_.push_back(limit);
        cv_.notify_all();
        auto& q = answers_[argv.at(0)];
        if (!q.empty()) {
          a = q.front();
          if (q.size() > 1) q.pop_front();
        }
      }
      if (!a.untilCancelled) return done(a.outcome);
      auto h = ctx.AfterFunc([done, o = a.outcome] { done(o); });
      std::lock_guard lk(mu_);
      waiting_.push_back(std::move(h));
    };
  }

 private:
  struct scripted {
    process::Outcome outcome;
    bool untilCancelled = false;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<scripted>> answers_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<base::Clock::duration> limits_;
  std::vector<base::AfterFuncHandle> waiting_;
};

// A manual clock and the timers that run on it.
struct FakeTime {
  base::ManualClock clock{base::WallClock::time_point(std::chrono::seconds(1'700'000'000))};
  base::Timers timers{clock};
};

// The real runner and timers, for tests on real tools.
struct RealTools {
  base::Timers timers{base::RealTime()};
  std::unique_ptr<process::Runner> runner = process::Runner::New().value();
  template <class H>
  H Hooks() {
    H h;
    h.Start = runner->Func();
    h.timers = &timers;
    return h;
  }
};

// Waits for the value an asynchronous call hands to its callback.
template <class T>
T Await(const std::function<void(std::function<void(T)>)>& call) {
  std::promise<T> p;
  auto f = p.get_future();
  call([&p](T v) { p.set_value(std::move(v)); });
  return f.get();
}

// Counts monitors started and ended; Wait returns once all have ended.
struct Ended {
  agent::InFlight running;
  std::function<void()> One() {
    running.Add();
    return [this] { running.Done(); };
  }
  void Wait() { running.Wait(); }
};

// Drives a monitor running in another task on clk: before each tick it
// waits until the monitor has started its runs so far (calls[i] in all)
// and waits on the clock again, then moves the clock one period. A
// monitor ticking on another period never starts the runs expected of it,
// which fails the test instead of hanging it.
inline ::testing::AssertionResult TickAfterRuns(base::ManualClock& clk,
                                                base::Clock::duration period,
                                                const FakeRunner& runner,
                                                std::vector<std::size_t> calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!runner.WaitCalls(calls[i])) {
      return ::testing::AssertionFailure()
             << "fewer than " << calls[i] << " runs before tick " << i;
    }
    clk.AwaitWaiters(1);
    if (i + 1 < calls.size()) clk.Advance(period);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvex::testing
