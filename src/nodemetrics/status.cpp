/*
 * Sums up the node in one line of text, from an agent status and the time of the last pull; it
 * changes nothing.
 */
#include "nodemetrics/status.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace quorvex::nodemetrics {

std::string StatusLine(const agent::AgentStatus& st, const Counters& c) {
  int live = 0, slate = 0, off = 0, failing = 0;
  for (const auto& [slug, p] : st.desired) {
    if (p.command == "stop") continue;
    // Counted beside the mode, not instead of it: three channels with one failing can read "3
    // live, 0 slate, 0 off-air, 1 failing".
    if (st.failing.contains(p.id)) ++failing;
    auto it = st.modes.find(p.id);
    // A channel without a mode entry counts as live.
    const std::string_view m =
        it == st.modes.end() ? agent::kModeLive : std::string_view(it->second.mode);
    if (m == agent::kModeSlate) {
      ++slate;
    } else if (m == agent::kModeStopped) {
      ++off;
    } else {
      ++live;
    }
  }
  std::string pull = "no pull yet";
  if (const double last = c.lastPullUnix.load(); last > 0) {
    // Whole seconds, shown in UTC: 86400.9 becomes 86400 and prints as 1970-01-02T00:00:00Z.
    const auto secs = static_cast<std::time_t>(std::floor(last));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    pull = fmt::format("last pull {:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (st.bootedFromCache) pull += ", booted from cache";
  // Only when there are: a worker that keeps failing is restarted by systemd,
  // so its channel still counts as live above.
  const std::string workers = failing > 0 ? fmt::format(", {} failing", failing) : "";
  return fmt::format("{} live, {} slate, {} off-air{}; {}", live, slate, off, workers, pull);
}

}  // namespace quorvex::nodemetrics
