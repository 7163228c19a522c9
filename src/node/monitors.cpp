#include "node/monitors.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/timers.h"
#include "process/runner.h"
#include "sampling/phases.h"
#include "sampling/slots.h"

namespace quorvex::node {
namespace {

// The telemetry store seen through one monitor's sink.
template <class Sample>
class storeSink final : public contract::SampleSink<Sample> {
 public:
  using WriteFn = base::Status (streamstore::Store::*)(std::string_view, const Sample&) const;
  using ClearFn = base::Status (streamstore::Store::*)(std::string_view) const;
  storeSink(const streamstore::Store& s, WriteFn write, ClearFn clear)
      : s_(s), write_(write), clear_(clear) {}
  base::Status Write(std::string_view id, const Sample& v) override { return (s_.*write_)(id, v); }
  base::Status Clear(std::string_view id) override { return (s_.*clear_)(id); }

 private:
  const streamstore::Store& s_;
  WriteFn write_;
  ClearFn clear_;
};

// The output monitors' ports: two pipelines whose ids give the same port
// would each read the other's output, so neither is sampled while both
// claim it.
class PortClaims {
 public:
  // Called when a collision begins, with the port and both ids.
  using Collided = std::function<void(int port, const std::string& a, const std::string& b)>;
  explicit PortClaims(Collided told) : told_(std::move(told)) {}

  void Claim(int port, const std::string& id) {
    std::string other;
    {
      std::lock_guard lk(mu_);
      auto& ids = byPort_[port];
      ids.push_back(id);
      if (ids.size() == 2) other = ids.front();
    }
    if (!other.empty()) told_(port, other, id);
  }
  void Release(int port, const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = byPort_.find(port);
    if (it == byPort_.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) byPort_.erase(it);
  }
  bool Shared(int port) const {
    std::lock_guard lk(mu_);
    auto it = byPort_.find(port);
    return it != byPort_.end() && it->second.size() > 1;
  }

 private:
  Collided told_;
  mutable std::mutex mu_;
  std::map<int, std::vector<std::string>> byPort_;
};

// What every channel's monitors share. The runner goes before the timers:
// its destructor calls nothing back, while a timer may still start a run.
struct Shared {
  Shared(RuntimeFunc r, streamstore::Store s, PortClaims::Collided collided)
      : runtime(std::move(r)), store(std::move(s)), ports(std::move(collided)) {}
  Shared(const Shared&) = delete;  // the sinks point into this one
  Shared& operator=(const Shared&) = delete;

  RuntimeFunc runtime;
  streamstore::Store store;
  storeSink<contract::TsAnalyze> tsSink{store, &streamstore::Store::WriteTs,
                                        &streamstore::Store::ClearTs};
  storeSink<contract::OutputSample> outSink{store, &streamstore::Store::WriteOutput,
                                            &streamstore::Store::ClearOutput};
  std::unique_ptr<base::Timers> timers;
  std::unique_ptr<process::Runner> runner;
  tsmonitor::Hooks tsHooks;
  outmonitor::Hooks outHooks;
  // Every monitor's place in its interval, so their tools start spread out.
  sampling::Phases phases;
  PortClaims ports;
  // The cap on audio checks, sized from the settings of the first monitor.
  std::once_flag slotsMade;
  std::unique_ptr<sampling::Slots> audioSlots;

  sampling::Slots* AudioSlots(const config::Config& cfg) {
    std::call_once(slotsMade, [&] {
      auto n = static_cast<std::size_t>(std::max<std::int64_t>(1, cfg.AudioCheckConcurrency));
      audioSlots = std::make_unique<sampling::Slots>(*tsHooks.timers, n);
    });
    return audioSlots.get();
  }
};

// Calls ended once the last of a channel's monitors has ended.
struct Ending {
  std::atomic<int> left;
  std::function<void()> ended;
  base::AfterFuncHandle idle;  // when no monitor runs: the end of ctx itself
  void One() {
    if (--left == 0) ended();
  }
};

// What one channel's monitors run with, from the agent's settings.
tsmonitor::Params inputParams(const config::Config& c) {
  return {.interval = c.TsMonitorInterval,
          .window = c.TsMonitorWindow,
          .silenceDbfs = c.AudioSilenceDbfs,
          .tspBin = c.TsduckBin,
          .ffmpegBin = c.FfmpegBin};
}

outmonitor::Params outputParams(const config::Config& c) {
  return {.interval = c.OutputMonitorInterval,
          .window = c.OutputMonitorWindow,
          .portBase = c.OutputMonitorPortBase,
          .portRange = c.OutputMonitorPortRange,
          .receiveTimeout = c.OutputMonitorReceiveTimeout,
          .tspBin = c.TsduckBin};
}

}  // namespace

base::Result<MonitorFunc> newMonitorFunc(RuntimeFunc runtime, streamstore::Store store,
                                         tsmonitor::Hooks tsHooks, outmonitor::Hooks outHooks,
                                         PortCollision collided) {
  auto sh = std::make_shared<Shared>(std::move(runtime), store,
                                     [store, collided = std::move(collided)](
                                         int port, const std::string& a, const std::string& b) {
                                       // Each may have read the other's output already.
                                       (void)store.ClearOutput(a);
                                       (void)store.ClearOutput(b);
                                       if (collided) collided(port, a, b);
                                     });
  if (!tsHooks.timers || !outHooks.timers) {
    sh->timers = std::make_unique<base::Timers>(base::RealTime());
  }
  if (!tsHooks.Start || !outHooks.Start) {
    auto r = process::Runner::New();
    if (!r) return base::Fail(r.error());
    sh->runner = std::move(*r);
  }
  for (sampling::Hooks* h : {static_cast<sampling::Hooks*>(&tsHooks), &outHooks}) {
    if (!h->timers) h->timers = sh->timers.get();
    if (!h->Start) h->Start = sh->runner->Func();
  }
  sh->tsHooks = std::move(tsHooks);
  sh->outHooks = std::move(outHooks);

  return [sh](const base::Context& ctx, const contract::Pipeline& p, std::function<void()> ended) {
    const config::Config cfg = sh->runtime();
    const bool output = cfg.OutputMonitorEnabled;
    const bool input = cfg.TsMonitorEnabled && p.input.kind == "udp_ts";
    auto e = std::make_shared<Ending>();
    e->left = output && input ? 2 : 1;
    e->ended = std::move(ended);
    if (!output && !input) {
      e->idle = ctx.AfterFunc([e] { e->One(); });
      return;
    }
    // Each monitor takes a phase for its life and gives it back at its end.
    // Not through sh: the last owner of the runner must not be a callback
    // running on the runner's own thread.
    auto phased = [phases = &sh->phases, e](auto hooks) {
      hooks.phase = phases->Take();
      return std::pair{hooks, [phases, e, phase = hooks.phase] {
                         phases->Give(phase);
                         e->One();
                       }};
    };
    if (output) {
      auto [hooks, done] = phased(sh->outHooks);
      const auto params = outputParams(cfg);
      const int port = outmonitor::Port(p.id, params.portBase, params.portRange);
      PortClaims* ports = &sh->ports;
      ports->Claim(port, p.id);
      // A shared port's samples are not taken: what arrives there may be
      // either channel's.
      hooks.Start = [ports, port, start = std::move(hooks.Start)](
                        const base::Context& c, base::Clock::duration limit,
                        std::vector<std::string> argv, process::Done d) {
        if (ports->Shared(port)) {
          return d({"", base::Error("output port shared with another pipeline"), true});
        }
        start(c, limit, std::move(argv), std::move(d));
      };
      outmonitor::Start(ctx, sh->outSink, p, params, hooks,
                        [ports, port, id = p.id, done = std::move(done)] {
                          ports->Release(port, id);
                          done();
                        });
    }
    if (input) {
      auto [hooks, done] = phased(sh->tsHooks);
      if (!hooks.audioSlots) hooks.audioSlots = sh->AudioSlots(cfg);
      tsmonitor::Start(ctx, sh->tsSink, p, inputParams(cfg), hooks, std::move(done));
    }
  };
}

}  // namespace quorvex::node
