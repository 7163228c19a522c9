#pragma once
// The three roles. Each returns the process exit status: 0 when it ends
// normally, 1 on a fatal run-time error, 2 on a missing identity.
#include <string>

#include "base/context.h"
#include "config/config.h"

namespace quorvex::node {

int runAgent(const base::Context& ctx, config::Config cfg);
int runWorker(const base::Context& ctx, const std::string& slug, config::Config cfg);
int runEnrol(const base::Context& ctx, config::Config cfg);

// Directories beside the desired-state cache: the effective argv files and
// the start-gate slots.
std::string effectiveDir(const config::Config& cfg);
std::string gateDir(const config::Config& cfg);

}  // namespace quorvex::node
