/*
 * Ticks on a fixed grid of deadlines, so the time a caller spends between waits does not shift
 * later ticks.
 */
#include "execx/ticker.h"

#include <algorithm>

namespace quorvex::execx {
namespace {

using namespace std::chrono_literals;

class realTicker final : public Ticker {
 public:
  // A zero or negative period would spin; a millisecond is the floor.
  explicit realTicker(base::Clock::duration period)
      : period_(std::max<base::Clock::duration>(period, 1ms)), next_(base::Clock::now() + period_) {}

  bool Wait(const base::Context& ctx) override {
    if (ctx.Done() || !ctx.SleepUntil(next_)) return false;
    // Moves next_ past the present in whole periods: with a 10 ms period and next_ at 10, waking
    // at 35 sets it to 40.
    auto now = base::Clock::now();
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  base::Clock::duration period_;
  base::Clock::time_point next_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(base::Clock::duration period) {
  return std::make_unique<realTicker>(period);
}

}  // namespace quorvex::execx
