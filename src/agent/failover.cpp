// A pass copies the channels' states, judges the copies, stores them back,
// then acts. Only passes and Clear change the set of states, and they take
// turns, so the copies stay current for the whole pass; every write takes
// mu_ so that readers outside a pass (Stopped, State) see whole values.
#include "agent/failover.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/tasks.h"

namespace quorvex::agent {

Failover::Failover(Deps d) : d_(std::move(d)) {}

void Failover::Pass(const base::Context& ctx, const PipelineMap& desired) {
  auto states = adopt(desired);
  std::map<std::string, InputReading> readings;
  for (const auto& [slug, s] : states) {
    // A channel that owes a restart is not read, so its slug is missing from readings in this
    // pass. desired.at cannot throw, since adopt returns only slugs it found in desired.
    if (!s.restartOwed) readings.emplace(slug, Read(desired.at(slug), s.mode));
  }
  auto v = judge({.now = d_.clock->Now(),
                  .wallNow = d_.clock->WallNow(),
                  .jitter = Jitter(),
                  .desired = desired,
                  .readings = readings},
                 std::move(states));
  {
    // The judged states go back before any transition runs. Stored later, these copies would
    // overwrite the mode and times that enter sets while a transition is carried out.
    std::lock_guard lk(mu_);
    for (auto& [slug, s] : v.states) chans_.insert_or_assign(slug, std::move(s));
  }
  agent::ForEachPooled(v.transitions.size(), [&](const agent::Submit& submit) {
    for (const auto& t : v.transitions) submit([this, &ctx, &t] { act(ctx, t); });
  });
}

// Outside live mode only the monitor's sample is read, so workerStalled stays false and workerUp
// empty. A negative uptime counts as zero: -3 seconds gives a workerUp of 0, which still means a
// running worker, unlike an empty one.
InputReading Failover::Read(const contract::Pipeline& p, std::string_view mode) {
  InputReading r;
  if (!judged(p)) return r;
  if (mode == kModeLive) {
    auto t = d_.streams->LoadHealth(p.id);
    if (t && t->state == contract::kStateRunning) {
      r.workerStalled = t->input.video_stall;
      r.workerUp = std::chrono::seconds(std::max<std::int64_t>(0, t->uptime_seconds));
    }
    // A stalled worker is a lost input whatever the sample says.
    if (r.workerStalled) return r;
  }
  r.ts = d_.streams->LoadTs(p.id);
  if (r.ts && r.ts->not_sampled) {
    // A sample that measured nothing is no reading, neither a loss nor a recovery.
    r.ts.reset();
    r.notSampled = true;
  }
  return r;
}

// Channels with the command "stop" are left out, so they are not judged, and a state they already
// have in chans_ stays untouched. The lock is taken twice per channel because restored reads the
// effective store in between. The answer in known still holds at the second lock, as only passes
// and Clear add or erase states.
std::map<std::string, ChannelState> Failover::adopt(const PipelineMap& desired) {
  std::map<std::string, ChannelState> states;
  for (const auto& [slug, p] : desired) {
    if (p.command == "stop") continue;
    bool known;
    {
      std::lock_guard lk(mu_);
      known = chans_.contains(slug);
    }
    // Read outside the lock: only passes add states, and they take turns.
    auto fresh = known ? ChannelState{} : restored(slug, p.id);
    std::lock_guard lk(mu_);
    auto& s = known ? chans_.at(slug) : chans_.emplace(slug, std::move(fresh)).first->second;
    // Only the id and the mode's history change here; the mode itself, the streaks and the slate
    // argv carry over. A slug on slate after 3 transitions that gets a new id is still on slate,
    // with 0 transitions and modeSince set to now.
    if (s.id != p.id) {
      // A new pipeline on the slug: its mode has no history yet.
      s.modeSince = d_.clock->Now();
      s.transitions = 0;
      s.id = p.id;
    }
    states.emplace(slug, s);
  }
  return states;
}

// Rebuilds the state of a channel not yet in chans_ from its effective record. The times start at
// now, so a channel that was on slate before the agent started counts its slate time from zero
// again. Stopped is not restored: toStopped removes the record, and a missing record gives live.
ChannelState Failover::restored(const std::string& slug, const std::string& id) {
  ChannelState s;
  s.id = id;
  s.mode = std::string(kModeLive);
  s.modeSince = d_.clock->Now();
  auto rec = d_.eff->Load(slug);
  if (!rec) {
    d_.logger.About(slug, id).Warnf("effstore load {}: {} — assuming live", slug, rec.error());
  } else if (*rec && (*rec)->mode == effstore::kModeSlate) {
    s.mode = std::string(kModeSlate);
    s.slateSince = s.modeSince;
    s.slateArgv = (*rec)->argv;
  }
  s.restartOwed = d_.eff->RestartOwed(slug);
  return s;
}

void Failover::act(const base::Context& ctx, const Transition& t) {
  switch (t.move) {
    case Move::SettleRestart:
      // Settling restarts the unit without calling enter, so mode and modeSince stay. The input is
      // held only for a channel in live mode, since on slate the unit does not take the input
      // back.
      if (auto st = State(t.slug); st && st->mode == kModeLive) holdInput(ctx, t.id);
      restartWorker(ctx, t.slug, t.id);
      return;
    case Move::ToSlate:
      toSlate(ctx, t);
      return;
    case Move::HoldLive:
      d_.logger.About(t.slug, t.id)
          .Warnf("channel {} degraded but no slate argv — holding live", t.slug);
      return;
    case Move::RefreshSlate:
      refreshSlate(ctx, t);
      return;
    case Move::ToStopped:
      toStopped(ctx, t);
      return;
    case Move::ToLive:
      toLive(ctx, t);
      return;
    case Move::StoppedToLive:
      stoppedToLive(t);
      return;
  }
}

// A slug without a state is ignored. more runs while mu_ is held and the mutex is not recursive,
// so it must not call Stopped, State or anything else that locks mu_.
void Failover::enter(const std::string& slug, std::string_view mode,
                     const std::function<void(ChannelState&, base::Clock::time_point)>& more) {
  const auto now = d_.clock->Now();
  std::lock_guard lk(mu_);
  auto it = chans_.find(slug);
  if (it == chans_.end()) return;
  enterMode(it->second, mode, now);
  more(it->second, now);
}

void Failover::toSlate(const base::Context& ctx, const Transition& t) {
  // When the record cannot be written, the channel keeps its mode and its streaks, and the unit is
  // not restarted.
  if (!restartOnSlate(ctx, t, "write")) return;
  enter(t.slug, kModeSlate, [&](ChannelState& c, base::Clock::time_point now) {
    c.slateSince = now;
    c.slateArgv = t.slateArgv;
  });
  d_.logger.About(t.slug, t.id).Warnf("channel {} → slate (input lost)", t.slug);
}

bool Failover::restartOnSlate(const base::Context& ctx, const Transition& t,
                              std::string_view what) {
  // The mark is set before the record changes. If the agent ends between the write and the
  // restart, restored finds the mark at the next start and the restart can still be made.
  oweRestart(t.slug, t.id);
  const effstore::Effective rec{.mode = std::string(effstore::kModeSlate), .argv = t.slateArgv};
  if (auto st = d_.eff->Write(t.slug, rec); !st) {
    d_.logger.About(t.slug, t.id).Errorf("effstore {} {}: {}", what, t.slug, st.error());
    (void)d_.eff->ClearRestartOwed(t.slug);
    return false;
  }
  // A failed restart is only logged and the result is still true, because the record already names
  // the slate; the mark then stays set.
  restartWorker(ctx, t.slug, t.id);
  return true;
}

void Failover::refreshSlate(const base::Context& ctx, const Transition& t) {
  if (!restartOnSlate(ctx, t, "refresh")) return;
  {
    // Only the argv is replaced. Going through enter would renew the health streaks, although the
    // channel has not changed its mode.
    std::lock_guard lk(mu_);
    if (auto it = chans_.find(t.slug); it != chans_.end()) it->second.slateArgv = t.slateArgv;
  }
  d_.logger.About(t.slug, t.id)
      .Printf("channel {} slate argv refreshed (desired changed while slated)", t.slug);
}

void Failover::toStopped(const base::Context& ctx, const Transition& t) {
  // The unit must be down before anything else changes. If the stop fails, the record, the mark
  // and the mode all stay, so the state still describes a unit on its slate.
  if (auto st = d_.sysctl->Stop(ctx, t.slug); !st) {
    d_.logger.About(t.slug, t.id).Errorf("stop {} (off-air): {}", t.slug, st.error());
    return;
  }
  d_.offAir(t.slug);
  (void)d_.eff->Remove(t.slug);
  (void)d_.eff->ClearRestartOwed(t.slug);  // a start runs what the record says
  enter(t.slug, kModeStopped, [](ChannelState& c, auto) { c.slateArgv.clear(); });
  d_.logger.About(t.slug, t.id)
      .Errorf("channel {} → stopped (input dead past stop_after — off-air)", t.slug);
}

void Failover::stoppedToLive(const Transition& t) {
  // The mode changes before the kick, so a reconcile pass woken by it already gets false from
  // Stopped. No restart is made here, because the unit was stopped when the channel went off-air.
  enter(t.slug, kModeLive, [](ChannelState&, auto) {});
  d_.logger.About(t.slug, t.id).Printf("channel {} → live (input recovered after off-air)", t.slug);
  // Reconciliation starts the unit; with the effective record gone the
  // worker runs the live argv.
  d_.kick();
}

void Failover::toLive(const base::Context& ctx, const Transition& t) {
  oweRestart(t.slug, t.id);
  if (auto st = d_.eff->Remove(t.slug); !st) {
    d_.logger.About(t.slug, t.id).Errorf("effstore remove {}: {}", t.slug, st.error());
  }
  // The hold has to come before the restart, so that the monitor is already off the input when the
  // new worker opens it.
  holdInput(ctx, t.id);
  restartWorker(ctx, t.slug, t.id);
  enter(t.slug, kModeLive, [](ChannelState&, auto) {});
  d_.logger.About(t.slug, t.id).Printf("channel {} → live (input recovered)", t.slug);
}

void Failover::holdInput(const base::Context& ctx, const std::string& id) {
  if (d_.holdInput) d_.holdInput(ctx, id);
}

// The failed state is reset first because systemd refuses to start a unit that has hit its start
// limit, and the reset clears that count too. Its result is ignored; only the restart decides
// whether the mark is cleared.
void Failover::restartWorker(const base::Context& ctx, const std::string& slug,
                             const std::string& id) {
  (void)d_.sysctl->ResetFailed(ctx, slug);
  if (auto st = d_.sysctl->Restart(ctx, slug); !st) {
    d_.logger.About(slug, id).Errorf("restart {}: {}", slug, st.error());
    return;
  }
  (void)d_.eff->ClearRestartOwed(slug);
}

// A mark that cannot be written is logged and the switch goes on, since it matters only if the
// switch is cut short.
void Failover::oweRestart(const std::string& slug, const std::string& id) {
  if (auto st = d_.eff->MarkRestartOwed(slug); !st)
    d_.logger.About(slug, id).Errorf("{}", st.error());
}

bool Failover::Stopped(const std::string& slug) const {
  std::lock_guard lk(mu_);
  auto it = chans_.find(slug);
  return it != chans_.end() && it->second.mode == kModeStopped;
}

// With state and record both gone, a slug that is desired again later starts as live in adopt.
// Clear must not overlap a pass, which would store its own copy of the state back after the erase.
void Failover::Clear(const std::string& slug) {
  {
    std::lock_guard lk(mu_);
    chans_.erase(slug);
  }
  (void)d_.eff->Remove(slug);
  (void)d_.eff->ClearRestartOwed(slug);
}

std::vector<std::string> Failover::Slugs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> slugs;
  for (const auto& [slug, s] : chans_) slugs.push_back(slug);
  return slugs;
}

std::optional<ChannelState> Failover::State(const std::string& slug) const {
  std::lock_guard lk(mu_);
  auto it = chans_.find(slug);
  if (it == chans_.end()) return std::nullopt;
  return it->second;
}

// If two slugs carry the same pipeline id, emplace keeps the first in slug order: with "a" and "b"
// sharing one id, the result shows the mode of "a".
std::map<std::string, ModeInfo> Failover::ModesByID() const {
  std::lock_guard lk(mu_);
  std::map<std::string, ModeInfo> m;
  for (const auto& [slug, s] : chans_)
    m.emplace(s.id, ModeInfo{s.mode, s.modeSince, s.transitions});
  return m;
}

}  // namespace quorvex::agent
