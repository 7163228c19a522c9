// Failover's decisions: what a pass makes of what it read. Nothing here
// calls out, so a decision can be checked without files, units or clocks.
#include "agent/failover.h"

#include <chrono>
#include <cstdint>

#include "base/saturate.h"

namespace quorvex::agent {

namespace {

constexpr std::string_view kInputUDPTS = "udp_ts";
constexpr std::int64_t kDefaultSlateAfterSeconds = 5;
// Thresholds come from the control plane; a century is "never".
std::chrono::nanoseconds thresholdSeconds(std::int64_t v) { return base::SaturatingSeconds(v); }

const std::vector<std::string>& slateArgvOf(const contract::Pipeline& p) {
  static const std::vector<std::string> none;
  return p.slate.argv ? *p.slate.argv : none;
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

void enterMode(ChannelState& s, std::string_view mode, base::Clock::time_point now) {
  if (s.mode != mode) {
    s.mode = std::string(mode);
    s.modeSince = now;
    s.transitions++;
  }
  s.unhealthySince = {};
  s.healthySince = {};
}

bool judged(const contract::Pipeline& p) { return p.input.kind == kInputUDPTS; }

bool tsReadingHealthy(const contract::TsAnalyze& s) {
  return s.pat_present.value_or(true) && s.pmt_present.value_or(true) &&
         (!s.bitrate_kbps || *s.bitrate_kbps > 0);
}

bool equalArgv(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

bool liveInputLost(const contract::Pipeline& p, const InputReading& r) {
  if (!judged(p)) return false;
  return r.workerStalled || (r.ts && !tsReadingHealthy(*r.ts));
}

bool lossGoesOn(const ChannelState& s, const InputReading& r, base::Clock::time_point now) {
  if (!r.notSampled || s.unhealthySince == base::Clock::time_point{}) return false;
  // A worker's uptime is whole seconds and up to a heartbeat old, and a
  // restarted one starts as the sample that began the loss ends: only a
  // run clearly older than the loss says the input was there all along.
  constexpr auto kSlack = std::chrono::seconds(3);
  return !r.workerUp || *r.workerUp <= now - s.unhealthySince + kSlack;
}

bool inputRecovered(const ChannelState& s, const contract::Pipeline& p, const InputReading& r,
                    base::Clock::time_point now, base::WallClock::time_point wallNow) {
  if (!judged(p) || !r.ts) return false;
  // A sample taken before the slate began says nothing about a recovery.
  const auto slateWall = wallNow - (now - s.slateSince);
  const auto slateUnix =
      std::chrono::floor<std::chrono::seconds>(slateWall.time_since_epoch()).count();
  if (r.ts->ts < slateUnix) return false;
  return tsReadingHealthy(*r.ts);
}

base::Clock::duration jitterOffset(std::string_view slug, base::Clock::duration jitter) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(jitter).count();
  const auto mod = static_cast<std::uint32_t>(ms);
  if (ms <= 0 || mod == 0) return base::Clock::duration::zero();
  return std::chrono::milliseconds(fnv1a32(slug) % mod);
}

base::Clock::duration slateAfter(const contract::Pipeline& p, base::Clock::duration jitter) {
  auto secs = p.thresholds.slate_after_seconds;
  if (secs <= 0) secs = kDefaultSlateAfterSeconds;
  return thresholdSeconds(secs) + jitterOffset(p.slug, jitter);
}

Verdict judge(const PassInput& in, std::map<std::string, ChannelState> states) {
  const auto now = in.now;
  // The streak began at its first pass.
  auto since = [now](base::Clock::time_point& t) {
    if (t == base::Clock::time_point{}) t = now;
    return now - t;
  };
  const InputReading none;
  Verdict v;
  for (const auto& [slug, p] : in.desired) {
    if (p.command == "stop") continue;
    auto found = states.find(slug);
    if (found == states.end()) continue;
    ChannelState& s = found->second;
    auto move = [&](Move m, std::vector<std::string> argv = {}) {
      v.transitions.push_back(Transition{slug, s.id, m, std::move(argv)});
    };
    if (s.restartOwed) {
      // This pass only settles that.
      s.restartOwed = false;
      move(Move::SettleRestart);
      continue;
    }
    auto r = in.readings.find(slug);
    const InputReading& reading = r == in.readings.end() ? none : r->second;
    const auto offset = jitterOffset(slug, in.jitter);
    const auto& pslate = slateArgvOf(p);
    const bool recovered = s.mode != kModeLive && inputRecovered(s, p, reading, now, in.wallNow);
    if (s.mode == kModeSlate) {
      if (!s.slateArgv.empty() && !pslate.empty() && !equalArgv(s.slateArgv, pslate)) {
        move(Move::RefreshSlate, pslate);
      } else if (recovered) {
        if (since(s.healthySince) >= offset) move(Move::ToLive);
      } else {
        s.healthySince = {};
        const auto stopAfter = p.thresholds.stop_after_seconds;
        if (stopAfter > 0 && now - s.slateSince >= thresholdSeconds(stopAfter) + offset) {
          move(Move::ToStopped);
        }
      }
    } else if (s.mode == kModeStopped) {
      if (!recovered) {
        s.healthySince = {};
      } else if (since(s.healthySince) >= offset) {
        move(Move::StoppedToLive);
      }
    } else if (!liveInputLost(p, reading) && !lossGoesOn(s, reading, now)) {
      // A worker that keeps dying on a dead input frees its unicast port
      // only now and then, maybe never while a sample runs: a loss that
      // began counts on through the samples that measured nothing, since
      // its short runs are no sign of an input.
      s.unhealthySince = {};
    } else if (since(s.unhealthySince) >= slateAfter(p, in.jitter)) {
      if (pslate.empty()) {
        move(Move::HoldLive);
      } else {
        move(Move::ToSlate, pslate);
      }
    }
  }
  v.states = std::move(states);
  return v;
}

}  // namespace quorvex::agent
