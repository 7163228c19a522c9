#pragma once
// The input monitor of one channel: at every interval it listens to the
// channel's UDP transport stream for a short window, with tsp (tables,
// continuity errors, bitrate) and then with ffmpeg's volume detector, and
// keeps the result as the channel's latest input sample.
//
// It never takes a port the channel reads: a unicast port serves one
// socket, so a unicast input is sampled with an exclusive bind, which fails
// while the channel's ffmpeg holds the port (live): that sample is "not
// sampled", not a lost input. On its slate, off air or with its worker down
// the port is free and the sample runs. Multicast inputs are sampled beside
// the channel.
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
#include "netif/udpurl.h"
#include "process/run.h"
#include "sampling/holds.h"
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

// Why a sample measured nothing of the input. None of them is a lost input.
enum class NotSampled {
  PortHeld,          // the unicast port is held, by the channel's own ffmpeg when it is live
  ChannelStarting,   // the channel is taking its unicast port back
  AddressForm,       // the input URL is not a form the analyser can sample
  ToolRefused,       // the analyser refused its command line
  InputUnavailable,  // the analyser could not open the input otherwise
};
inline constexpr NotSampled kNotSampledReasons[] = {
    NotSampled::PortHeld, NotSampled::ChannelStarting, NotSampled::AddressForm,
    NotSampled::ToolRefused, NotSampled::InputUnavailable};
// The reason as samples, logs and metrics name it: "port_held", ...
std::string_view Name(NotSampled why);

// What the monitor takes from the outside. Start and timers are required;
// the other members may be empty.
struct Hooks : sampling::Hooks {
  // First IPv4 address of a network interface, "" when there is none.
  // Empty: no interface lookups, so no local address is ever added.
  std::function<std::string(std::string_view iface)> IPv4For{};
  std::function<std::int64_t()> Pid{};  // the agent's own process id; empty: getpid
  // The node-wide cap on audio checks; null: none.
  sampling::Slots* audioSlots = nullptr;
  // Holds of unicast inputs while their channels take their ports; null: none.
  sampling::InputHolds* holds = nullptr;
  // Told how each audio check went.
  std::function<void(AudioCheck)> Audio{};
  // Told when the samples begin to measure nothing of the input (why, with
  // the analyser's own error line when it gave one) and when they measure
  // it again (nullopt): once each, not every sample.
  std::function<void(const contract::Pipeline&, std::optional<NotSampled>, std::string_view line)>
      Coverage{};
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

// The pipeline's input as the tools sample it; nullopt when it is not
// "udp_ts" or its URL is not a form they can sample.
std::optional<netif::UdpURL> sampledInput(const contract::Pipeline& pipeline);

// tsp's argument vector for that input.
std::vector<std::string> analyzeCommand(const netif::UdpURL& in, const contract::Pipeline& pipeline,
                                        const Params& params, const Hooks& hooks);

// ffmpeg's argument vector for the silence check of that input.
std::vector<std::string> silenceCommand(const netif::UdpURL& in, const contract::Pipeline& pipeline,
                                        const Params& params, const Hooks& hooks);

// What a finished analyser run means: a report to read (the output without
// the tool's own message lines), or the reason the input was not sampled,
// or nothing at all (a run that died or printed no report: no signal).
struct RunReading {
  std::optional<std::string> report;
  std::optional<NotSampled> notSampled;
  std::string line;  // the tool's first error line, "" when none
};
RunReading readRun(const process::Outcome& out);

}  // namespace quorvex::tsmonitor
