#pragma once
// The one-line status an operator sees in `systemctl status`.
#include <string>

#include "agent/view.h"
#include "nodemetrics/counters.h"

namespace quorvex::nodemetrics {

// "2 live, 1 slate, 0 off-air; last pull 2024-05-01T10:00:00Z" ("no pull
// yet", and "booted from cache" when the boot document was the cached one).
// A desired channel the failover tracker has not judged yet counts as live.
std::string StatusLine(const agent::AgentStatus& st, const Counters& c);

}  // namespace quorvex::nodemetrics
