#include "outmonitor/outmonitor.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

#include "base/saturate.h"

namespace quorvex::outmonitor {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunSlack = 8s;
constexpr std::int64_t kMinReceiveTimeoutMs = 500;

void sampleOnce(const base::Context& ctx, Sink& sink, const std::string& id,
                const std::vector<std::string>& argv, const Params& params, const Hooks& hooks) {
  auto limit = params.window + kRunSlack;
  auto out = hooks.Run(ctx, limit, argv);
  if (out.err) return;  // the previous reading stays
  contract::OutputSample s;
  s.bitrate_kbps = ParseBitrate(out.output);
  s.av_drift_ms = ParseAvDriftMs(out.output);
  if (!s.bitrate_kbps && !s.av_drift_ms) return;
  s.ts = hooks.UnixNow();
  (void)sink.Write(id, s);
}

}  // namespace

int Port(std::string_view pipelineID, std::int64_t portBase, std::int64_t portRange) {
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
          std::to_string(execx::WindowSeconds(params.window)),
          "-P",
          "analyze",
          "--json",
          "-O",
          "drop"};
}

void Run(const base::Context& ctx, Sink& sink, const contract::Pipeline& pipeline,
         Duration interval, Duration window, std::int64_t portBase, std::int64_t portRange,
         Duration receiveTimeout, const std::string& tspBin, const Hooks& hooks) {
  Params params{interval, window, portBase, portRange, receiveTimeout, tspBin};
  auto argv = command(Port(pipeline.id, portBase, portRange), params);
  sampleOnce(ctx, sink, pipeline.id, argv, params, hooks);
  // The ticker starts after the first sample, which may take a while.
  auto ticker = hooks.Time().NewTicker(interval);
  while (ticker->Wait(ctx)) {
    sampleOnce(ctx, sink, pipeline.id, argv, params, hooks);
  }
  (void)sink.Clear(pipeline.id);
}

}  // namespace quorvex::outmonitor
