#include "worker/worker.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ffmpeg/process.h"
#include "worker/heartbeat.h"

namespace quorvex::worker {
namespace {

using namespace std::chrono_literals;

// The stderr tail ffmpeg's child keeps; a failed record carries the last
// 4 KiB of it.
constexpr long kTailCapacity = 64 * 1024;

class realTicker final : public Ticker {
 public:
  explicit realTicker(base::Clock::duration period)
      : period_(period), next_(base::Clock::now() + period) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, stop, next_, [] { return false; });
    if (stop.stop_requested()) return false;
    auto now = base::Clock::now();
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  base::Clock::duration period_;
  base::Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

class processChild final : public Child {
 public:
  explicit processChild(const ffmpeg::Process& p) : p_(p) {}
  std::string Progress() const override { return p_.Progress(); }
  std::int64_t DecodeErrors() const override { return p_.DecodeErrors(); }
  std::optional<telemetry::InputSpec> InputSpec() const override { return p_.InputSpec(); }
  int Pid() const override { return p_.Pid(); }
  std::string StderrTail() const override { return p_.StderrTail(); }

 private:
  const ffmpeg::Process& p_;
};

// Writes the records and reports a failing health directory once per streak.
class healthWriter {
 public:
  healthWriter(HealthSink& sink, std::string key, const base::Logger& log)
      : sink_(sink), key_(std::move(key)), log_(log) {}

  void write(const contract::Telemetry& t) {
    auto st = sink_.WriteHealth(key_, t);
    if (!st) {
      if (!failing_) {
        log_.Printf("health write failed (stream will drop from node report): {}", st.error());
        failing_ = true;
      }
      return;
    }
    if (failing_) {
      log_.Print("health write recovered");
      failing_ = false;
    }
  }

 private:
  HealthSink& sink_;
  std::string key_;
  const base::Logger& log_;
  bool failing_ = false;
};

// Holds the start slot for the ramp after ffmpeg's start, until the context
// ends, or until the run is over, whichever comes first.
class rampTask {
 public:
  rampTask(const base::Context& ctx, Duration ramp, Release release)
      : thread_([ramp, release = std::move(release)](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          cv.wait_for(lk, stop, ramp, [] { return false; });
          release();
        }),
        onDone_(ctx.AfterFunc([ss = thread_.get_stop_source()]() mutable { ss.request_stop(); })) {}

 private:
  std::jthread thread_;
  base::AfterFuncHandle onDone_;  // dropped before the thread is joined
};

std::vector<std::string> chooseArgv(const contract::Pipeline& p, const EffectiveLoader* effective,
                                    std::string_view slug, const base::Logger& log) {
  std::vector<std::string> argv = p.argv.value_or(std::vector<std::string>{});
  if (effective == nullptr) return argv;
  auto e = effective->Load(slug);
  if (!e) {
    log.Warnf("effective argv unreadable ({}) — falling back to LIVE argv", e.error());
    return argv;
  }
  if (*e && !(*e)->argv.empty()) return std::move((*e)->argv);
  return argv;
}

base::Logger discardLogger() {
  return base::Logger(
      "", [](std::string_view) {}, [] { return std::chrono::system_clock::time_point{}; });
}

}  // namespace

std::unique_ptr<Ticker> NewTicker(base::Clock::duration period) {
  return std::make_unique<realTicker>(period);
}

base::Result<contract::Pipeline> lookup(const DesiredLoader& desired, std::string_view nodeID,
                                        std::string_view slug) {
  auto d = desired.Load();
  if (!d) return base::Fail(d.error());
  if (!*d) return base::Failf("worker: no desired state for node {}", nodeID);
  if ((*d)->pipelines) {
    for (auto& p : *(*d)->pipelines) {
      if (p.slug == slug) return std::move(p);
    }
  }
  return base::Failf("worker: pipeline {} not in node {} desired state", slug, nodeID);
}

base::Result<Release> acquireGate(const base::Context& ctx, const StartGate* gate) {
  if (gate == nullptr) return Release([] {});
  return gate->Acquire(ctx);
}

base::Status Run(const base::Context& ctx, const DesiredLoader& desired, HealthSink& health,
                 const EffectiveLoader* effective, const Options& opts) {
  const base::Logger log = opts.Logger ? *opts.Logger : discardLogger();
  const auto now = opts.Now ? opts.Now : [] { return base::Clock::now(); };
  const auto unixNow = opts.UnixNow ? opts.UnixNow : [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  auto p = lookup(desired, opts.NodeID, opts.Slug);
  if (!p) return base::Fail(p.error());
  std::vector<std::string> argv = chooseArgv(*p, effective, opts.Slug, log);
  if (argv.empty()) {
    return base::Failf("worker: pipeline {} has no argv in desired state", opts.Slug);
  }

  auto release = acquireGate(ctx, opts.Gate);
  if (!release) return base::Fail(release.error());
  // The child's own context also ends with the run, so that nothing can
  // leave the wait task blocked on a child still running.
  auto [childCtx, stopChild] = base::WithCancel(ctx);
  auto proc = ffmpeg::Start(childCtx, std::move(argv), kTailCapacity);
  if (!proc) {
    stopChild();
    (*release)();
    return base::Failf("worker: start ffmpeg: {}", proc.error());
  }
  ffmpeg::Process& child = **proc;
  rampTask ramp(ctx, opts.StartRamp, std::move(*release));

  const base::Clock::time_point start = now();
  auto uptime = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - start).count();
  };
  heartbeat hb(*p, opts.GraceSeconds,
               std::chrono::duration_cast<std::chrono::seconds>(opts.HeartbeatInterval).count());
  healthWriter writer(health, p->id, log);
  const processChild view(child);
  writer.write(hb.next(view, uptime(), contract::kStateRunning, unixNow()));

  base::Status result;
  {
    std::stop_source ended;
    std::jthread waiter([&] {
      result = child.Wait();
      ended.request_stop();
    });
    struct killOnExit {
      base::CancelFunc stop;
      ~killOnExit() { stop(); }  // before the waiter is joined, should the loop throw
    } guard{stopChild};
    auto ticker = opts.NewTicker ? opts.NewTicker() : NewTicker(1s);
    while (ticker->Wait(ended.get_token())) {
      // A worker being stopped writes nothing more: its record goes below.
      if (ctx.Done()) continue;
      writer.write(hb.next(view, uptime(), contract::kStateRunning, unixNow()));
    }
  }  // the waiter is joined here, so result is settled

  if (ctx.Done() || result) {
    (void)health.ClearHealth(p->id);
  } else {
    writer.write(hb.next(view, uptime(), contract::kStateFailed, unixNow()));
  }
  return result;
}

}  // namespace quorvex::worker
