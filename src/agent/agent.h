#pragma once
// The node agent: owns the desired state and the runtime configuration,
// loads the desired state at boot (control plane first, cache as fallback),
// keeps the channel units in line with it, and publishes the node's health
// and capabilities.
//
// Locks: reconcileMu_ is held across outside calls (unit control, downloads,
// the control plane) and makes reconcile and failover passes take turns.
// ingestMu_ makes one document's ingest (map, settings, cache file) a single
// step; inside it tickMu_ is held while the runtime configuration is changed
// and the tickers follow it, and takes runtimeMu_ for a short section. Every
// other lock guards one map or value for a short section and is never held
// while another is taken.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/control.h"
#include "agent/observer.h"
#include "assets/materializer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "config/config.h"
#include "contract/desired.h"
#include "contract/reports.h"
#include "contract/telemetry.h"
#include "cpclient/client.h"
#include "effstore/effective.h"
#include "sysd/systemctl.h"

namespace quorvex::agent {

// The desired-state cache.
class DesiredCache {
 public:
  virtual ~DesiredCache() = default;
  // nullopt (no error) when nothing is cached.
  virtual base::Result<std::optional<contract::Desired>> Load() = 0;
  virtual base::Status Save(const contract::Desired& d) = 0;
};

// The read side of the telemetry store; safe for concurrent calls.
class StreamCollector {
 public:
  virtual ~StreamCollector() = default;
  // nullopt when there is no record or the store cannot be read.
  virtual std::optional<std::vector<contract::Telemetry>> Collect() = 0;
  virtual std::optional<contract::Telemetry> LoadHealth(std::string_view id) = 0;
  virtual std::optional<contract::TsAnalyze> LoadTs(std::string_view id) = 0;
};

// Host probes. They never fail: what cannot be read is absent or empty.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual std::vector<contract::Cap> Caps(const base::Context& ctx) = 0;
  virtual contract::Health Health(const base::Context& ctx) = 0;
  // nullopt only when the interfaces cannot be listed.
  virtual std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context& ctx) = 0;
};

// The effective-argv store.
class EffStore {
 public:
  virtual ~EffStore() = default;
  virtual base::Result<std::optional<effstore::Effective>> Load(std::string_view slug) = 0;
  virtual base::Status Remove(std::string_view slug) = 0;
  virtual base::Status Write(std::string_view slug, const effstore::Effective& e) = 0;
  // The restart owed to a unit whose record changed (effstore::Store);
  // stores that outlive no agent owe nothing.
  virtual base::Status MarkRestartOwed(std::string_view) { return {}; }
  virtual base::Status ClearRestartOwed(std::string_view) { return {}; }
  virtual bool RestartOwed(std::string_view) { return false; }
};

// Starts monitoring one channel until the context ends and returns at once;
// calls ended, once, when the monitoring has ended.
using MonitorFunc =
    std::function<void(const base::Context&, contract::Pipeline, std::function<void()> ended)>;

// Channel modes as reported.
inline constexpr std::string_view kModeLive = "live";
inline constexpr std::string_view kModeSlate = "slate";
inline constexpr std::string_view kModeStopped = "stopped";

// One channel's failover state, written only by the failover tracker.
struct ChannelState {
  std::string id;
  std::string mode;
  base::Clock::time_point unhealthySince{};  // zero: the input is not lost
  base::Clock::time_point slateSince{};
  base::Clock::time_point healthySince{};
  std::vector<std::string> slateArgv;
  // Found marked at the agent's start: a switch cut short by its end.
  bool restartOwed = false;
};

struct Deps {
  std::string nodeID;
  std::shared_ptr<cpclient::Client> cp;
  std::shared_ptr<DesiredCache> cache;
  std::shared_ptr<StreamCollector> streams;
  std::shared_ptr<sysd::Systemctl> sysctl;
  std::shared_ptr<assets::Materializer> assets;
  std::shared_ptr<Prober> prober;
  MonitorFunc monitor;  // may be empty
  bool monitorEnabled = false;
  std::shared_ptr<EffStore> eff;
  base::Logger logger{""};
  base::TimeSource* clock = nullptr;   // null: the process clocks
  std::shared_ptr<Observer> observer;  // null: nobody listens
};

// A channel's mode with when it began and how often it changed.
struct ModeInfo {
  std::string mode;
  base::Clock::time_point since{};
  std::uint64_t transitions = 0;
};

class Agent : public ControlTarget {
 public:
  using PipelineMap = std::map<std::string, contract::Pipeline>;

  explicit Agent(Deps deps);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Ends and joins every task the agent still runs (capability posts started
  // by a settings change, monitors of a Run that did not end).
  ~Agent();

  void SetRuntime(config::Config cfg);
  config::Config Runtime() const;

  // Runs until ctx ends; returns only after every task it started has ended.
  base::Status Run(const base::Context& ctx);

  std::string NodeID() const override { return nodeID_; }
  // A pushed document: ingested as authoritative, then a kick.
  void ApplyDesired(const contract::Desired& d) override;
  void RefreshCaps(const base::Context& ctx) override { publishCaps(ctx); }

  // --- shared state, used by reconciliation, failover, health, control ---
  std::pair<PipelineMap, bool> snapshot() const;
  void ingest(const contract::Desired& d, bool authoritative);
  void applySettings(const std::optional<contract::Settings>& s);
  void bootLoadDesired(const base::Context& ctx);
  void forEachPooled(std::size_t count, const std::function<void(const base::Submit&)>& each) {
    base::ForEachPooled(count, each);
  }
  void forgetApplied(const std::string& slug);
  void setMode(const std::string& id, std::string_view mode);
  void dropMode(const std::string& id);
  std::map<std::string, std::string> modesByID() const;
  std::map<std::string, ModeInfo> modeInfoByID() const;
  // The boot document came from the cache, the control plane being unreachable.
  bool bootedFromCache() const { return bootedFromCache_; }
  bool channelStopped(const std::string& slug) const;
  void clearChannel(const std::string& slug);
  // Stores a channel's failover state (the tracker's writes; tests).
  void putChannel(const std::string& slug, ChannelState s);
  // True when a kick was made pending (false: one already was).
  bool sendKick() { return kick_.Send(); }

  // --- reconciliation ---
  void reconcile(const base::Context& ctx);
  void reconcileChannel(const base::Context& ctx, const std::string& slug, bool active,
                        const contract::Pipeline& p);
  using UnitOp = base::Status (sysd::Systemctl::*)(const base::Context&, std::string_view);
  void act(const base::Context& ctx, const std::string& slug, const std::string& id,
           std::int64_t generation, UnitOp op);
  void syncMonitors(const base::Context& ctx, const PipelineMap& desired);

  // --- health and capabilities ---
  void runHealth(const base::Context& ctx);
  void publishHealth(const base::Context& ctx);
  void publishCaps(const base::Context& ctx);

  // --- periodic tasks ---
  // Each task tells the observer of its progress: when it starts and at
  // every tick it takes, so a watchdog can tell a task that waits for its
  // next tick from one that hangs.
  void progress(Task t, const base::Ticker& tick);
  // Waits for the task's next tick and reports it; false when ctx ended.
  bool nextTick(const base::Context& ctx, Task t, base::Ticker& tick);
  // Re-times a ticker whose interval changed (one that does not exist yet
  // is left for Run to create).
  void retime(Task t, base::Ticker* tick, config::Duration from, config::Duration to);
  void runRepull(const base::Context& ctx);
  // The failover tracker's task: one watchInputsOnce per input-watch tick.
  void runInputWatch(const base::Context& ctx);
  void watchInputsOnce(const base::Context& ctx);

  // --- failover tracker (failover.cpp) ---
  // Judges every channel, then runs the queued transitions; the caller holds
  // reconcileMu_.
  void stepChannels(const base::Context& ctx, const PipelineMap& desired);
  // The slug's state, created on first sight (restored as slate from its
  // effective record). The reference stays valid while reconcileMu_ is held.
  ChannelState& channel(const std::string& slug, const std::string& id);
  bool liveInputLost(const contract::Pipeline& p);
  bool inputRecovered(const ChannelState& s, const contract::Pipeline& p);
  bool inputHealthy(const std::string& id);
  bool workerStalled(const std::string& id);
  base::Clock::duration slateAfter(const contract::Pipeline& p) const;
  base::Clock::duration jitterOffset(std::string_view slug) const;
  void toSlate(const base::Context& ctx, const std::string& slug, ChannelState& s,
               const contract::Pipeline& p);
  void refreshSlate(const base::Context& ctx, const std::string& slug, ChannelState& s,
                    const contract::Pipeline& p);
  void toStopped(const base::Context& ctx, const std::string& slug, ChannelState& s);
  void stoppedToLive(const std::string& slug, ChannelState& s);
  void toLive(const base::Context& ctx, const std::string& slug, ChannelState& s);
  // Writes the slate argv and restarts the unit onto it; false (logged as
  // "effstore <what>") when the record could not be written.
  bool restartOnSlate(const base::Context& ctx, const std::string& slug, const std::string& id,
                      const std::vector<std::string>& argv, std::string_view what);
  // Restarts the unit; a success pays any restart owed to it. id (the
  // pipeline's) is for the log's channel fields, as below.
  void restartWorker(const base::Context& ctx, const std::string& slug, const std::string& id);
  // Marks a restart owed before the slug's record changes.
  void oweRestart(const std::string& slug, const std::string& id);
  // A copy of the slug's failover state (tests, diagnostics).
  std::optional<ChannelState> channelState(const std::string& slug) const;
  // Slugs that have failover state.
  std::vector<std::string> channelSlugs() const;

  // For tests: the recorded generation of a channel, the running monitors.
  std::optional<std::int64_t> appliedGeneration(const std::string& slug) const;
  std::vector<std::string> monitorIDs();
  base::Clock::duration tickerPeriod(Task which);

 private:
  base::TimeSource& clock() const { return *clock_; }

  // Set once.
  const std::string nodeID_;
  const std::shared_ptr<cpclient::Client> cp_;
  const std::shared_ptr<DesiredCache> cache_;
  const std::shared_ptr<StreamCollector> streams_;
  const std::shared_ptr<sysd::Systemctl> sysctl_;
  const std::shared_ptr<assets::Materializer> assets_;
  const std::shared_ptr<Prober> prober_;
  const MonitorFunc monitor_;
  const bool monitorEnabled_;
  const std::shared_ptr<EffStore> eff_;
  const base::Logger logger_;
  base::TimeSource* const clock_;
  const std::shared_ptr<Observer> observer_;

  std::mutex ingestMu_;    // one ingest at a time
  mutable std::mutex mu_;  // desired_, authoritative_
  PipelineMap desired_;
  bool authoritative_ = false;

  std::mutex reconcileMu_;  // one reconcile or failover pass; monitors_
  std::map<std::string, base::CancelFunc> monitors_;
  bool listFailing_ = false;   // reconcileMu_: the last listing failed
  bool cacheFailing_ = false;  // ingestMu_: the last cache save failed

  mutable std::mutex chansMu_;  // chans_, monitorsDirty_
  std::map<std::string, ChannelState> chans_;

  mutable std::mutex appliedMu_;
  std::map<std::string, std::int64_t> applied_;

  mutable std::mutex modesMu_;
  std::map<std::string, ModeInfo> modes_;
  std::atomic<bool> bootedFromCache_{false};

  std::atomic<base::Clock::duration::rep> slateJitter_{0};  // written under tickMu_

  mutable std::shared_mutex runtimeMu_;
  config::Config runtime_;

  // Created once by Run, then only re-timed; tasks read them without tickMu_.
  // Also held across every change of runtime_, so tickers and jitter never
  // fall out of step with it.
  std::mutex tickMu_;
  std::unique_ptr<base::Ticker> reconcileTick_, healthTick_, repullTick_, inWatchTick_;

  bool monitorsDirty_ = false;  // chansMu_
  base::Kick kick_;

  // Work that outlives one call: monitors and capability posts after a
  // settings change. Their contexts derive from life_, which ends with Run
  // or with the agent.
  base::InFlight monitorsRunning_;
  base::WaitGroup capsTasks_;
  base::Context life_;
  base::CancelFunc endLife_;
};

// An input sample that shows a usable transport stream; absent values
// count as healthy.
bool tsReadingHealthy(const contract::TsAnalyze& s);
// A worker's state as the health report gives it: running on the slate is degraded.
std::string ReportedState(std::string_view state, std::string_view mode);
bool equalArgv(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether any input- or output-monitor setting differs.
bool monitorSettingsChanged(const config::Config& a, const config::Config& b);
// Pipelines by slug; the later of two with one slug wins.
Agent::PipelineMap toSlugMap(const std::vector<contract::Pipeline>& ps);

}  // namespace quorvex::agent
