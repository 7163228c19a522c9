#pragma once
// Keeps the channel units in line with the desired state: starts, restarts
// and stops them, records the generation each unit runs, and runs one stream
// monitor per desired pipeline.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/failover.h"
#include "agent/ports.h"
#include "agent/tasks.h"
#include "assets/materializer.h"
#include "base/context.h"
#include "base/log.h"
#include "sysd/systemctl.h"

namespace quorvex::agent {

class Reconciler {
 public:
  struct Deps {
    std::shared_ptr<sysd::Systemctl> sysctl;
    std::shared_ptr<assets::Materializer> assets;
    MonitorFunc monitor;  // may be empty
    bool monitorEnabled = false;
    InputHoldFunc holdInput;  // may be empty
    base::Logger logger{""};
  };

  // Channels failover holds off-air are never started; channels that leave
  // the desired state leave failover too.
  Reconciler(Deps d, Failover& failover);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // One pass. Passes, failover passes and EndMonitors take turns (the
  // agent's reconcileMu_); units the document does not name are stopped
  // only when it is authoritative.
  void Pass(const base::Context& ctx, const PipelineMap& desired, bool authoritative);
  // Ends every monitor; WaitMonitors then waits for their ends.
  void EndMonitors();
  void WaitMonitors() { running_.Wait(); }
  // The monitors restart at the next pass, on the new settings.
  void MonitorSettingsChanged() { monitorsDirty_ = true; }
  // Whatever was recorded of the slug's unit is void: it was stopped.
  void Forget(const std::string& slug);
  std::optional<std::int64_t> Applied(const std::string& slug) const;
  // The pipeline ids with a running monitor; under the pass lock.
  std::vector<std::string> MonitorIDs() const;

 private:
  void channel(const base::Context& ctx, const std::string& slug, bool active,
               const contract::Pipeline& p);
  using UnitOp = base::Status (sysd::Systemctl::*)(const base::Context&, std::string_view);
  void act(const base::Context& ctx, const std::string& slug, const std::string& id,
           std::int64_t generation, UnitOp op);
  void syncMonitors(const base::Context& ctx, const PipelineMap& desired);

  const Deps d_;
  Failover& failover_;

  bool listFailing_ = false;                          // pass lock: the last listing failed
  std::map<std::string, base::CancelFunc> monitors_;  // pass lock
  std::atomic<bool> monitorsDirty_{false};
  agent::InFlight running_;  // monitors not yet ended

  mutable std::mutex appliedMu_;
  std::map<std::string, std::int64_t> applied_;
};

}  // namespace quorvex::agent
