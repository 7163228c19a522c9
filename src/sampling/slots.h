#pragma once
// A node-wide cap on heavy tool runs, waited for without a thread: a run
// that cannot get a slot before its deadline is skipped, not queued for ever.
#include <cstddef>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/timers.h"

namespace quorvex::sampling {

class Slots {
 public:
  // n slots (at least one); deadlines are kept on timers, which must outlive
  // every Acquire's callback.
  Slots(base::Timers& timers, std::size_t n);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  // Callers still waiting are told false.
  ~Slots();

  // Calls got(true) once a slot is held for the caller, who must Release it,
  // or got(false) at the deadline or when ctx ends, whichever comes first.
  // got runs once, on any thread, possibly before Acquire returns; waiters
  // are served in the order they came.
  void Acquire(const base::Context& ctx, base::Clock::time_point deadline,
               std::function<void(bool)> got);
  void Release();
  std::size_t InUse() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quorvex::sampling
