/*
 * Keeps recent readings oldest first; pick() chooses a comparison point and record() then appends
 * and trims.
 */
#include "worker/window.h"

namespace quorvex::worker {

sampleWindow::sampleWindow(std::int64_t lengthSeconds) : length_(lengthSeconds) {
  samples_.reserve(static_cast<std::size_t>(lengthSeconds > 0 ? lengthSeconds + 3 : 3));
}

reference sampleWindow::pick(std::int64_t uptime) const {
  reference r;
  if (samples_.empty()) return r;
  const sample* ref = nullptr;
  for (const auto& s : samples_) {
    if (uptime - s.uptime <= length_) {
      ref = &s;
      break;
    }
  }
  // Without a sample in the window, or if the one found has no out time, the oldest stands in.
  if (ref == nullptr || !ref->out) ref = &samples_.front();
  r.out = ref->out;
  r.total = ref->total;
  r.prevOut = samples_.back().out;
  return r;
}

void sampleWindow::record(std::int64_t uptime, std::optional<std::int64_t> out,
                          std::optional<std::int64_t> total) {
  samples_.push_back(sample{uptime, out, total});
  std::size_t drop = 0;
  while (samples_.size() - drop > 1 && samples_[drop].uptime < uptime - length_ - 1) ++drop;
  // With length 5, recording at 10 keeps uptimes from 4 on.
  if (drop > 0) samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(drop));
}

}  // namespace quorvex::worker
