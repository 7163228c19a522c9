#pragma once
// The input monitor of one channel: at every interval it listens to the
// channel's UDP transport stream for a short window, with tsp (tables,
// continuity errors, bitrate) and then with ffmpeg's volume detector, and
// keeps the result as the channel's latest input sample.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "contract/desired.h"
#include "contract/sink.h"
#include "contract/telemetry.h"
#include "process/run.h"
#include "sampling/hooks.h"
#include "sampling/slots.h"
#include "tsmonitor/parse.h"

namespace quorvex::tsmonitor {

using Duration = std::chrono::milliseconds;

using Sink = contract::SampleSink<contract::TsAnalyze>;

// How one sample's audio check went: a volume measured, no volume (ffmpeg
// failed or printed none), or skipped because no slot of the node-wide cap
// came free within the window.
enum class AudioCheck { Measured, Failed, Skipped };

// What the monitor takes from the outside; empty members use the real thing.
struct Hooks : sampling::Hooks {
  // First IPv4 address of a network interface, "" when there is none.
  // Empty: no interface lookups, so no local address is ever added.
  std::function<std::string(std::string_view iface)> IPv4For{};
  // The URL with name=value query parameters appended after "?" or "&".
  // Needed only when IPv4For finds an address.
  std::function<std::string(std::string_view url, const std::vector<std::string>& params)>
      AppendParams{};
  std::function<std::int64_t()> Pid{};  // the agent's own process id
  // The node-wide cap on audio checks; null: none.
  sampling::Slots* audioSlots = nullptr;
  // Told how each audio check went; optional.
  std::function<void(AudioCheck)> Audio{};
};

struct Params {
  Duration interval{std::chrono::seconds(10)};
  Duration window{std::chrono::seconds(2)};
  double silenceDbfs = -50;
  std::string tspBin = "tsp";
  std::string ffmpegBin = "ffmpeg";
  bool operator==(const Params&) const = default;
};

// Samples the pipeline's input until ctx ends, then clears its sample and
// calls ended. While tsp cannot be started the sample is cleared instead:
// the channel is then judged without it. Returns at once; sink must outlive the call of ended.
// Store errors are ignored: the next sample tries again.
void Start(const base::Context& ctx, Sink& sink, const contract::Pipeline& pipeline,
           const Params& params, const Hooks& hooks, std::function<void()> ended);

// Receives one sample; nullopt when tsp could not be started at all.
using SampleDone = std::function<void(std::optional<contract::TsAnalyze>)>;

// One sample, handed to done once, on any thread; a failed analysis of a
// UDP input gives the no-signal sample.
void sampleOnce(const base::Context& ctx, const contract::Pipeline& pipeline, const Params& params,
                const Hooks& hooks, SampleDone done);

// tsp's argument vector; nullopt when the input is not "udp_ts" or has no
// usable endpoint.
std::optional<std::vector<std::string>> analyzeCommand(const contract::Pipeline& pipeline,
                                                       const Params& params, const Hooks& hooks);

// ffmpeg's argument vector for the silence check; nullopt when the input is
// not "udp_ts" or has no URL.
std::optional<std::vector<std::string>> silenceCommand(const contract::Pipeline& pipeline,
                                                       const Params& params, const Hooks& hooks);

// tsp's "[address]:port" from a UDP URL: scheme and leading '@' removed,
// nothing else changed; nullopt when no ':' is left.
std::optional<std::string> endpoint(std::string_view url);

}  // namespace quorvex::tsmonitor
