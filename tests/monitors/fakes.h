#pragma once
// Fakes shared by the monitor tests: a scripted command runner, a sink that
// records what a monitor stores, and the stepping of a monitor's manual clock.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "contract/sink.h"
#include "execx/run.h"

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
  void Answer(const std::string& program, execx::Outcome o) {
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

  auto Func() {
    return [this](const base::Context& ctx, base::Clock::duration limit,
                  const std::vector<std::string>& argv) {
      scripted a;
      {
        std::lock_guard lk(mu_);
        calls_.push_back(argv);
        limits_.push_back(limit);
        cv_.notify_all();
        auto& q = answers_[argv.at(0)];
        if (q.empty()) return execx::Outcome{"", base::Error("no answer scripted")};
        a = q.front();
        if (q.size() > 1) q.pop_front();
      }
      if (a.untilCancelled) ctx.Wait();
      return a.outcome;
    };
  }

 private:
  struct scripted {
    execx::Outcome outcome;
    bool untilCancelled = false;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<scripted>> answers_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<base::Clock::duration> limits_;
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
