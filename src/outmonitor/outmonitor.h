#pragma once
// The output monitor of one channel: the channel's ffmpeg also sends its
// output as a UDP transport stream to a port derived from the pipeline id;
// at every interval the monitor listens there for a short window with tsp
// and keeps the output bitrate and A/V drift as the channel's latest output
// sample.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "contract/desired.h"
#include "contract/sink.h"
#include "contract/telemetry.h"
#include "outmonitor/parse.h"
#include "process/run.h"
#include "sampling/hooks.h"

namespace quorvex::outmonitor {

using Duration = std::chrono::milliseconds;

using Sink = contract::SampleSink<contract::OutputSample>;

// What the monitor takes from the outside.
using Hooks = sampling::Hooks;

struct Params {
  Duration interval{std::chrono::seconds(10)};
  Duration window{std::chrono::seconds(2)};
  std::int64_t portBase = 40000;
  std::int64_t portRange = 20000;
  Duration receiveTimeout{std::chrono::seconds(2)};
  std::string tspBin = "tsp";
  bool operator==(const Params&) const = default;
};

// The UDP port of the channel's output copy: CRC-32 (zlib) of the id modulo
// the range (at least 1), plus the base. The control plane uses the same rule.
int Port(std::string_view pipelineID, std::int64_t portBase, std::int64_t portRange);

// tsp's argument vector for one sample on port.
std::vector<std::string> command(int port, const Params& params);

// Samples the pipeline's output until ctx ends, then clears its sample and
// calls ended. Returns at once; sink must outlive the call of ended. A
// failed run or a report without a measurement writes nothing; store errors
// are ignored.
void Start(const base::Context& ctx, Sink& sink, const contract::Pipeline& pipeline,
           const Params& params, const Hooks& hooks, std::function<void()> ended);

}  // namespace quorvex::outmonitor
