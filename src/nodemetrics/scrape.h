#pragma once
// One scrape of the node: every family composed from state the agent
// already holds (desired set, failover modes, telemetry store, the counters
// and what the decorators last saw). Runs no program.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "http/router.h"
#include "metrics/exposition.h"
#include "nodemetrics/counters.h"

namespace quorvex::nodemetrics {

struct GateUse {
  int inUse = 0;
  int slots = 0;
};

struct Sources {
  const agent::Agent* agent = nullptr;
  agent::StreamCollector* streams = nullptr;
  Counters* counters = nullptr;
  const CountingSystemctl* units = nullptr;      // may be null
  const SamplingProber* host = nullptr;          // may be null
  std::function<std::size_t()> previewSessions;  // may be empty
  std::function<std::optional<GateUse>()> gate;  // may be empty
  std::string version, commit;
  base::TimeSource* clock = nullptr;  // null: the process clocks
};

std::string Scrape(const Sources& s, metrics::Format f);

// "/metrics": GET (or HEAD) answers a scrape in the format the Accept
// header asks for. scrape must outlive the router.
void RegisterRoute(http::Router& router, std::function<std::string(metrics::Format)> scrape);

}  // namespace quorvex::nodemetrics
