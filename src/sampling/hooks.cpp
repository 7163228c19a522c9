/*
 * Converts sampling windows and the timers' wall clock to whole seconds by truncating casts.
 */
#include "sampling/hooks.h"

#include <chrono>

namespace quorvex::sampling {

std::int64_t WindowSeconds(base::Clock::duration window) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  // A 400 ms window casts to 0 and becomes 1; 2.9 s stays 2.
  return s < 1 ? 1 : s;
}

std::int64_t Hooks::UnixNow() const {
  // Needs timers set, as it is dereferenced here.
  return std::chrono::duration_cast<std::chrono::seconds>(
             timers->Time().WallNow().time_since_epoch())
      .count();
}

}  // namespace quorvex::sampling
