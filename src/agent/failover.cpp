// Channel failover: a channel whose live input stays lost goes to its slate
// program, off-air if the loss lasts, and back to live when the input
// returns. One pass per input-watch tick, under reconcileMu_, so a pass never
// overlaps a reconciliation. State fields are written only here; writes take
// chansMu_ so that readers outside a pass (channelStopped, channelState) see
// whole values.
#include <algorithm>
#include <cstdint>

#include "agent/agent.h"
#include "base/saturate.h"

namespace quorvex::agent {

namespace {

constexpr std::string_view kInputUDPTS = "udp_ts";
constexpr std::int64_t kDefaultSlateAfterSeconds = 5;
// Thresholds come from the control plane; a century is "never".
std::chrono::nanoseconds thresholdSeconds(std::int64_t v) { return base::SaturatingSeconds(v); }

bool isUDPTS(const contract::Pipeline& p) { return p.input.kind == kInputUDPTS; }

// Moves the channel to mode with fresh health streaks; more changes the rest
// of its state under the same lock.
template <class F>
void enterMode(std::mutex& mu, ChannelState& s, std::string_view mode, F more) {
  std::lock_guard lk(mu);
  s.mode = std::string(mode);
  s.unhealthySince = {};
  s.healthySince = {};
  more(s);
}

void noMore(ChannelState&) {}

const std::vector<std::string>& slateArgvOf(const contract::Pipeline& p) {
  static const std::vector<std::string> none;
  return p.slate.argv ? *p.slate.argv : none;
}

base::Status writeSlate(EffStore& eff, const std::string& slug,
                        const std::vector<std::string>& argv) {
  return eff.Write(slug,
                   effstore::Effective{.mode = std::string(effstore::kModeSlate), .argv = argv});
}

std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

bool tsReadingHealthy(const contract::TsAnalyze& s) {
  return s.pat_present.value_or(true) && s.pmt_present.value_or(true) &&
         (!s.bitrate_kbps || *s.bitrate_kbps > 0);
}

bool equalArgv(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

void Agent::runInputWatch(const base::Context& ctx) {
  progress(Task::InputWatch, *inWatchTick_);
  while (nextTick(ctx, Task::InputWatch, *inWatchTick_)) watchInputsOnce(ctx);
  inWatchTick_->Stop();
}

void Agent::watchInputsOnce(const base::Context& ctx) {
  std::lock_guard pass(reconcileMu_);
  // Taken under the lock: a document read before it could be older than
  // the one the pass we waited for acted on.
  stepChannels(ctx, snapshot().first);
}

void Agent::stepChannels(const base::Context& ctx, const PipelineMap& desired) {
  const auto now = clock().Now();
  auto since = [&](base::Clock::time_point& t) {
    if (t == base::Clock::time_point{}) {
      std::lock_guard lk(chansMu_);
      t = now;
    }
    return now - t;
  };
  auto clear = [&](base::Clock::time_point& t) {
    if (t != base::Clock::time_point{}) {
      std::lock_guard lk(chansMu_);
      t = {};
    }
  };

  std::vector<std::function<void()>> actions;
  for (const auto& [slug, p] : desired) {
    if (p.command == "stop") continue;
    ChannelState& s = channel(slug, p.id);
    if (s.restartOwed) {
      // The unit may still run what it ran before its record changed; this
      // pass only settles that.
      {
        std::lock_guard lk(chansMu_);
        s.restartOwed = false;
      }
      actions.emplace_back([this, &ctx, &slug, &s] { restartWorker(ctx, slug, s.id); });
      continue;
    }
    const auto offset = jitterOffset(slug);
    const auto& pslate = slateArgvOf(p);
    if (s.mode == kModeSlate) {
      if (!s.slateArgv.empty() && !pslate.empty() && !equalArgv(s.slateArgv, pslate)) {
        actions.emplace_back([this, &ctx, &slug, &s, &p] { refreshSlate(ctx, slug, s, p); });
      } else if (inputRecovered(s, p)) {
        if (since(s.healthySince) >= offset) {
          actions.emplace_back([this, &ctx, &slug, &s] { toLive(ctx, slug, s); });
        }
      } else {
        clear(s.healthySince);
        const auto stopAfter = p.thresholds.stop_after_seconds;
        if (stopAfter > 0 && now - s.slateSince >= thresholdSeconds(stopAfter) + offset) {
          actions.emplace_back([this, &ctx, &slug, &s] { toStopped(ctx, slug, s); });
        }
      }
    } else if (s.mode == kModeStopped) {
      if (inputRecovered(s, p)) {
        if (since(s.healthySince) >= offset) {
          actions.emplace_back([this, &slug, &s] { stoppedToLive(slug, s); });
        }
      } else {
        clear(s.healthySince);
      }
    } else if (liveInputLost(p)) {
      if (since(s.unhealthySince) >= slateAfter(p)) {
        actions.emplace_back([this, &ctx, &slug, &s, &p] { toSlate(ctx, slug, s, p); });
      }
    } else {
      clear(s.unhealthySince);
    }
  }

  forEachPooled(actions.size(), [&](const base::Submit& submit) {
    for (auto& a : actions) submit(a);
  });
}

ChannelState& Agent::channel(const std::string& slug, const std::string& id) {
  std::string mode;
  ChannelState* s = nullptr;
  {
    std::lock_guard lk(chansMu_);
    auto it = chans_.find(slug);
    if (it == chans_.end()) {
      ChannelState fresh;
      fresh.id = id;
      fresh.mode = std::string(kModeLive);
      auto rec = eff_->Load(slug);
      if (!rec) {
        logger_.About(slug, id).Warnf("effstore load {}: {} — assuming live", slug, rec.error());
      } else if (*rec && (*rec)->mode == effstore::kModeSlate) {
        fresh.mode = std::string(kModeSlate);
        fresh.slateSince = clock().Now();
        fresh.slateArgv = (*rec)->argv;
      }
      fresh.restartOwed = eff_->RestartOwed(slug);
      it = chans_.emplace(slug, std::move(fresh)).first;
    }
    s = &it->second;
    s->id = id;
    mode = s->mode;
  }
  setMode(id, mode);
  return *s;
}

std::vector<std::string> Agent::channelSlugs() const {
  std::lock_guard lk(chansMu_);
  std::vector<std::string> slugs;
  for (const auto& [slug, s] : chans_) slugs.push_back(slug);
  return slugs;
}

std::optional<ChannelState> Agent::channelState(const std::string& slug) const {
  std::lock_guard lk(chansMu_);
  auto it = chans_.find(slug);
  if (it == chans_.end()) return std::nullopt;
  return it->second;
}

bool Agent::inputHealthy(const std::string& id) {
  auto s = streams_->LoadTs(id);
  return !s || tsReadingHealthy(*s);
}

bool Agent::workerStalled(const std::string& id) {
  auto t = streams_->LoadHealth(id);
  return t && t->state == contract::kStateRunning && t->input.video_stall;
}

bool Agent::liveInputLost(const contract::Pipeline& p) {
  if (!isUDPTS(p)) return false;
  return workerStalled(p.id) || !inputHealthy(p.id);
}

bool Agent::inputRecovered(const ChannelState& s, const contract::Pipeline& p) {
  if (!isUDPTS(p)) return false;
  auto sample = streams_->LoadTs(p.id);
  if (!sample) return false;
  // A sample taken before the slate began says nothing about a recovery.
  const auto slateWall = clock().WallNow() - (clock().Now() - s.slateSince);
  const auto slateUnix =
      std::chrono::floor<std::chrono::seconds>(slateWall.time_since_epoch()).count();
  if (sample->ts < slateUnix) return false;
  return tsReadingHealthy(*sample);
}

base::Clock::duration Agent::slateAfter(const contract::Pipeline& p) const {
  auto secs = p.thresholds.slate_after_seconds;
  if (secs <= 0) secs = kDefaultSlateAfterSeconds;
  return thresholdSeconds(secs) + jitterOffset(p.slug);
}

base::Clock::duration Agent::jitterOffset(std::string_view slug) const {
  const base::Clock::duration jitter(slateJitter_.load());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(jitter).count();
  const auto mod = static_cast<std::uint32_t>(ms);
  if (ms <= 0 || mod == 0) return base::Clock::duration::zero();
  return std::chrono::milliseconds(fnv1a32(slug) % mod);
}

void Agent::toSlate(const base::Context& ctx, const std::string& slug, ChannelState& s,
                    const contract::Pipeline& p) {
  const auto& argv = slateArgvOf(p);
  if (argv.empty()) {
    logger_.About(slug, s.id).Warnf("channel {} degraded but no slate argv — holding live", slug);
    return;
  }
  if (!restartOnSlate(ctx, slug, s.id, argv, "write")) return;
  enterMode(chansMu_, s, kModeSlate, [&](ChannelState& c) {
    c.slateSince = clock().Now();
    c.slateArgv = argv;
  });
  setMode(s.id, kModeSlate);
  logger_.About(slug, s.id).Warnf("channel {} → slate (input lost)", slug);
}

bool Agent::restartOnSlate(const base::Context& ctx, const std::string& slug, const std::string& id,
                           const std::vector<std::string>& argv, std::string_view what) {
  oweRestart(slug, id);
  if (auto st = writeSlate(*eff_, slug, argv); !st) {
    logger_.About(slug, id).Errorf("effstore {} {}: {}", what, slug, st.error());
    (void)eff_->ClearRestartOwed(slug);
    return false;
  }
  restartWorker(ctx, slug, id);
  return true;
}

void Agent::refreshSlate(const base::Context& ctx, const std::string& slug, ChannelState& s,
                         const contract::Pipeline& p) {
  const auto& argv = slateArgvOf(p);
  if (!restartOnSlate(ctx, slug, s.id, argv, "refresh")) return;
  {
    std::lock_guard lk(chansMu_);
    s.slateArgv = argv;
  }
  logger_.About(slug, s.id)
      .Printf("channel {} slate argv refreshed (desired changed while slated)", slug);
}

void Agent::toStopped(const base::Context& ctx, const std::string& slug, ChannelState& s) {
  if (auto st = sysctl_->Stop(ctx, slug); !st) {
    logger_.About(slug, s.id).Errorf("stop {} (off-air): {}", slug, st.error());
    return;
  }
  forgetApplied(slug);
  (void)eff_->Remove(slug);
  (void)eff_->ClearRestartOwed(slug);  // a start runs what the record says
  enterMode(chansMu_, s, kModeStopped, [](ChannelState& c) { c.slateArgv.clear(); });
  setMode(s.id, kModeStopped);
  logger_.About(slug, s.id)
      .Errorf("channel {} → stopped (input dead past stop_after — off-air)", slug);
}

void Agent::stoppedToLive(const std::string& slug, ChannelState& s) {
  enterMode(chansMu_, s, kModeLive, noMore);
  setMode(s.id, kModeLive);
  logger_.About(slug, s.id).Printf("channel {} → live (input recovered after off-air)", slug);
  // Reconciliation starts the unit; with the effective record gone the
  // worker runs the live argv.
  sendKick();
}

void Agent::toLive(const base::Context& ctx, const std::string& slug, ChannelState& s) {
  oweRestart(slug, s.id);
  if (auto st = eff_->Remove(slug); !st) {
    logger_.About(slug, s.id).Errorf("effstore remove {}: {}", slug, st.error());
  }
  restartWorker(ctx, slug, s.id);
  enterMode(chansMu_, s, kModeLive, noMore);
  setMode(s.id, kModeLive);
  logger_.About(slug, s.id).Printf("channel {} → live (input recovered)", slug);
}

void Agent::restartWorker(const base::Context& ctx, const std::string& slug,
                          const std::string& id) {
  (void)sysctl_->ResetFailed(ctx, slug);
  if (auto st = sysctl_->Restart(ctx, slug); !st) {
    logger_.About(slug, id).Errorf("restart {}: {}", slug, st.error());
    return;
  }
  (void)eff_->ClearRestartOwed(slug);
}

void Agent::oweRestart(const std::string& slug, const std::string& id) {
  if (auto st = eff_->MarkRestartOwed(slug); !st) logger_.About(slug, id).Errorf("{}", st.error());
}

}  // namespace quorvex::agent
