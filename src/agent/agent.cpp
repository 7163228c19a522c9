/*
 * Keeps the node in line with the desired document it pulls, is pushed or finds in its cache.
 * ingest() filters a document, swaps it into desired_ and applies its settings; reconcile() then
 * hands a snapshot to reconciler_, and the input watch hands one to failover_. Run() loads first,
 * makes the tickers, starts the background tasks and drives the core loop on its caller's thread
 * until the context ends. reconcileMu_ admits one pass at a time, ingestMu_ one document, and
 * tickMu_ keeps settings changes and tickers in step.
 */
#include "agent/agent.h"

#include <tuple>
#include <utility>

#include "base/duration.h"
#include "fsatomic/name.h"

namespace quorvex::agent {

namespace {

// A pipeline's slug becomes a unit name and file names, its id file names:
// both must be one plain file-name component, and the slug one that unit
// control accepts.
base::Status usablePipeline(const contract::Pipeline& p) {
  // The first check that fails decides the reason ingest() logs when it skips the pipeline.
  if (auto st = fsatomic::CheckName("slug", p.slug); !st) return st;
  if (auto st = sysd::ValidateSlug(p.slug); !st) return st;
  return fsatomic::CheckName("pipeline id", p.id);
}

}  // namespace

std::string_view TaskName(Task t) {
  switch (t) {
    case Task::Loop:
      return "core loop";
    case Task::Health:
      return "health";
    case Task::Repull:
      return "re-pull";
    case Task::InputWatch:
      return "input watch";
  }
  return "task";
}

namespace {

// The settings the stream monitors start with. The programs are left out:
// only a restart of the agent changes them.
auto monitorSettings(const config::Config& c) {
  // The tuple holds references, so both configs must outlive the comparison. A monitor setting
  // left out of this list can change without the monitors being told.
  return std::tie(c.TsMonitorEnabled, c.TsMonitorInterval, c.TsMonitorWindow, c.AudioSilenceDbfs,
                  c.OutputMonitorEnabled, c.OutputMonitorInterval, c.OutputMonitorWindow,
                  c.OutputMonitorPortBase, c.OutputMonitorPortRange, c.OutputMonitorReceiveTimeout);
}

}  // namespace

bool monitorSettingsChanged(const config::Config& a, const config::Config& b) {
  return monitorSettings(a) != monitorSettings(b);
}

PipelineMap toSlugMap(const std::vector<contract::Pipeline>& ps) {
  PipelineMap m;
  // On a duplicate slug the later pipeline wins: two entries for "a" leave one, the second.
  for (const auto& p : ps) m.insert_or_assign(p.slug, p);
  return m;
}

// sysctl and holdInput serve both halves, so failover_ is given copies and reconciler_, which
// needs failover_ to exist, is given the originals. The callbacks capture only this, which lets
// offAir name reconciler_ before it is built. A missing clock, observer or settings object gets a
// default.
Agent::Agent(Deps d)
    : nodeID_(std::move(d.nodeID)),
      cp_(std::move(d.cp)),
      cache_(std::move(d.cache)),
      streams_(std::move(d.streams)),
      prober_(std::move(d.prober)),
      logger_(std::move(d.logger)),
      clock_(d.clock ? d.clock : &base::RealTime()),
      observer_(d.observer ? std::move(d.observer) : std::make_shared<Observer>()),
      settings_(d.settings ? std::move(d.settings)
                           : std::make_shared<config::Live>(config::Config{})),
      failover_({.streams = streams_,
                 .sysctl = d.sysctl,
                 .eff = std::move(d.eff),
                 .logger = logger_,
                 .clock = clock_,
                 .holdInput = d.holdInput,
                 .offAir = [this](const std::string& slug) { reconciler_.Forget(slug); },
                 .kick = [this] { kick_.Send(); }}),
      reconciler_({.sysctl = std::move(d.sysctl),
                   .assets = std::move(d.assets),
                   .monitor = std::move(d.monitor),
                   .monitorEnabled = d.monitorEnabled,
                   .holdInput = std::move(d.holdInput),
                   .logger = logger_},
                  failover_),
      life_(base::Context::Background()) {
  // life_ belongs to the agent rather than to a caller, so work started by a push can outlast the
  // request that brought it.
  std::tie(life_, endLife_) = base::WithCancel(base::Context::Background());
  failover_.SetJitter(
      std::chrono::duration_cast<base::Clock::duration>(settings_->Get().SlateAfterJitter));
}

Agent::~Agent() {
  // Cancelled before the wait, so that capability posts running on life_ are told to stop first.
  // Run() ends with the same steps; they are repeated here for an agent whose Run() was not
  // called.
  endLife_();
  capsTasks_.Wait();
  endMonitors();
}

void Agent::endMonitors() {
  {
    std::lock_guard lk(reconcileMu_);
    reconciler_.EndMonitors();
  }
  // Waits outside the lock, so that a monitor slow to end does not hold up whoever needs
  // reconcileMu_.
  reconciler_.WaitMonitors();
}

void Agent::reconcile(const base::Context& ctx) {
  std::lock_guard pass(reconcileMu_);
  const auto start = clock().Now();
  // Reports the duration from its destructor, so a pass that leaves by an exception is timed too.
  // The start is taken after the lock, which keeps time spent waiting for another pass out of the
  // figure.
  struct Timed {
    Agent* a;
    base::Clock::time_point start;
    ~Timed() { a->observer_->Reconciled(a->clock().Now() - start); }
  } timed{this, start};
  // Read with reconcileMu_ held, so a pass that had to wait acts on the newest document and not on
  // the one current when it was called.
  auto [desired, authoritative] = snapshot();
  reconciler_.Pass(ctx, desired, authoritative);
}

// Sets the configuration and the jitter but leaves running tickers at their periods;
// applySettings() is the path that retimes them.
void Agent::SetRuntime(config::Config cfg) {
  std::lock_guard tk(tickMu_);
  failover_.SetJitter(std::chrono::duration_cast<base::Clock::duration>(cfg.SlateAfterJitter));
  settings_->Set(std::move(cfg));
}

config::Config Agent::Runtime() const { return settings_->Get(); }

std::pair<Agent::PipelineMap, bool> Agent::snapshot() const {
  // Hands out copies, so a long pass works on its own map while ingest() replaces desired_.
  std::lock_guard lk(mu_);
  return {desired_, authoritative_};
}

AgentStatus Agent::Status() const {
  auto [desired, authoritative] = snapshot();
  return {.desired = std::move(desired),
          .authoritative = authoritative,
          .bootedFromCache = bootedFromCache_,
          .modes = failover_.ModesByID(),
          .failing = failures_.Failing(clock().Now())};
}

void Agent::ingest(const contract::Desired& d, bool authoritative) {
  std::vector<contract::Pipeline> usable;
  if (d.pipelines) {
    usable.reserve(d.pipelines->size());
    for (const auto& p : *d.pipelines) {
      // One bad pipeline costs only itself; the rest of the document still applies.
      if (auto st = usablePipeline(p); !st) {
        logger_.Warnf("skip pipeline id {:?} slug {:?}: {}", p.id, p.slug, st.error());
        continue;
      }
      usable.push_back(p);
    }
  }
  auto m = toSlugMap(usable);
  // Held across the swap, the settings and the save, so that two documents arriving together
  // cannot leave one in memory and the other in the cache.
  std::lock_guard one(ingestMu_);
  {
    std::lock_guard lk(mu_);
    desired_ = std::move(m);
    authoritative_ = authoritative;
  }
  applySettings(d.settings);
  // A document that came from the cache is not written back. What is saved is d as received,
  // including pipelines skipped above, so they are checked again when it is loaded.
  if (authoritative) {
    // Once per streak: a read-only or full disk fails every re-pull.
    if (auto st = cache_->Save(d); !st) {
      // exchange returns the previous flag: three failed saves and then a good one log one error
      // and one recovery.
      if (!std::exchange(cacheFailing_, true)) {
        logger_.Errorf("desired cache save: {}", st.error());
      }
    } else if (std::exchange(cacheFailing_, false)) {
      logger_.Printf("desired cache save recovered");
    }
  }
}

void Agent::applySettings(const std::optional<contract::Settings>& s) {
  if (!s) return;
  config::Config before, after;
  {
    std::lock_guard tk(tickMu_);
    std::tie(before, after) =
        settings_->Update([&](const config::Config& c) { return c.WithSettings(&*s); });
    // Re-pulls usually bring the same settings, so an unchanged result ends here without touching
    // tickers, monitors or the log.
    if (after == before) return;
    failover_.SetJitter(std::chrono::duration_cast<base::Clock::duration>(after.SlateAfterJitter));
    // Before Run() has made the tickers these pointers are null and retime() does nothing; Run()
    // then starts from the settings just stored.
    retime(Task::Loop, reconcileTick_.get(), before.AgentInterval, after.AgentInterval);
    retime(Task::Health, healthTick_.get(), before.HealthInterval, after.HealthInterval);
    retime(Task::Repull, repullTick_.get(), before.RepullInterval, after.RepullInterval);
  }
  if (monitorSettingsChanged(before, after)) reconciler_.MonitorSettingsChanged();
  if (before.NvencCudaPassthroughOK != after.NvencCudaPassthroughOK) {
    // Not the caller's context: a push's request may end before the post.
    capsTasks_.Go([this] { publishCaps(life_); });
  }
  logger_.Printf("settings applied: agent={} health={} repull={} jitter={} nvenc_passthrough={}",
                 base::FormatDuration(after.AgentInterval),
                 base::FormatDuration(after.HealthInterval),
                 base::FormatDuration(after.RepullInterval),
                 base::FormatDuration(after.SlateAfterJitter), after.NvencCudaPassthroughOK);
}

void Agent::bootLoadDesired(const base::Context& ctx) {
  auto d = cp_->PullDesired(ctx);
  if (d) {
    ingest(*d, true);
    return;
  }
  logger_.Warnf("boot pull desired failed ({}) — holding from local cache", d.error());
  // An unreadable cache and an empty one both leave desired_ as it was; Run() carries on either
  // way and the re-pull task tries again.
  auto cached = cache_->Load();
  if (!cached) {
    logger_.Errorf("desired cache load: {}", cached.error());
    return;
  }
  if (*cached) {
    ingest(**cached, false);
    bootedFromCache_ = true;
  }
}

void Agent::ApplyDesired(const contract::Desired& d) {
  ingest(d, true);
  // Wakes the core loop instead of reconciling here, so the caller does not wait for a pass.
  kick_.Send();
}

base::Status Agent::Run(const base::Context& ctx) {
  bootLoadDesired(ctx);
  publishCaps(ctx);
  {
    // Read under the lock that settings changes hold, or a push landing
    // between the read and the tickers would be lost to them.
    std::lock_guard lk(tickMu_);
    auto cfg = Runtime();
    reconcileTick_ = clock().NewTicker(cfg.AgentInterval);
    healthTick_ = clock().NewTicker(cfg.HealthInterval);
    repullTick_ = clock().NewTicker(cfg.RepullInterval);
    inWatchTick_ = clock().NewTicker(cfg.InputWatchInterval);
  }
  {
    agent::WaitGroup tasks;
    tasks.Go([this, ctx] { runHealth(ctx); });
    tasks.Go([this, ctx] { runRepull(ctx); });
    tasks.Go([this, ctx] { runInputWatch(ctx); });
    auto pass = [&] {
      progress(Task::Loop, *reconcileTick_);
      observer_->LoopBusy();
      reconcile(ctx);
      observer_->LoopIdle(Status());
    };
    // The first pass runs at once, on what the boot load found, instead of one AgentInterval
    // later.
    pass();
    while (base::WaitTickOrKick(ctx, reconcileTick_.get(), &kick_) != base::Woke::Done) pass();
    reconcileTick_->Stop();
    tasks.Wait();
  }
  // Every monitor's context derives from ctx, so they are ending already.
  endMonitors();
  // Comes after tasks.Wait(), when the re-pull task can no longer ingest a document and start
  // another capability post.
  endLife_();
  capsTasks_.Wait();
  return {};
}

void Agent::progress(Task t, const base::Ticker& tick) { observer_->Progress(t, tick.Period()); }

bool Agent::nextTick(const base::Context& ctx, Task t, base::Ticker& tick) {
  // False means the context ended, which is how the task loops stop. Progress is reported as the
  // work begins, so a task stuck in its work falls silent.
  if (!tick.Wait(ctx)) return false;
  progress(t, tick);
  return true;
}

void Agent::retime(Task t, base::Ticker* tick, config::Duration from, config::Duration to) {
  if (tick == nullptr || from == to) return;
  tick->Reset(to);
  // The next tick is one new period from now, which a watchdog must know
  // of before it judges the task by its old one.
  progress(t, *tick);
}

void Agent::runRepull(const base::Context& ctx) {
  // Reported before the first tick, which is a whole interval away, so the observer knows the task
  // and its period from the start.
  progress(Task::Repull, *repullTick_);
  while (nextTick(ctx, Task::Repull, *repullTick_)) {
    auto d = cp_->PullDesired(ctx);
    if (!d) {
      logger_.Warnf("repull desired: {} (holding current)", d.error());
      continue;
    }
    ingest(*d, true);
    // Runs the pass on this thread; reconcileMu_ keeps it apart from the core loop's.
    reconcile(ctx);
  }
  repullTick_->Stop();
}

void Agent::runInputWatch(const base::Context& ctx) {
  progress(Task::InputWatch, *inWatchTick_);
  while (nextTick(ctx, Task::InputWatch, *inWatchTick_)) watchInputsOnce(ctx);
  inWatchTick_->Stop();
}

void Agent::watchInputsOnce(const base::Context& ctx) {
  // The same lock as reconcile() takes, so failover_ and reconciler_ do not act on the channels at
  // the same time.
  std::lock_guard pass(reconcileMu_);
  // Taken under the lock: a document read before it could be older than
  // the one the pass we waited for acted on.
  failover_.Pass(ctx, snapshot().first);
}

base::Clock::duration Agent::tickerPeriod(Task which) {
  std::lock_guard lk(tickMu_);
  const base::Ticker* t = nullptr;
  switch (which) {
    case Task::Loop:
      t = reconcileTick_.get();
      break;
    case Task::Health:
      t = healthTick_.get();
      break;
    case Task::Repull:
      t = repullTick_.get();
      break;
    case Task::InputWatch:
      t = inWatchTick_.get();
      break;
  }
  // Zero stands for a ticker Run() has not made yet.
  return t ? t->Period() : base::Clock::duration::zero();
}

}  // namespace quorvex::agent
