#pragma once
// The agent's monitor function: what runs, per desired pipeline, for as long
// as the agent keeps the pipeline's monitor context alive.
#include <functional>

#include "agent/agent.h"
#include "base/context.h"
#include "config/config.h"
#include "contract/desired.h"
#include "outmonitor/outmonitor.h"
#include "streamstore/store.h"
#include "tsmonitor/monitor.h"

namespace quorvex::node {

// The agent runs this kind, one per desired pipeline.
using MonitorFunc = agent::MonitorFunc;

// Runtime configuration of the agent, read once per monitor start.
using RuntimeFunc = std::function<config::Config()>;

// The returned function starts the output monitor (when enabled) for every
// pipeline and runs the input monitor (when enabled) for "udp_ts" inputs,
// both writing into store; otherwise it waits. It returns only once ctx has
// ended and every monitor it started has returned. The hooks carry the
// network-interface lookups (IPv4For, AppendParams) and any test seams.
MonitorFunc newMonitorFunc(RuntimeFunc runtime, streamstore::Store store,
                           tsmonitor::Hooks tsHooks = {}, outmonitor::Hooks outHooks = {});

}  // namespace quorvex::node
