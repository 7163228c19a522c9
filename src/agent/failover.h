#pragma once
// Channel failover: a channel whose live input stays lost goes to its slate
// program, off-air if the loss lasts, and back to live when the input
// returns. judge decides a pass from what was read, with no outside call;
// Failover reads, judges, then carries the transitions out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ports.h"
#include "agent/view.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "contract/desired.h"
#include "sysd/systemctl.h"

namespace quorvex::agent {

// One channel's failover state, written only by its Failover.
struct ChannelState {
  std::string id;
  std::string mode;
  base::Clock::time_point modeSince{};
  std::uint64_t transitions = 0;             // changes of mode
  base::Clock::time_point unhealthySince{};  // zero: the input is not lost
  base::Clock::time_point slateSince{};
  base::Clock::time_point healthySince{};
  std::vector<std::string> slateArgv;
  // Found marked at the agent's start: a switch cut short by its end.
  bool restartOwed = false;
};

// Moves s to mode with fresh health streaks; a change of mode counts from now.
void enterMode(ChannelState& s, std::string_view mode, base::Clock::time_point now);

// What a pass read of one pipeline's input.
struct InputReading {
  std::optional<contract::TsAnalyze> ts;  // the input monitor's last sample
  bool workerStalled = false;             // running, with its video stalled
  // The monitor's last sample measured nothing (its port held, say).
  bool notSampled = false;
  // How long the worker has run, when it runs (live only).
  std::optional<base::Clock::duration> workerUp{};
};

enum class Move {
  SettleRestart,  // the unit may still run what it ran before its record changed
  ToSlate,
  HoldLive,  // lost long enough, but there is no slate to go to
  RefreshSlate,
  ToStopped,
  ToLive,
  StoppedToLive,
};

struct Transition {
  std::string slug, id;
  Move move;
  std::vector<std::string> slateArgv;  // ToSlate, RefreshSlate: the desired one
};

// Everything one pass judges by.
struct PassInput {
  base::Clock::time_point now;
  base::WallClock::time_point wallNow;
  base::Clock::duration jitter;
  const PipelineMap& desired;
  const std::map<std::string, InputReading>& readings;  // by slug; absent: nothing read
};

struct Verdict {
  std::map<std::string, ChannelState> states;  // with their streaks brought up to now
  std::vector<Transition> transitions;
};

// One pass's decisions over states (by slug; a desired channel without one
// is not judged). Modes change only when a transition is carried out.
Verdict judge(const PassInput& in, std::map<std::string, ChannelState> states);

// Only UDP transport-stream inputs are judged; the others never leave live
// on their own.
bool judged(const contract::Pipeline& p);
// An input sample that shows a usable transport stream; absent values
// count as healthy.
bool tsReadingHealthy(const contract::TsAnalyze& s);
bool equalArgv(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool liveInputLost(const contract::Pipeline& p, const InputReading& r);
// A loss that has begun goes on counting through a reading that measured
// nothing, unless a worker running since before the loss says otherwise.
bool lossGoesOn(const ChannelState& s, const InputReading& r, base::Clock::time_point now);
bool inputRecovered(const ChannelState& s, const contract::Pipeline& p, const InputReading& r,
                    base::Clock::time_point now, base::WallClock::time_point wallNow);
// Spreads the channels' switches over the jitter, the same for a slug every time.
base::Clock::duration jitterOffset(std::string_view slug, base::Clock::duration jitter);
base::Clock::duration slateAfter(const contract::Pipeline& p, base::Clock::duration jitter);

class Failover {
 public:
  struct Deps {
    std::shared_ptr<StreamCollector> streams;
    std::shared_ptr<sysd::Systemctl> sysctl;
    std::shared_ptr<EffStore> eff;
    base::Logger logger{""};
    base::TimeSource* clock = nullptr;
    InputHoldFunc holdInput;  // before a restart live; may be empty
    // A unit stopped off-air: whatever reconciliation recorded of it is void.
    std::function<void(const std::string& slug)> offAir;
    // A channel back from off-air, for reconciliation to start.
    std::function<void()> kick;
  };

  explicit Failover(Deps d);
  Failover(const Failover&) = delete;
  Failover& operator=(const Failover&) = delete;

  void SetJitter(base::Clock::duration j) { jitter_ = j.count(); }
  base::Clock::duration Jitter() const { return base::Clock::duration(jitter_.load()); }

  // Judges every desired channel, then carries the transitions out. Passes
  // and Clear calls must take turns (the agent's reconcileMu_).
  void Pass(const base::Context& ctx, const PipelineMap& desired);
  // What a pass reads of p's input while the channel is in mode.
  InputReading Read(const contract::Pipeline& p, std::string_view mode);

  bool Stopped(const std::string& slug) const;
  // Forgets the channel and its effective record.
  void Clear(const std::string& slug);
  std::vector<std::string> Slugs() const;
  std::optional<ChannelState> State(const std::string& slug) const;
  std::map<std::string, ModeInfo> ModesByID() const;

 private:
  friend class AgentTestPeer;

  // Copies of the desired channels' states, each created on first sight
  // (restored as slate from its effective record).
  std::map<std::string, ChannelState> adopt(const PipelineMap& desired);
  ChannelState restored(const std::string& slug, const std::string& id);
  void act(const base::Context& ctx, const Transition& t);
  // Moves the channel to mode; more changes the rest of its state under the same lock.
  void enter(const std::string& slug, std::string_view mode,
             const std::function<void(ChannelState&, base::Clock::time_point)>& more);
  void toSlate(const base::Context& ctx, const Transition& t);
  void refreshSlate(const base::Context& ctx, const Transition& t);
  void toStopped(const base::Context& ctx, const Transition& t);
  void stoppedToLive(const Transition& t);
  void toLive(const base::Context& ctx, const Transition& t);
  // Writes the slate argv and restarts the unit onto it; false (logged as
  // "effstore <what>") when the record could not be written.
  bool restartOnSlate(const base::Context& ctx, const Transition& t, std::string_view what);
  // Keeps the input monitor off id's input while the unit takes it back live.
  void holdInput(const base::Context& ctx, const std::string& id);
  // Restarts the unit; a success pays any restart owed to it.
  void restartWorker(const base::Context& ctx, const std::string& slug, const std::string& id);
  // Marks a restart owed before the slug's record changes.
  void oweRestart(const std::string& slug, const std::string& id);

  const Deps d_;
  std::atomic<base::Clock::duration::rep> jitter_{0};

  mutable std::mutex mu_;  // chans_
  std::map<std::string, ChannelState> chans_;
};

}  // namespace quorvex::agent
