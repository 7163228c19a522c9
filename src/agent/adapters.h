/*
 * Binds the agent's cache, stream and effective-argv interfaces to the file stores. Each class
 * owns its store by value and forwards the interface's calls to it, adding nothing of its own but
 * an optional log. Saves and writes go through written(), which reduces the store's result to a
 * status: an error if the file was not replaced, otherwise success.
 */
#pragma once
// The agent's collaborators bound to the node's file stores.
#include <optional>

#include "agent/agent.h"
#include "effstore/store.h"
#include "nodestore/store.h"
#include "streamstore/store.h"

namespace quorvex::agent {

// A replaced file is written even when its directory could not be synced
// afterwards; that only goes to the log, when there is one.
inline base::Status written(const base::Result<fsatomic::Replaced>& r,
                            const std::optional<base::Logger>& log) {
  // A failed result holds no Replaced, so dirSync may be read only past this return.
  if (!r) return base::Fail(r.error());
  if (!r->dirSync.ok() && log) log->Warnf("{}", r->dirSync);
  return {};
}

class CacheFiles final : public DesiredCache {
 public:
  explicit CacheFiles(nodestore::Store s, std::optional<base::Logger> log = std::nullopt)
      : s_(std::move(s)), log_(std::move(log)) {}
  base::Result<std::optional<contract::Desired>> Load() override { return s_.Load(); }
  // The agent's ingest() counts a bad status from here as a failing cache, so a directory sync
  // that failed after the replace must come back as success.
  base::Status Save(const contract::Desired& d) override { return written(s_.Save(d), log_); }

 private:
  nodestore::Store s_;
  std::optional<base::Logger> log_;
};

class StreamFiles final : public StreamCollector {
 public:
  explicit StreamFiles(streamstore::Store s) : s_(std::move(s)) {}
  std::optional<std::vector<contract::Telemetry>> Collect() override { return s_.Collect(); }
  std::optional<contract::Telemetry> LoadHealth(std::string_view id) override {
    return s_.LoadHealth(id);
  }
  std::optional<contract::TsAnalyze> LoadTs(std::string_view id) override { return s_.LoadTs(id); }
  // Refers into this object, so the reference must not outlive the adapter.
  const streamstore::Store& store() const { return s_; }

 private:
  streamstore::Store s_;
};

class EffFiles final : public EffStore {
 public:
  explicit EffFiles(effstore::Store s, std::optional<base::Logger> log = std::nullopt)
      : s_(std::move(s)), log_(std::move(log)) {}
  base::Result<std::optional<effstore::Effective>> Load(std::string_view slug) override {
    return s_.Load(slug);
  }
  base::Status Remove(std::string_view slug) override { return s_.Remove(slug); }
  base::Status Write(std::string_view slug, const effstore::Effective& e) override {
    return written(s_.Write(slug, e), log_);
  }
  base::Status MarkRestartOwed(std::string_view slug) override { return s_.MarkRestartOwed(slug); }
  base::Status ClearRestartOwed(std::string_view slug) override {
    return s_.ClearRestartOwed(slug);
  }
  bool RestartOwed(std::string_view slug) override { return s_.RestartOwed(slug); }

 private:
  effstore::Store s_;
  std::optional<base::Logger> log_;
};

}  // namespace quorvex::agent
