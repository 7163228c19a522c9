#include "prober.h"

#include <chrono>

namespace quorvex::node {

namespace {

// Reports a host with nothing probed: no accelerators, no load or memory
// figures, no interfaces. Stands until the host probes are wired in here.
class NoProbes final : public agent::Prober {
 public:
  std::vector<contract::Cap> Caps(const base::Context&) override { return {}; }
  contract::Health Health(const base::Context&) override {
    contract::Health h;
    h.ts = std::chrono::duration_cast<std::chrono::seconds>(
               base::RealTime().WallNow().time_since_epoch())
               .count();
    return h;
  }
  std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context&) override {
    return std::vector<contract::NetIface>{};
  }
};

}  // namespace

std::shared_ptr<agent::Prober> newProber(const config::Config&) {
  return std::make_shared<NoProbes>();
}

}  // namespace quorvex::node
