#pragma once
// The body of a channel's worker process: find the channel in the cached
// desired state, choose its command line (slate or live), wait for a start
// slot, run ffmpeg and write the channel's telemetry every second until
// ffmpeg ends. It never restarts ffmpeg: the process exits and systemd's
// unit policy decides what comes next.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "contract/desired.h"
#include "contract/telemetry.h"
#include "effstore/effective.h"

namespace quorvex::worker {

using Duration = std::chrono::milliseconds;

// Gives a start slot back; safe to call more than once.
using Release = std::function<void()>;

// The cached desired state; nullopt when nothing is cached.
class DesiredLoader {
 public:
  virtual ~DesiredLoader() = default;
  virtual base::Result<std::optional<contract::Desired>> Load() const = 0;
};

// The channel's effective argv; nullopt when the channel runs live.
class EffectiveLoader {
 public:
  virtual ~EffectiveLoader() = default;
  virtual base::Result<std::optional<effstore::Effective>> Load(std::string_view slug) const = 0;
};

class StartGate {
 public:
  virtual ~StartGate() = default;
  // Fails only with the context's error when it ends while waiting.
  virtual base::Result<Release> Acquire(const base::Context& ctx) const = 0;
};

class HealthSink {
 public:
  virtual ~HealthSink() = default;
  virtual base::Status WriteHealth(std::string_view key, const contract::Telemetry& t) = 0;
  virtual base::Status ClearHealth(std::string_view key) = 0;
};

struct Options {
  std::string NodeID;
  std::string Slug;
  // Window of the measured output bitrate, in whole seconds; the records are
  // written every second whatever this is.
  Duration HeartbeatInterval{std::chrono::seconds(5)};
  std::int64_t GraceSeconds = 0;
  const StartGate* Gate = nullptr;     // none: start at once
  Duration StartRamp{};                // how long the slot stays held after the start
  std::optional<base::Logger> Logger;  // none: lines are discarded
  // Paces the heartbeats, measures the uptime, gives the records' ts and
  // times the ramp; null: the process clocks.
  base::TimeSource* Time = nullptr;
};

// Runs the channel until ffmpeg ends. Errors: the desired loader's,
// "worker: no desired state for node <id>", "worker: pipeline <slug> not in
// node <id> desired state", "worker: pipeline <slug> has no argv in desired
// state", the context's while waiting for a slot, "worker: start ffmpeg:
// <cause>", and otherwise ffmpeg's end as Wait reports it.
base::Status Run(const base::Context& ctx, const DesiredLoader& desired, HealthSink& health,
                 const EffectiveLoader* effective, const Options& opts);

// The first pipeline whose slug is exactly slug.
base::Result<contract::Pipeline> lookup(const DesiredLoader& desired, std::string_view nodeID,
                                        std::string_view slug);

// No gate: a release that does nothing.
base::Result<Release> acquireGate(const base::Context& ctx, const StartGate* gate);

}  // namespace quorvex::worker
