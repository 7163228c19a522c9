/*
 * Turns tool runs, audio checks and coverage changes into counters and log lines. Ran and Audio
 * count each failure or skip but log only where a streak begins or ends; the streak state changes
 * under the mutex and the logging follows once it is released. Coverage keeps no state and logs
 * each call.
 */
#include "nodemetrics/monitors.h"

#include <fmt/format.h>

namespace quorvex::nodemetrics {

void MonitorEvents::Ran(std::string_view monitor, std::string_view tool,
                        const process::Outcome& out) {
  const std::string key = fmt::format("{} {}", monitor, tool);
  if (!out.started) c_->toolStartFailures.Add({monitor, tool});
  bool first = false, over = false;
  {
    std::lock_guard lk(mu_);
    if (!out.started) {
      // insert reports true only for a new key: three failed starts in a row give true, false,
      // false, so three counts but one error line.
      first = failing_.insert(key).second;
    } else {
      over = failing_.erase(key) > 0;
    }
  }
  if (first) {
    log_.Errorf("{} monitor: cannot start {}: {}; its channels are judged without it until it runs",
                monitor, tool, out.err);
  } else if (over) {
    log_.Printf("{} monitor: {} runs again", monitor, tool);
  }
}

void MonitorEvents::Audio(tsmonitor::AudioCheck what) {
  using tsmonitor::AudioCheck;
  if (what == AudioCheck::Skipped) c_->audioChecksSkipped.Add({"busy"});
  if (what == AudioCheck::Failed) c_->audioCheckFailures.Add({});
  bool first = false, over = false;
  {
    std::lock_guard lk(mu_);
    first = what == AudioCheck::Skipped && !skipping_;
    over = what != AudioCheck::Skipped && skipping_;
    // Must follow the two comparisons, which need the previous value. A Failed check ends a streak
    // too, because it did run.
    skipping_ = what == AudioCheck::Skipped;
  }
  if (first) {
    log_.Warnf(
        "input monitor: audio check skipped: every slot busy for a whole window; raise "
        "QUORVEX_AUDIO_CHECK_CONCURRENCY or the monitor interval");
  } else if (over) {
    log_.Printf("input monitor: audio checks run again");
  }
}

void MonitorEvents::Coverage(const contract::Pipeline& p, std::optional<tsmonitor::NotSampled> why,
                             std::string_view line) {
  const auto log = log_.About(p.slug, p.id);
  if (!why) {
    log.Printf("input monitor {}: sampled again", p.slug);
    return;
  }
  log.Printf("input monitor {}: not sampled ({}){}{}; the channel is judged by its worker", p.slug,
             tsmonitor::Name(*why), line.empty() ? "" : ": ", line);
}

}  // namespace quorvex::nodemetrics
