#include "sampling/phases.h"

#include <iterator>

namespace quorvex::sampling {

double Phases::Take() {
  std::lock_guard lk(mu_);
  double phase = 0;
  if (!taken_.empty()) {
    // The gap from the last phase round to the first, then each between.
    double from = *taken_.rbegin(), widest = *taken_.begin() + 1 - from;
    for (auto it = taken_.begin(); std::next(it) != taken_.end(); ++it) {
      double gap = *std::next(it) - *it;
      if (gap > widest) {
        widest = gap;
        from = *it;
      }
    }
    phase = from + widest / 2;
    if (phase >= 1) phase -= 1;
  }
  taken_.insert(phase);
  return phase;
}

void Phases::Give(double phase) {
  std::lock_guard lk(mu_);
  if (auto it = taken_.find(phase); it != taken_.end()) taken_.erase(it);
}

}  // namespace quorvex::sampling
