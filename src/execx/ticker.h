#pragma once
// Paces the samples of a monitor. A sample never overlaps the next: ticks
// that fall due while the caller is busy collapse into one.
#include <functional>
#include <memory>

#include "base/context.h"

namespace quorvex::execx {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until ctx ends (false).
  virtual bool Wait(const base::Context& ctx) = 0;
};

// Ticks every period after its creation.
std::unique_ptr<Ticker> NewTicker(base::Clock::duration period);

// How a monitor makes its ticker; tests pass one they drive themselves.
using TickerFactory = std::function<std::unique_ptr<Ticker>(base::Clock::duration period)>;

}  // namespace quorvex::execx
