#pragma once
// The agent's collaborators bound to the node's file stores.
#include "agent/agent.h"
#include "effstore/store.h"
#include "nodestore/store.h"
#include "streamstore/store.h"

namespace quorvex::agent {

class CacheFiles final : public DesiredCache {
 public:
  explicit CacheFiles(nodestore::Store s) : s_(std::move(s)) {}
  base::Result<std::optional<contract::Desired>> Load() override { return s_.Load(); }
  base::Status Save(const contract::Desired& d) override { return s_.Save(d); }

 private:
  nodestore::Store s_;
};

class StreamFiles final : public StreamCollector {
 public:
  explicit StreamFiles(streamstore::Store s) : s_(std::move(s)) {}
  std::optional<std::vector<contract::Telemetry>> Collect() override { return s_.Collect(); }
  std::optional<contract::Telemetry> LoadHealth(std::string_view id) override {
    return s_.LoadHealth(id);
  }
  std::optional<contract::TsAnalyze> LoadTs(std::string_view id) override { return s_.LoadTs(id); }
  const streamstore::Store& store() const { return s_; }

 private:
  streamstore::Store s_;
};

class EffFiles final : public EffStore {
 public:
  explicit EffFiles(effstore::Store s) : s_(std::move(s)) {}
  base::Result<std::optional<effstore::Effective>> Load(std::string_view slug) override {
    return s_.Load(slug);
  }
  base::Status Remove(std::string_view slug) override { return s_.Remove(slug); }
  base::Status Write(std::string_view slug, const effstore::Effective& e) override {
    return s_.Write(slug, e);
  }

 private:
  effstore::Store s_;
};

}  // namespace quorvex::agent
