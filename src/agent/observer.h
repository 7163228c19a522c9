#pragma once
// What the agent tells the outside about its own progress: the service
// manager (readiness, watchdog) and the node's metrics. Calls come from the
// agent's tasks and must not block.
#include <string_view>

#include "agent/view.h"
#include "base/clock.h"

namespace quorvex::agent {

// The agent's periodic tasks, each driven by a ticker of its own.
enum class Task { Loop, Health, Repull, InputWatch };
std::string_view TaskName(Task t);

class Observer {
 public:
  virtual ~Observer() = default;
  // The core loop starts a pass; it stays busy until LoopIdle, which gives
  // the agent's state after the pass. The first LoopIdle means the boot
  // state (pulled or cached) has been reconciled.
  virtual void LoopBusy() {}
  virtual void LoopIdle(const AgentStatus& status) { (void)status; }
  // A periodic task made progress: it started, took a tick, or its ticker
  // was re-timed. Its next progress is due within period.
  virtual void Progress(Task task, base::Clock::duration period) {
    (void)task;
    (void)period;
  }
  // A reconciliation pass ended (core loop or re-pull), after took.
  virtual void Reconciled(base::Clock::duration took) { (void)took; }
};

}  // namespace quorvex::agent
