// The desired-state document and everything the node derives from it: the
// settings overlaid on the runtime configuration, the pipelines the agent
// ingests, their failover timings, the command lines of the monitors, the
// preview and the slate (built, never run).
#include <algorithm>
#include <cstdint>

#include "agent/agent.h"
#include "config/config.h"
#include "contract/desired.h"
#include "effstore/effective.h"
#include "ffmpeg_streams.h"
#include "netif/netif.h"
#include "outmonitor/outmonitor.h"
#include "peer.h"
#include "preview/args.h"
#include "support.h"
#include "sysd/systemctl.h"
#include "tsmonitor/monitor.h"

namespace {

using namespace quorvex;

void monitors(const contract::Pipeline& p, const config::Config& cfg) {
  int port = outmonitor::Port(p.id, cfg.OutputMonitorPortBase, cfg.OutputMonitorPortRange);
  if (port < 0 || port > 65535) fuzz::Fail("output monitor port outside 0..65535");
  outmonitor::Params op{.interval = cfg.OutputMonitorInterval,
                        .window = cfg.OutputMonitorWindow,
                        .portBase = cfg.OutputMonitorPortBase,
                        .portRange = cfg.OutputMonitorPortRange,
                        .receiveTimeout = cfg.OutputMonitorReceiveTimeout,
                        .tspBin = "tsp"};
  (void)outmonitor::command(port, op);

  tsmonitor::Params tp{.interval = cfg.TsMonitorInterval,
                       .window = cfg.TsMonitorWindow,
                       .silenceDbfs = cfg.AudioSilenceDbfs,
                       .tspBin = "tsp",
                       .ffmpegBin = "ffmpeg"};
  tsmonitor::Hooks th;
  th.IPv4For = [](std::string_view) { return std::string("192.0.2.7"); };
  if (auto in = tsmonitor::sampledInput(p)) {
    if (in->port < 1 || in->port > 65535) fuzz::Fail("sampled input port outside 1..65535");
    // The input URL reaches the tools as one argument each, never as options.
    auto tsp = tsmonitor::analyzeCommand(*in, p, tp, th);
    if (tsp.size() < 4 || tsp[3].starts_with("-"))
      fuzz::Fail("analyser endpoint read as an option");
    auto ff = tsmonitor::silenceCommand(*in, p, tp, th);
    auto i = std::find(ff.begin(), ff.end(), "-i");
    if (i == ff.end() || i + 1 == ff.end() || (i + 1)->starts_with("-"))
      fuzz::Fail("audio check URL read as an option");
  }
}

void previewArgs(const contract::Pipeline& p, const config::Config& cfg) {
  preview::ArgOptions o{.FfmpegBin = "ffmpeg",
                        .VideoSize = cfg.PreviewVideoSize,
                        .VideoBitrate = cfg.PreviewVideoBitrate,
                        .SegmentSeconds = cfg.PreviewSegmentSeconds,
                        .LocalAddr = "198.51.100.1",
                        .Dir = "/run/quorvex/preview/x",
                        .IPv4For = [](std::string_view) { return std::string("192.0.2.7"); }};
  (void)preview::BuildFfmpegArgs(p.input.kind, p.input.url, p.input.multicast_iface,
                                 p.input.passphrase, cfg.PreviewTTLSeconds, o);
}

// The slate's effective record must come back as it was written: the worker
// runs exactly what it reads.
void slate(const contract::Pipeline& p) {
  effstore::Effective e{.mode = std::string(effstore::kModeSlate),
                        .argv = p.slate.argv.value_or(std::vector<std::string>{})};
  auto back = effstore::ParseEffective(effstore::ToJSON(e));
  if (!back || *back != e) fuzz::Fail("effective record does not read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = contract::ParseDesired(fuzz::Text(data, size));
  if (!d) return 0;
  // What the cache stores must read back as the same document.
  auto again = contract::ParseDesired(contract::ToJSON(*d));
  if (!again) fuzz::Fail("a parsed document does not parse once written back");

  agent::Agent a(agent::Deps{.logger = fuzz::QuietLogger()});
  config::Config start = config::Defaults();
  // A changed passthrough flag posts capabilities, which is not derivation.
  if (d->settings) start.NvencCudaPassthroughOK = d->settings->nvenc_cuda_passthrough_ok;
  a.SetRuntime(start);
  agent::AgentTestPeer in(a);
  in.ingest(*d, false);
  const config::Config cfg = a.Runtime();
  (void)agent::monitorSettingsChanged(start, cfg);

  for (const auto& [slug, p] : in.snapshot().first) {
    if (!sysd::ValidateSlug(slug)) fuzz::Fail("ingest kept a slug unit control refuses");
    (void)sysd::UnitName(slug);
    (void)in.slateAfter(p);
    // The worker's first record, before ffmpeg has printed anything: built
    // from the pipeline's facts alone.
    fuzz::TextChild quiet;
    worker::heartbeat hb(p, cfg.OutputStartGrace.count() / 1000, 5);
    (void)hb.next(quiet, 1, contract::kStateRunning, 1700000000);
    monitors(p, cfg);
    previewArgs(p, cfg);
    slate(p);
  }
  return 0;
}
