#include "monitors.h"

#include <optional>
#include <thread>
#include <utility>

namespace quorvex::node {
namespace {

// The telemetry store seen through the two monitors' sinks.
class storeSink final : public tsmonitor::Sink, public outmonitor::Sink {
 public:
  explicit storeSink(const streamstore::Store& s) : s_(s) {}
  base::Status WriteTs(std::string_view id, const contract::TsAnalyze& v) override {
    return s_.WriteTs(id, v);
  }
  base::Status ClearTs(std::string_view id) override { return s_.ClearTs(id); }
  base::Status WriteOutput(std::string_view id, const contract::OutputSample& v) override {
    return s_.WriteOutput(id, v);
  }
  base::Status ClearOutput(std::string_view id) override { return s_.ClearOutput(id); }

 private:
  const streamstore::Store& s_;
};

}  // namespace

MonitorFunc newMonitorFunc(RuntimeFunc runtime, streamstore::Store store, tsmonitor::Hooks tsHooks,
                           outmonitor::Hooks outHooks) {
  return [runtime = std::move(runtime), store = std::move(store), tsHooks = std::move(tsHooks),
          outHooks = std::move(outHooks)](const base::Context& ctx, const contract::Pipeline& p) {
    const config::Config cfg = runtime();
    storeSink sink(store);
    std::optional<std::jthread> output;
    if (cfg.OutputMonitorEnabled) {
      output.emplace([&] {
        outmonitor::Run(ctx, sink, p, cfg.OutputMonitorInterval, cfg.OutputMonitorWindow,
                        cfg.OutputMonitorPortBase, cfg.OutputMonitorPortRange,
                        cfg.OutputMonitorReceiveTimeout, cfg.TsduckBin, outHooks);
      });
    }
    if (cfg.TsMonitorEnabled && p.input.kind == "udp_ts") {
      tsmonitor::Run(ctx, sink, p, cfg.TsMonitorInterval, cfg.TsMonitorWindow, cfg.AudioSilenceDbfs,
                     cfg.TsduckBin, cfg.FfmpegBin, tsHooks);
    } else {
      ctx.Wait();
    }
    // output joins here: it ends with ctx as well.
  };
}

}  // namespace quorvex::node
