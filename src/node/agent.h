#pragma once
// The agent role assembled: the agent with its control-plane client,
// stores, unit control, host probes and monitors, the node's endpoint and
// the service notifier, all reading one holder of the live settings.
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"

namespace quorvex::node {

// What the process tells the assembly beyond the configuration.
struct AgentProcess {
  std::size_t maxConnections = 1024;  // the endpoint's share of the descriptors
  std::string version, commit;        // the build's stamp, shown in /metrics
};

// Runs the agent until ctx ends. Returns the role's exit status: 0 at a
// normal end, 1 when a part could not be built or the agent failed.
int RunAgent(const base::Context& ctx, const config::Config& cfg, const AgentProcess& proc,
             const base::Logger& log);

}  // namespace quorvex::node
