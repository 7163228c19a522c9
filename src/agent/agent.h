#pragma once
// The node agent: owns the desired state, applies pushed settings to the
// live settings,
// loads the desired state at boot (control plane first, cache as fallback),
// keeps the channel units in line with it, and publishes the node's health
// and capabilities.
//
// Locks: reconcileMu_ is held across outside calls (unit control, downloads,
// the control plane) and makes reconcile and failover passes take turns.
// ingestMu_ makes one document's ingest (map, settings, cache file) a single
// step; inside it tickMu_ is held while the live settings are changed and
// the tickers follow them. Every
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/control.h"
#include "agent/failover.h"
#include "agent/failures.h"
#include "agent/observer.h"
#include "agent/ports.h"
#include "agent/reconciler.h"
#include "agent/tasks.h"
#include "assets/materializer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "config/live.h"
#include "contract/desired.h"
#include "contract/reports.h"
#include "contract/telemetry.h"
#include "cpclient/client.h"
#include "effstore/effective.h"
#include "sysd/systemctl.h"

namespace quorvex::agent {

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
  InputHoldFunc holdInput;  // may be empty
  std::shared_ptr<EffStore> eff;
  base::Logger logger{""};
  base::TimeSource* clock = nullptr;   // null: the process clocks
  std::shared_ptr<Observer> observer;  // null: nobody listens
  // Shared with the parts that read them; null: the agent's own, all zero
  // until SetRuntime.
  std::shared_ptr<config::Live> settings;
};

class Agent : public ControlTarget {
 public:
  using PipelineMap = agent::PipelineMap;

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

  AgentStatus Status() const;

 private:
  friend class AgentTestPeer;

  base::TimeSource& clock() const { return *clock_; }

  // --- desired state and settings ---
  std::pair<PipelineMap, bool> snapshot() const;
  void ingest(const contract::Desired& d, bool authoritative);
  void applySettings(const std::optional<contract::Settings>& s);
  void bootLoadDesired(const base::Context& ctx);

  // One reconciliation pass over the current document, timed for the observer.
  void reconcile(const base::Context& ctx);
  // Ends the monitors and waits for them.
  void endMonitors();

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
  base::Clock::duration tickerPeriod(Task which);
  void runRepull(const base::Context& ctx);
  // One failover pass per input-watch tick.
  void runInputWatch(const base::Context& ctx);
  void watchInputsOnce(const base::Context& ctx);

  // Set once.
  const std::string nodeID_;
  const std::shared_ptr<cpclient::Client> cp_;
  const std::shared_ptr<DesiredCache> cache_;
  const std::shared_ptr<StreamCollector> streams_;
  const std::shared_ptr<Prober> prober_;
  const base::Logger logger_;
  base::TimeSource* const clock_;
  const std::shared_ptr<Observer> observer_;
  const std::shared_ptr<config::Live> settings_;

  std::mutex ingestMu_;    // one ingest at a time
  mutable std::mutex mu_;  // desired_, authoritative_
  PipelineMap desired_;
  bool authoritative_ = false;

  bool cacheFailing_ = false;  // ingestMu_: the last cache save failed

  // One reconcile or failover pass at a time: the two passes take turns
  // under it. failover_'s jitter follows settings_ under tickMu_.
  std::mutex reconcileMu_;
  Failover failover_;
  Reconciler reconciler_;
  std::atomic<bool> bootedFromCache_{false};
  WorkerFailures failures_;                       // fed by every health collection
  std::atomic<std::uint64_t> healthFailures_{0};  // failed health posts in a row

  // Created once by Run, then only re-timed; tasks read them without tickMu_.
  // Also held across every change of settings_, so tickers and jitter never
  // fall out of step with them.
  std::mutex tickMu_;
  std::unique_ptr<base::Ticker> reconcileTick_, healthTick_, repullTick_, inWatchTick_;

  base::Kick kick_;

  // Capability posts after a settings change: they outlive the call. Their
  // contexts derive from life_, which ends with Run or with the agent.
  agent::WaitGroup capsTasks_;
  base::Context life_;
  base::CancelFunc endLife_;
};

// A worker's state as the health report gives it: running on the slate is degraded.
std::string ReportedState(std::string_view state, std::string_view mode);

// Whether any input- or output-monitor setting differs.
bool monitorSettingsChanged(const config::Config& a, const config::Config& b);
// Pipelines by slug; the later of two with one slug wins.
PipelineMap toSlugMap(const std::vector<contract::Pipeline>& ps);

}  // namespace quorvex::agent
