/*
 * Adapts probe::Exec to the agent's prober interface: newProber settles the timeout once, and each
 * call is then passed straight on to the stored probe.
 */
#include "node/prober.h"

#include <chrono>

#include "probe/probe.h"

namespace quorvex::node {

namespace {

// The agent's view of the host probes.
class HostProbes final : public agent::Prober {
 public:
  explicit HostProbes(probe::Exec e) : e_(std::move(e)) {}
  std::vector<contract::Cap> Caps(const base::Context& ctx) override { return e_.Caps(ctx); }
  contract::Health Health(const base::Context& ctx) override { return e_.Health(ctx); }
  std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context& ctx) override {
    return e_.Interfaces(ctx);
  }

 private:
  const probe::Exec e_;
};

}  // namespace

std::shared_ptr<agent::Prober> newProber(const config::Config& cfg) {
  probe::Exec e;
  // A zero or negative setting leaves the probe's own default in place; a positive one is cut down
  // to whole milliseconds.
  if (cfg.ProbeTimeout > config::Duration::zero()) {
    e.ProbeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ProbeTimeout);
  }
  return std::make_shared<HostProbes>(std::move(e));
}

}  // namespace quorvex::node
