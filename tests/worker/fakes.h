#pragma once
// Stand-ins for the worker's collaborators.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Ticks only when the test says so. Tick returns once the loop has handled
// the tick and is waiting again, or has left the loop (false).
class ManualTicker {
 public:
  bool Wait(std::stop_token stop) {
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lk, stop, [&] { return pending_ > 0; });
    waiting_ = false;
    if (stop.stop_requested()) {
      stopped_ = true;
      cv_.notify_all();
      return false;
    }
    --pending_;
    cv_.notify_all();
    return true;
  }

  bool Tick() {
    std::unique_lock lk(mu_);
    if (stopped_) return false;
    ++pending_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return stopped_ || (pending_ == 0 && waiting_); });
    if (stopped_) pending_ = 0;
    return !stopped_;
  }

  // Blocks until the loop waits for its first tick.
  void AwaitLoop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_ || stopped_; });
  }

  // For Options::NewTicker; the ticker must outlive the run.
  std::function<std::unique_ptr<Ticker>()> Factory() {
    struct ref final : Ticker {
      ManualTicker* t;
      explicit ref(ManualTicker* t) : t(t) {}
      bool Wait(std::stop_token stop) override { return t->Wait(stop); }
    };
    return [this] { return std::make_unique<ref>(this); };
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace quorvex::worker::testing
