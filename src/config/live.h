#pragma once
// The live settings: the configuration as the node runs it now, with the
// control plane's pushed settings overlaid. One holder per process, made
// before the parts that read it, so none of them needs another to exist.
#include <functional>
#include <shared_mutex>
#include <utility>

#include "config/config.h"

namespace quorvex::config {

class Live {
 public:
  explicit Live(Config initial) : cfg_(std::move(initial)) {}
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  Config Get() const;
  void Set(Config cfg);
  // Replaces the settings with change(current) in one step, so that two
  // changes never overwrite each other; returns {before, after}.
  std::pair<Config, Config> Update(const std::function<Config(const Config&)>& change);

 private:
  mutable std::shared_mutex mu_;
  Config cfg_;
};

}  // namespace quorvex::config
