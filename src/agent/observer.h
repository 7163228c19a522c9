#pragma once
// What the agent tells the outside about its own progress: the service
// manager (readiness, watchdog) and the node's metrics. Calls come from the
// agent's tasks and must not block.
#include "base/clock.h"

namespace quorvex::agent {

class Observer {
 public:
  virtual ~Observer() = default;
  // The core loop starts a pass; it stays busy until LoopIdle. The first
  // LoopIdle means the boot state (pulled or cached) has been reconciled.
  virtual void LoopBusy() {}
  virtual void LoopIdle() {}
  // A reconciliation pass ended (core loop or re-pull), after took.
  virtual void Reconciled(base::Clock::duration took) { (void)took; }
};

}  // namespace quorvex::agent
