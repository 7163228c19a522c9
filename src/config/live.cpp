/*
 * Guards one Config with a shared lock: readers copy it out together, writers replace it alone.
 */
#include "config/live.h"

#include <mutex>

namespace quorvex::config {

Config Live::Get() const {
  std::shared_lock lk(mu_);
  return cfg_;
}

void Live::Set(Config cfg) {
  std::unique_lock lk(mu_);
  cfg_ = std::move(cfg);
}

std::pair<Config, Config> Live::Update(const std::function<Config(const Config&)>& change) {
  std::unique_lock lk(mu_);
  Config before = cfg_;
  // Runs with the lock held, so change must not call back into this object.
  cfg_ = change(before);
  return {std::move(before), cfg_};
}

}  // namespace quorvex::config
