#pragma once
// Spreads the starts of a node's workers: a fixed number of slots, each a
// lock file "slot-<n>" in a shared directory, taken with an exclusive flock
// without waiting. The operating system drops a lock when its holder ends in
// any way, so a killed worker never keeps a slot. The gate never blocks a
// start for good: after the give-up time a worker starts without a slot.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvex::startgate {

// Gives a slot back. Safe from any thread and more than once. The slot is
// also given back when the last copy of the function is destroyed, so a
// dropped release never leaks the lock for the life of the process.
using Release = std::function<void()>;

// A release that does nothing (no gate, or starting without a slot).
Release Noop();

// The waits of Acquire, passed in so tests need not sleep through them.
struct Timing {
  base::Clock::duration pause = std::chrono::milliseconds(75);  // between passes
  base::Clock::duration giveUp = std::chrono::seconds(60);      // start without a slot
  base::TimeSource* time = nullptr;  // reads the time, sleeps the pauses; null: the process clocks
};

class Store {
 public:
  // slots <= 0 means no gate.
  static Store New(std::string dir, int slots, Timing timing = {});

  const std::string& dir() const { return dir_; }
  int slots() const { return slots_; }

  // Takes the lowest free slot, passing over all slots every pause. Returns
  // a no-op release without error when there is no gate, when the directory
  // cannot be created, or after the give-up time. Fails only with the
  // context's error when it ends while waiting.
  base::Result<Release> Acquire(const base::Context& ctx) const;

  // Takes slot i if it is free; nullopt when it is held or its file cannot
  // be opened.
  std::optional<Release> TrySlot(int i) const;

  std::string SlotPath(int i) const;

 private:
  Store(std::string dir, int slots, Timing timing)
      : dir_(std::move(dir)), slots_(slots), timing_(std::move(timing)) {}
  std::string dir_;
  int slots_ = 0;
  Timing timing_;
};

}  // namespace quorvex::startgate
