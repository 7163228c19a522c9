#pragma once
// The agent's monitor function: what runs, per desired pipeline, for as long
// as the agent keeps the pipeline's monitor context alive.
#include <functional>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "contract/desired.h"
#include "outmonitor/outmonitor.h"
#include "streamstore/store.h"
#include "tsmonitor/monitor.h"

namespace quorvex::node {

// The agent runs this kind, one per desired pipeline.
using MonitorFunc = agent::MonitorFunc;

// The live settings, read once per monitor start.
using RuntimeFunc = std::function<config::Config()>;

// The returned function starts the output monitor (when enabled) for every
// pipeline and the input monitor (when enabled) for "udp_ts" inputs, both
// writing into store, and calls its ended once ctx has ended and every
// monitor it started has cleared its reading. Every channel's tools run on
// one runner and are paced by one set of timers, both owned by the function:
// it must outlive every monitor it started. The hooks carry the
// network-interface lookup (IPv4For) and the holds of unicast inputs; a hook's Start and
// timers, when set, replace the runner and the timers (tests).
// Told when two pipelines' output monitors come to share a port: neither
// is sampled, and their output readings are cleared, while both run.
using PortCollision = std::function<void(int port, const std::string& a, const std::string& b)>;

base::Result<MonitorFunc> newMonitorFunc(RuntimeFunc runtime, streamstore::Store store,
                                         tsmonitor::Hooks tsHooks = {},
                                         outmonitor::Hooks outHooks = {},
                                         PortCollision collided = {});

}  // namespace quorvex::node
