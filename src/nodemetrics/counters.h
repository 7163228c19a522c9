#pragma once
// The agent's event counters, and the decorators that keep them where the
// events happen: unit control, the control-plane client, the host probe.
// The decorators also keep the last thing they saw (the active units, the
// last successful pull, the last host sample), so a scrape reads state the
// agent already has and runs no program.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/observer.h"
#include "cpclient/client.h"
#include "metrics/registry.h"
#include "sysd/systemctl.h"

namespace quorvex::nodemetrics {

struct Counters {
  // The monitors' counters exist at 0 before their first event, so a rule's
  // increase() sees that event and a dashboard shows a healthy 0.
  Counters() {
    for (auto [monitor, tool] : {std::pair{"input", "tsp"}, {"input", "ffmpeg"}, {"output", "tsp"}})
      toolStartFailures.Add({monitor, tool}, 0);
    audioChecksSkipped.Add({"busy"}, 0);
    audioCheckFailures.Add({}, 0);
    outputPortCollisions.Add({}, 0);
  }
  metrics::CounterVec unitOps{"quorvex_agent_unit_operations",
                              "Unit control operations by verb and result.",
                              {"verb", "result"}};
  metrics::CounterVec pullFailures{
      "quorvex_agent_pull_failures", "Pulls of the desired state that failed.", {}};
  metrics::CounterVec posts{"quorvex_agent_posts",
                            "Health and capability reports posted, by report and result.",
                            {"report", "result"}};
  metrics::CounterVec requests{"quorvex_endpoint_requests",
                               "Requests to the node endpoint by route and status.",
                               {"route", "status"}};
  metrics::CounterVec toolStartFailures{
      "quorvex_monitor_tool_start_failures",
      "Stream monitor tool runs that could not be started at all, by monitor and tool.",
      {"monitor", "tool"}};
  metrics::CounterVec audioChecksSkipped{"quorvex_monitor_audio_checks_skipped",
                                         "Input samples that skipped the audio check, by reason.",
                                         {"reason"}};
  metrics::CounterVec audioCheckFailures{
      "quorvex_monitor_audio_check_failures", "Audio checks that ran and gave no volume.", {}};
  metrics::CounterVec outputPortCollisions{
      "quorvex_monitor_output_port_collisions",
      "Times two pipelines' output monitors came to share a port (neither is then sampled).",
      {}};
  metrics::Histogram reconcile{"quorvex_agent_reconcile_duration_seconds",
                               "Reconciliation passes and how long they took.",
                               {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
  // Wall-clock seconds of the last successful pull; 0 before the first.
  std::atomic<double> lastPullUnix{0};
};

// "ok" or "error", the result label of every counter.
inline std::string_view resultOf(bool ok) { return ok ? "ok" : "error"; }

class CountingSystemctl final : public sysd::Systemctl {
 public:
  CountingSystemctl(std::shared_ptr<sysd::Systemctl> inner, std::shared_ptr<Counters> c)
      : inner_(std::move(inner)), c_(std::move(c)) {}
  base::Result<std::vector<std::string>> ActiveSlugs(const base::Context& ctx) override;
  base::Status ResetFailed(const base::Context& ctx, std::string_view slug) override;
  base::Status Restart(const base::Context& ctx, std::string_view slug) override;
  base::Status Start(const base::Context& ctx, std::string_view slug) override;
  base::Status Stop(const base::Context& ctx, std::string_view slug) override;

  // The active units as last listed, with the starts and stops since;
  // nullopt before the first successful listing.
  std::optional<std::set<std::string>> Active() const;

 private:
  base::Status count(std::string_view verb, base::Status st, std::string_view slug,
                     std::optional<bool> activeAfter);
  std::shared_ptr<sysd::Systemctl> inner_;
  std::shared_ptr<Counters> c_;
  mutable std::mutex mu_;
  std::optional<std::set<std::string>> active_;
};

class CountingClient final : public cpclient::Client {
 public:
  CountingClient(std::shared_ptr<cpclient::Client> inner, std::shared_ptr<Counters> c,
                 base::TimeSource& clock)
      : inner_(std::move(inner)), c_(std::move(c)), clock_(clock) {}
  base::Status PostCaps(const base::Context& ctx, const contract::CapsReport& r) override;
  base::Status PostHealth(const base::Context& ctx, const contract::HealthReport& r) override;
  base::Result<contract::Desired> PullDesired(const base::Context& ctx) override;

 private:
  std::shared_ptr<cpclient::Client> inner_;
  std::shared_ptr<Counters> c_;
  base::TimeSource& clock_;
};

// Keeps the last host sample of the health probe.
class SamplingProber final : public agent::Prober {
 public:
  explicit SamplingProber(std::shared_ptr<agent::Prober> inner) : inner_(std::move(inner)) {}
  std::vector<contract::Cap> Caps(const base::Context& ctx) override { return inner_->Caps(ctx); }
  contract::Health Health(const base::Context& ctx) override;
  std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context& ctx) override {
    return inner_->Interfaces(ctx);
  }
  std::optional<contract::Health> Last() const;

 private:
  std::shared_ptr<agent::Prober> inner_;
  mutable std::mutex mu_;
  std::optional<contract::Health> last_;
};

// Reconciliation durations into the histogram; the loop's busy and idle
// marks and the tasks' progress go on to next (the service manager's
// watchdog), when there is one.
class CountingObserver final : public agent::Observer {
 public:
  CountingObserver(std::shared_ptr<Counters> c, std::shared_ptr<agent::Observer> next)
      : c_(std::move(c)), next_(std::move(next)) {}
  void LoopBusy() override {
    if (next_) next_->LoopBusy();
  }
  void LoopIdle(const agent::AgentStatus& status) override {
    if (next_) next_->LoopIdle(status);
  }
  void Progress(agent::Task task, base::Clock::duration period) override {
    if (next_) next_->Progress(task, period);
  }
  void Reconciled(base::Clock::duration took) override;

 private:
  std::shared_ptr<Counters> c_;
  std::shared_ptr<agent::Observer> next_;
};

}  // namespace quorvex::nodemetrics
