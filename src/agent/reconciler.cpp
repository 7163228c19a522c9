#include "agent/reconciler.h"

#include <set>
#include <utility>

namespace quorvex::agent {

Reconciler::Reconciler(Deps d, Failover& failover) : d_(std::move(d)), failover_(failover) {}

void Reconciler::Pass(const base::Context& ctx, const PipelineMap& desired, bool authoritative) {
  auto listed = d_.sysctl->ActiveSlugs(ctx);
  if (!listed) {
    // Once per streak: a host without a system bus fails every pass. A
    // listing cut short by the agent's own end is no failure.
    if (!ctx.Done() && !std::exchange(listFailing_, true)) {
      d_.logger.Errorf("reconcile: list active units: {}", listed.error());
    }
    return;
  }
  listFailing_ = false;
  const std::set<std::string> active(listed->begin(), listed->end());

  agent::ForEachPooled(desired.size(), [&](const agent::Submit& submit) {
    for (const auto& [slug, p] : desired) {
      submit([this, &ctx, &slug, &p, isActive = active.contains(slug)] {
        channel(ctx, slug, isActive, p);
      });
    }
  });

  // Units the document does not name are stopped only on the control
  // plane's word, never on a cached document's.
  if (authoritative) {
    agent::ForEachPooled(listed->size(), [&](const agent::Submit& submit) {
      for (const auto& slug : *listed) {
        if (desired.contains(slug)) continue;
        submit([this, &ctx, &slug] {
          if (auto st = d_.sysctl->Stop(ctx, slug); !st) {
            d_.logger.About(slug, "").Errorf("stop {}: {}", slug, st.error());
          }
          Forget(slug);
          failover_.Clear(slug);
        });
      }
    });
    // A channel held off-air has an inactive unit, so the loop above never
    // sees it; its hold would outlive the channel and block its return.
    for (const auto& slug : failover_.Slugs()) {
      if (!desired.contains(slug)) failover_.Clear(slug);
    }
  }

  syncMonitors(ctx, desired);
}

void Reconciler::channel(const base::Context& ctx, const std::string& slug, bool active,
                         const contract::Pipeline& p) {
  if (p.command == "stop") {
    if (active) {
      if (auto st = d_.sysctl->Stop(ctx, slug); !st) {
        d_.logger.About(slug, p.id).Errorf("stop {}: {}", slug, st.error());
      }
      Forget(slug);
    }
    failover_.Clear(slug);
    return;
  }

  if (auto st = d_.assets->Ensure(ctx, p.assets.value_or(std::vector<contract::Asset>{})); !st) {
    d_.logger.About(slug, p.id).Errorf("assets {}: {}", slug, st.error());
    return;
  }

  std::optional<std::int64_t> recorded;
  {
    std::lock_guard lk(appliedMu_);
    if (auto it = applied_.find(slug); it != applied_.end()) {
      recorded = it->second;
    } else if (active) {
      // A unit running before this agent started: adopted as it is.
      applied_[slug] = p.generation;
      return;
    }
  }

  if (active) {
    if (recorded == p.generation) return;
    act(ctx, slug, p.id, p.generation, &sysd::Systemctl::Restart);
    return;
  }
  if (failover_.Stopped(slug)) return;  // held off-air by the failover tracker
  act(ctx, slug, p.id, p.generation, &sysd::Systemctl::Start);
}

void Reconciler::act(const base::Context& ctx, const std::string& slug, const std::string& id,
                     std::int64_t generation, UnitOp op) {
  if (d_.holdInput) d_.holdInput(ctx, id);
  (void)d_.sysctl->ResetFailed(ctx, slug);
  if (auto st = ((*d_.sysctl).*op)(ctx, slug); !st) {
    d_.logger.About(slug, id).Errorf("unit {}: {}", slug, st.error());
    return;
  }
  std::lock_guard lk(appliedMu_);
  applied_[slug] = generation;
}

void Reconciler::syncMonitors(const base::Context& ctx, const PipelineMap& desired) {
  if (!d_.monitorEnabled || !d_.monitor) return;
  if (monitorsDirty_.exchange(false)) EndMonitors();
  std::set<std::string> wanted;
  for (const auto& [slug, p] : desired) {
    // A stopped channel reports no samples, and its checks would take
    // node-wide slots from channels on air.
    if (p.command == "stop") continue;
    wanted.insert(p.id);
    if (monitors_.contains(p.id)) continue;
    auto [mctx, cancel] = base::WithCancel(ctx);
    monitors_.emplace(p.id, cancel);
    running_.Add();
    d_.monitor(mctx, p, [this] { running_.Done(); });
  }
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      it->second();
      it = monitors_.erase(it);
    }
  }
}

void Reconciler::EndMonitors() {
  for (auto& [id, cancel] : monitors_) cancel();
  monitors_.clear();
}

void Reconciler::Forget(const std::string& slug) {
  std::lock_guard lk(appliedMu_);
  applied_.erase(slug);
}

std::optional<std::int64_t> Reconciler::Applied(const std::string& slug) const {
  std::lock_guard lk(appliedMu_);
  auto it = applied_.find(slug);
  if (it == applied_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Reconciler::MonitorIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, cancel] : monitors_) ids.push_back(id);
  return ids;
}

}  // namespace quorvex::agent
