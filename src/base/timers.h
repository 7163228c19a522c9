#pragma once
// Many timed callbacks on one thread: what a thread per waiting task would
// cost in stacks, a map entry costs here.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"

namespace quorvex::base {

// Runs each callback once at (or soon after) its time on src, one at a time,
// on a thread of its own that ends with the object. While no callback is
// pending the thread does not wait on src, so a manual clock's Waiters()
// counts it only while something is due to run.
class Timers {
 public:
  using ID = std::uint64_t;

  explicit Timers(TimeSource& src);
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  // Callbacks still pending are dropped; one running is waited for.
  ~Timers();

  TimeSource& Time() const { return src_; }
  // Safe from any thread, callbacks included. Never returns 0.
  ID At(Clock::time_point when, std::function<void()> fn);
  // True when fn was still pending and now never runs.
  bool Cancel(ID id);
  std::size_t Pending() const;

 private:
  void loop();

  TimeSource& src_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // the thread's wait while nothing is pending
  std::map<std::pair<Clock::time_point, ID>, std::function<void()>> due_;
  std::map<ID, Clock::time_point> when_;
  ID nextID_ = 1;
  bool stop_ = false;
  // Written by At and the destructor, waited on by the thread on src_.
  detail::Wake wake_;
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace quorvex::base
