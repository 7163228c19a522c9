/*
 * Samples a pipeline's output bitrate and A/V drift by running tsp on a port computed from its id.
 * Start builds the command once and gives the sampler two callbacks: one runs tsp and writes the
 * parsed report to the sink, the other clears the sample at the end. Both share one immutable job,
 * so they need nothing of the caller's but the sink.
 */
#include "outmonitor/outmonitor.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/saturate.h"
#include "sampling/sampler.h"

namespace quorvex::outmonitor {
namespace {

using namespace std::chrono_literals;

// Added to the window to form a run's time limit: the default 2 s window gives 10 s.
constexpr auto kRunSlack = 8s;
constexpr std::int64_t kMinReceiveTimeoutMs = 500;

// The sample of one run's outcome; nullopt when the run failed or the
// report holds no measurement.
std::optional<contract::OutputSample> sampleOf(const process::Outcome& out, const Hooks& hooks) {
  if (!out.err.ok()) return std::nullopt;  // the previous reading stays
  contract::OutputSample s;
  s.bitrate_kbps = ParseBitrate(out.output);
  s.av_drift_ms = ParseAvDriftMs(out.output);
  // One reading is enough: a report with a bitrate but no drift is still stored.
  if (!s.bitrate_kbps && !s.av_drift_ms) return std::nullopt;
  s.ts = hooks.UnixNow();
  return s;
}

}  // namespace

int Port(std::string_view pipelineID, std::int64_t portBase, std::int64_t portRange) {
  // With the default base and range, a checksum of 70123 gives 70123 mod 20000 + 40000 = 50123.
  // Different ids can land on the same port.
  auto sum = static_cast<std::uint32_t>(::crc32(
      0L, reinterpret_cast<const Bytef*>(pipelineID.data()), static_cast<uInt>(pipelineID.size())));
  return base::PortIn(sum, portBase, portRange);
}

std::vector<std::string> command(int port, const Params& params) {
  auto timeoutMs = std::max<std::int64_t>(params.receiveTimeout.count(), kMinReceiveTimeoutMs);
  return {params.tspBin,
          "-I",
          "ip",
          std::to_string(port),
          "--receive-timeout",
          std::to_string(timeoutMs),
          "-P",
          "until",
          "--seconds",
          std::to_string(sampling::WindowSeconds(params.window)),
          "-P",
          "analyze",
          "--json",
          "-O",
          "drop"};
}

void Start(const base::Context& ctx, Sink& sink, const contract::Pipeline& pipeline,
           const Params& params, const Hooks& hooks, std::function<void()> ended) {
  // What every sample reads, shared by the sample's steps.
  struct job {
    std::string id;
    std::vector<std::string> argv;
    base::Clock::duration limit;
    Hooks hooks;
  };
  auto j = std::make_shared<const job>(
      job{pipeline.id, command(Port(pipeline.id, params.portBase, params.portRange), params),
          params.window + kRunSlack, hooks});
  sampling::StartSampling(
      ctx, *hooks.timers, params.interval, hooks.phase,
      [&sink, j](const base::Context& c, std::function<void()> finished) {
        j->hooks.Start(c, j->limit, j->argv,
                       [&sink, j, finished = std::move(finished)](process::Outcome out) {
                         if (j->hooks.Ran) j->hooks.Ran("tsp", out);
                         if (auto s = sampleOf(out, j->hooks)) (void)sink.Write(j->id, *s);
                         // Called whatever the outcome, so a failed run also reports its end to
                         // the sampler.
                         finished();
                       });
      },
      [&sink, j, ended = std::move(ended)] {
        (void)sink.Clear(j->id);
        // Comes after the clear, because the caller may destroy the sink once ended has run.
        ended();
      });
}

}  // namespace quorvex::outmonitor
