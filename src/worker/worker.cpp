#include "worker/worker.h"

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
// What a failed run leaves in the unit's journal, one entry.
constexpr std::size_t kJournalTailLines = 20;
constexpr std::size_t kJournalTailBytes = 2048;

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
  rampTask(const base::Context& ctx, base::TimeSource& time, Duration ramp, Release release) {
    if (ramp <= Duration::zero()) {
      release();
      return;
    }
    auto [rampCtx, cancel] = base::WithCancel(ctx);
    cancel_ = std::move(cancel);
    thread_ = std::jthread([rampCtx, &time, ramp, release = std::move(release)] {
      (void)time.Sleep(rampCtx, ramp);
      release();
    });
  }
  ~rampTask() {
    if (cancel_) cancel_();  // before the thread is joined
  }

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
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
  base::TimeSource& time = opts.Time ? *opts.Time : base::RealTime();
  const auto unixNow = [&time] {
    return std::chrono::duration_cast<std::chrono::seconds>(time.WallNow().time_since_epoch())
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
  rampTask ramp(ctx, time, opts.StartRamp, std::move(*release));

  const base::Clock::time_point start = time.Now();
  auto uptime = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(time.Now() - start).count();
  };
  heartbeat hb(*p, opts.GraceSeconds,
               std::chrono::duration_cast<std::chrono::seconds>(opts.HeartbeatInterval).count());
  healthWriter writer(health, p->id, log);
  const processChild view(child);
  writer.write(hb.next(view, uptime(), contract::kStateRunning, unixNow()));

  base::Status result;
  {
    // Ends when the child has ended; not with ctx, so the loop keeps waiting
    // for the killed child's end.
    auto [running, ended] = base::WithCancel(base::Context::Background());
    std::jthread waiter([&child, &result, done = ended] {
      result = child.Wait();
      done();
    });
    struct killOnExit {
      base::CancelFunc stop;
      ~killOnExit() { stop(); }  // before the waiter is joined, should the loop throw
    } guard{stopChild};
    auto ticker = time.NewTicker(1s);
    while (ticker->Wait(running)) {
      // A worker being stopped writes nothing more: its record goes below.
      if (ctx.Done()) continue;
      writer.write(hb.next(view, uptime(), contract::kStateRunning, unixNow()));
    }
  }  // the waiter is joined here, so result is settled

  if (ctx.Done() || result) {
    (void)health.ClearHealth(p->id);
  } else {
    writer.write(hb.next(view, uptime(), contract::kStateFailed, unixNow()));
    // The cause is in ffmpeg's own words; without them the unit's journal
    // says only that it exited.
    if (std::string lines = lastLines(child.StderrTail(), kJournalTailLines, kJournalTailBytes);
        !lines.empty()) {
      log.Errorf("ffmpeg's last lines:\n{}", lines);
    }
  }
  return result;
}

}  // namespace quorvex::worker
