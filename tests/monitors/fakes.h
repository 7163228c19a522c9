#pragma once
// Fakes shared by the monitor tests: a scripted command runner and a ticker
// that the test drives.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "execx/run.h"
#include "execx/ticker.h"

namespace quorvex::testing {

// Answers each run by its program name from a queue of outcomes (the last
// one repeats) and records every argument vector and time limit.
class FakeRunner {
 public:
  void Answer(const std::string& program, execx::Outcome o) {
    std::lock_guard lk(mu_);
    answers_[program].push_back(std::move(o));
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<base::Clock::duration> Limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }
  // Blocks until at least n runs happened.
  void WaitCalls(std::size_t n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return calls_.size() >= n; });
  }

  auto Func() {
    return [this](const base::Context&, base::Clock::duration limit,
                  const std::vector<std::string>& argv) {
      std::lock_guard lk(mu_);
      calls_.push_back(argv);
      limits_.push_back(limit);
      cv_.notify_all();
      auto& q = answers_[argv.at(0)];
      if (q.empty()) return execx::Outcome{"", base::Error("no answer scripted")};
      execx::Outcome o = q.front();
      if (q.size() > 1) q.pop_front();
      return o;
    };
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<execx::Outcome>> answers_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<base::Clock::duration> limits_;
};

// Ticks `ticks` times at once, then cancels the monitor's context and
// reports its end, as a run whose context ends during the wait would see.
class CountingTicker {
 public:
  CountingTicker(int ticks, base::CancelFunc cancel) : left_(ticks), cancel_(std::move(cancel)) {}
  base::Clock::duration period{};

  execx::TickerFactory Factory() {
    return [this](base::Clock::duration p) -> std::unique_ptr<execx::Ticker> {
      period = p;
      struct t final : execx::Ticker {
        CountingTicker* c;
        explicit t(CountingTicker* c) : c(c) {}
        bool Wait(const base::Context& ctx) override {
          if (c->left_ > 0 && !ctx.Done()) {
            --c->left_;
            return true;
          }
          c->cancel_();
          return false;
        }
      };
      return std::make_unique<t>(this);
    };
  }

 private:
  int left_;
  base::CancelFunc cancel_;
};

}  // namespace quorvex::testing
