#pragma once
// The agent's insides as its tests and benchmarks drive them: one pass of
// each job at a time, and the state the passes leave.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent.h"

namespace quorvex::agent {

class AgentTestPeer {
 public:
  explicit AgentTestPeer(Agent& a) : a_(a) {}

  void ingest(const contract::Desired& d, bool authoritative) { a_.ingest(d, authoritative); }
  void bootLoadDesired(const base::Context& ctx) { a_.bootLoadDesired(ctx); }
  void applySettings(const std::optional<contract::Settings>& s) { a_.applySettings(s); }
  std::pair<PipelineMap, bool> snapshot() const { return a_.snapshot(); }
  void reconcile(const base::Context& ctx) { a_.reconcile(ctx); }
  void watchInputsOnce(const base::Context& ctx) { a_.watchInputsOnce(ctx); }
  void publishHealth(const base::Context& ctx) { a_.publishHealth(ctx); }
  // True when a kick was made pending (false: one already was).
  bool sendKick() { return a_.kick_.Send(); }
  std::optional<std::int64_t> appliedGeneration(const std::string& slug) const {
    return a_.reconciler_.Applied(slug);
  }
  std::vector<std::string> monitorIDs() {
    std::lock_guard pass(a_.reconcileMu_);
    return a_.reconciler_.MonitorIDs();
  }
  base::Clock::duration tickerPeriod(Task which) { return a_.tickerPeriod(which); }

  Failover& failover() { return a_.failover_; }
  std::optional<ChannelState> channelState(const std::string& slug) const {
    return a_.failover_.State(slug);
  }
  bool channelStopped(const std::string& slug) const { return a_.failover_.Stopped(slug); }
  base::Clock::duration jitterOffset(std::string_view slug) const {
    return agent::jitterOffset(slug, a_.failover_.Jitter());
  }
  base::Clock::duration slateAfter(const contract::Pipeline& p) const {
    return agent::slateAfter(p, a_.failover_.Jitter());
  }
  // Whether a pass would find p's live input lost by what was written of it.
  bool liveInputLost(const contract::Pipeline& p) {
    return agent::liveInputLost(p, a_.failover_.Read(p, kModeLive));
  }
  std::map<std::string, std::string> modesByID() const {
    std::map<std::string, std::string> m;
    for (const auto& [id, info] : a_.failover_.ModesByID()) m.emplace(id, info.mode);
    return m;
  }
  // Stores a channel's failover state as a pass would leave it.
  void putChannel(const std::string& slug, ChannelState s) {
    std::lock_guard lk(a_.failover_.mu_);
    a_.failover_.chans_.insert_or_assign(slug, std::move(s));
  }
  // Moves a channel to mode, as a carried-out transition does; a channel
  // not seen before starts in it.
  void setMode(const std::string& slug, const std::string& id, std::string_view mode) {
    auto& f = a_.failover_;
    const auto now = f.d_.clock->Now();
    std::lock_guard lk(f.mu_);
    auto [it, fresh] = f.chans_.try_emplace(slug);
    if (fresh) {
      it->second.id = id;
      it->second.mode = std::string(mode);
      it->second.modeSince = now;
    }
    enterMode(it->second, mode, now);
  }

 private:
  Agent& a_;
};

}  // namespace quorvex::agent
