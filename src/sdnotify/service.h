#pragma once
// The agent as a systemd notify service: READY=1 once the core loop's first
// pass has reconciled the boot state, a STATUS= line after each pass when it
// changed, WATCHDOG=1 at half the watchdog period while the core loop is
// not stuck, and STOPPING=1 when the run ends (SIGTERM).
//
// The pings come from a task of their own, which asks the agent's marks
// whether to send. Every periodic task (core loop, health, re-pull, input
// watch) must have made progress within its period plus one watchdog
// period, the margin for a slow control plane or unit call; and a core-loop
// pass that has lasted a whole watchdog period counts as hung. Otherwise
// pings stop and the service manager restarts the agent one period later.
// A task stuck anywhere, waiting included, is caught: only a tick it takes
// counts.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/observer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "sdnotify/notifier.h"

namespace quorvex::sdnotify {

struct ServiceOptions {
  std::shared_ptr<const Notifier> notifier;  // null: every call does nothing
  base::Clock::duration watchdog{};          // zero: no pings
  // The STATUS= text of the agent's state after a pass; may be empty.
  std::function<std::string(const agent::AgentStatus&)> status;
  base::TimeSource* clock = nullptr;   // null: the process clocks
  std::optional<base::Logger> logger;  // where a failing send goes
  // Called after each watchdog tick with whether it pinged (tests).
  std::function<void(bool pinged)> afterTick;
};

class Service final : public agent::Observer {
 public:
  explicit Service(ServiceOptions o);

  void LoopBusy() override;
  void LoopIdle(const agent::AgentStatus& status) override;
  void Progress(agent::Task task, base::Clock::duration period) override;

  // Pings until ctx ends, then says STOPPING=1.
  void Run(const base::Context& ctx);

 private:
  void send(const std::string& message);
  base::TimeSource& clock() const { return *clock_; }
  // Whether to ping now; says once which task stopped it.
  bool alive();

  const ServiceOptions o_;
  base::TimeSource* const clock_;
  // Steady-clock ticks when the current pass began; 0 while idle.
  std::atomic<base::Clock::rep> busySince_{0};
  struct Mark {
    base::Clock::time_point at;
    base::Clock::duration period;
  };
  std::mutex progressMu_;
  std::map<agent::Task, Mark> progress_;  // the tasks seen so far
  bool stalled_ = false;                  // progressMu_: said so already
  std::atomic<bool> ready_{false};
  std::mutex statusMu_;
  std::string lastStatus_;
  std::atomic<bool> sendFailed_{false};
};

}  // namespace quorvex::sdnotify
