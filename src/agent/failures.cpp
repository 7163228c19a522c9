/*
 * Keeps the times of each pipeline's latest failures and tells from them which pipelines are
 * failing. Observe stamps a failure with the time of the reading, not the record's own ts, and
 * Failing compares the oldest kept time with now.
 */
#include "agent/failures.h"

#include <algorithm>

namespace quorvex::agent {

void WorkerFailures::Observe(const std::vector<contract::Telemetry>& records,
                             base::Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (const auto& t : records) {
    if (t.state != contract::kStateFailed) continue;
    Seen& s = byID_[t.pipeline_id];
    // A new entry has pid and ts 0, so the empty check lets a first record with those values
    // count.
    if (!s.at.empty() && s.pid == t.pid && s.ts == t.ts) continue;
    s.pid = t.pid;
    s.ts = t.ts;
    s.at.push_back(now);
    if (s.at.size() > kFailuresToFail) s.at.erase(s.at.begin());
  }
  // A channel whose last failure left the window has recovered.
  std::erase_if(byID_, [&](const auto& e) { return now - e.second.at.back() >= kWindow; });
}

std::set<std::string> WorkerFailures::Failing(base::Clock::time_point now) const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (const auto& [id, s] : byID_) {
    // Failures at minutes 0 and 6 make the channel failing until just before minute 10.
    if (s.at.size() >= kFailuresToFail && now - s.at.front() < kWindow) out.insert(id);
  }
  return out;
}

}  // namespace quorvex::agent
