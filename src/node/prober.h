#pragma once
#include <memory>

#include "agent/agent.h"
#include "config/config.h"

namespace quorvex::node {

// The agent's host prober, bounded by the configured probe time-out.
std::shared_ptr<agent::Prober> newProber(const config::Config& cfg);

}  // namespace quorvex::node
