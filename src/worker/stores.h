/*
 * Adapts the node's concrete stores to the interfaces that Run works with. Each adapter owns the
 * store moved into it and passes calls and results straight through, so the handling of errors
 * stays with the worker.
 */
#pragma once
// The node's stores as the worker sees them.
#include "effstore/store.h"
#include "nodestore/store.h"
#include "startgate/gate.h"
#include "streamstore/store.h"
#include "worker/worker.h"

namespace quorvex::worker {

class CacheLoader final : public DesiredLoader {
 public:
  explicit CacheLoader(nodestore::Store s) : s_(std::move(s)) {}
  base::Result<std::optional<contract::Desired>> Load() const override { return s_.Load(); }

 private:
  nodestore::Store s_;
};

class EffectiveFiles final : public EffectiveLoader {
 public:
  explicit EffectiveFiles(effstore::Store s) : s_(std::move(s)) {}
  base::Result<std::optional<effstore::Effective>> Load(std::string_view slug) const override {
    return s_.Load(slug);
  }

 private:
  effstore::Store s_;
};

// The Release from a successful Acquire must be called to give the slot back; Run does so when
// ffmpeg fails to start and otherwise leaves it to the ramp.
class GateSlots final : public StartGate {
 public:
  explicit GateSlots(startgate::Store s) : s_(std::move(s)) {}
  base::Result<Release> Acquire(const base::Context& ctx) const override { return s_.Acquire(ctx); }

 private:
  startgate::Store s_;
};

// The key is the pipeline's id, the same for writing and clearing.
class HealthFiles final : public HealthSink {
 public:
  explicit HealthFiles(streamstore::Store s) : s_(std::move(s)) {}
  base::Status WriteHealth(std::string_view key, const contract::Telemetry& t) override {
    return s_.WriteHealth(key, t);
  }
  base::Status ClearHealth(std::string_view key) override { return s_.ClearHealth(key); }

 private:
  streamstore::Store s_;
};

}  // namespace quorvex::worker
