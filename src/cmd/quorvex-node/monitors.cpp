/*
 * Builds the function that watches one pipeline until its context ends. Each call takes a fresh
 * configuration, runs the output monitor on a thread of its own and the input monitor on the
 * calling thread, and both write their samples through sinks into the same store. The function
 * returns only after both have stopped.
 */
#include "monitors.h"

#include <optional>
#include <thread>
#include <utility>

namespace quorvex::node {
namespace {

// The telemetry store seen through one monitor's sink.
template <class Sample>
class storeSink final : public contract::SampleSink<Sample> {
 public:
  using WriteFn = base::Status (streamstore::Store::*)(std::string_view, const Sample&) const;
  using ClearFn = base::Status (streamstore::Store::*)(std::string_view) const;
  // Keeps a reference to the store, so a sink must not outlive it; the two member pointers choose
  // which kind of sample it writes and clears.
  storeSink(const streamstore::Store& s, WriteFn write, ClearFn clear)
      : s_(s), write_(write), clear_(clear) {}
  base::Status Write(std::string_view id, const Sample& v) override { return (s_.*write_)(id, v); }
  base::Status Clear(std::string_view id) override { return (s_.*clear_)(id); }

 private:
  const streamstore::Store& s_;
  WriteFn write_;
  ClearFn clear_;
};

}  // namespace

MonitorFunc newMonitorFunc(RuntimeFunc runtime, streamstore::Store store, tsmonitor::Hooks tsHooks,
                           outmonitor::Hooks outHooks) {
  return [runtime = std::move(runtime), store = std::move(store), tsHooks = std::move(tsHooks),
          outHooks = std::move(outHooks)](const base::Context& ctx, const contract::Pipeline& p) {
    // Read once, so changed settings reach a monitor only when it is started again.
    const config::Config cfg = runtime();
    storeSink<contract::TsAnalyze> tsSink(store, &streamstore::Store::WriteTs,
                                          &streamstore::Store::ClearTs);
    storeSink<contract::OutputSample> outSink(store, &streamstore::Store::WriteOutput,
                                              &streamstore::Store::ClearOutput);
    // Declared after cfg and the sinks on purpose: locals are destroyed in reverse order, so the
    // thread is joined while everything its lambda captured by reference still exists.
    std::optional<std::jthread> output;
    if (cfg.OutputMonitorEnabled) {
      output.emplace([&] {
        outmonitor::Run(ctx, outSink, p, cfg.OutputMonitorInterval, cfg.OutputMonitorWindow,
                        cfg.OutputMonitorPortBase, cfg.OutputMonitorPortRange,
                        cfg.OutputMonitorReceiveTimeout, cfg.TsduckBin, outHooks);
      });
    }
    if (cfg.TsMonitorEnabled && p.input.kind == "udp_ts") {
      tsmonitor::Run(ctx, tsSink, p, cfg.TsMonitorInterval, cfg.TsMonitorWindow,
                     cfg.AudioSilenceDbfs, cfg.TsduckBin, cfg.FfmpegBin, tsHooks);
    } else {
      // With no input monitor to block on, this holds the call open until ctx ends.
      ctx.Wait();
    }
    // output joins here: it ends with ctx as well.
  };
}

}  // namespace quorvex::node
