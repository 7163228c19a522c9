#pragma once
// The agent's outside world: the stores and probes it reads and writes,
// as interfaces so that tests and benchmarks put fakes in their place.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contract/desired.h"
#include "contract/reports.h"
#include "contract/telemetry.h"
#include "effstore/effective.h"

namespace quorvex::agent {

// The desired-state cache.
class DesiredCache {
 public:
  virtual ~DesiredCache() = default;
  // nullopt (no error) when nothing is cached.
  virtual base::Result<std::optional<contract::Desired>> Load() = 0;
  virtual base::Status Save(const contract::Desired& d) = 0;
};

// The read side of the telemetry store; safe for concurrent calls.
class StreamCollector {
 public:
  virtual ~StreamCollector() = default;
  // nullopt when there is no record or the store cannot be read.
  virtual std::optional<std::vector<contract::Telemetry>> Collect() = 0;
  virtual std::optional<contract::Telemetry> LoadHealth(std::string_view id) = 0;
  virtual std::optional<contract::TsAnalyze> LoadTs(std::string_view id) = 0;
};

// Host probes. They never fail: what cannot be read is absent or empty.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual std::vector<contract::Cap> Caps(const base::Context& ctx) = 0;
  virtual contract::Health Health(const base::Context& ctx) = 0;
  // nullopt only when the interfaces cannot be listed.
  virtual std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context& ctx) = 0;
};

// The effective-argv store.
class EffStore {
 public:
  virtual ~EffStore() = default;
  virtual base::Result<std::optional<effstore::Effective>> Load(std::string_view slug) = 0;
  virtual base::Status Remove(std::string_view slug) = 0;
  virtual base::Status Write(std::string_view slug, const effstore::Effective& e) = 0;
  // The restart owed to a unit whose record changed (effstore::Store);
  // stores that outlive no agent owe nothing.
  virtual base::Status MarkRestartOwed(std::string_view) { return {}; }
  virtual base::Status ClearRestartOwed(std::string_view) { return {}; }
  virtual bool RestartOwed(std::string_view) { return false; }
};

// Starts monitoring one channel until the context ends and returns at once;
// calls ended, once, when the monitoring has ended.
using MonitorFunc =
    std::function<void(const base::Context&, contract::Pipeline, std::function<void()> ended)>;

// Readies a pipeline's input for its channel's own start or restart live:
// keeps the input monitor's exclusive samples off the input while the
// channel's ffmpeg takes its port. May wait for a sample in progress, until
// ctx ends.
using InputHoldFunc = std::function<void(const base::Context&, std::string_view id)>;

}  // namespace quorvex::agent
