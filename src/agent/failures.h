#pragma once
// Which channels' workers keep failing. systemd restarts a worker whose
// ffmpeg ended, so a channel that cannot run (an output it cannot write, an
// encoder it lacks) still shows a unit that is active and a mode that is
// live: only the "failed" records its workers leave between restarts tell.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "contract/telemetry.h"

namespace quorvex::agent {

class WorkerFailures {
 public:
  // Failures this close together make a channel failing.
  static constexpr base::Clock::duration kWindow = std::chrono::minutes(10);
  static constexpr std::size_t kFailuresToFail = 2;

  // Takes note of the failed records among records read at now; the same
  // record read again counts once.
  void Observe(const std::vector<contract::Telemetry>& records, base::Clock::time_point now);
  // Pipeline ids with at least kFailuresToFail failures within kWindow of now.
  std::set<std::string> Failing(base::Clock::time_point now) const;

 private:
  struct Seen {
    std::int64_t pid = 0, ts = 0;             // the last failed record counted
    std::vector<base::Clock::time_point> at;  // the last kFailuresToFail, oldest first
  };
  mutable std::mutex mu_;
  std::map<std::string, Seen> byID_;  // only pipelines that failed within the window
};

}  // namespace quorvex::agent
