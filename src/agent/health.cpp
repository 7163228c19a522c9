#include "agent/agent.h"

#include <malloc.h>

namespace quorvex::agent {

namespace {

constexpr std::size_t kLogTailBytes = 4096;

// A log tail helps only to explain a failure, and then only its end.
void trimLogTail(contract::Telemetry& t) {
  if (t.state != contract::kStateFailed) {
    t.log_tail.clear();
  } else if (t.log_tail.size() > kLogTailBytes) {
    t.log_tail.erase(0, t.log_tail.size() - kLogTailBytes);
  }
}

}  // namespace

std::string ReportedState(std::string_view state, std::string_view mode) {
  if (state == contract::kStateRunning && mode == kModeSlate)
    return std::string(contract::kStateDegraded);
  return std::string(state);
}

void Agent::runHealth(const base::Context& ctx) {
  progress(Task::Health, *healthTick_);
  publishHealth(ctx);
  while (nextTick(ctx, Task::Health, *healthTick_)) {
    publishHealth(ctx);
    // A report of every stream leaves megabytes freed in the middle of the
    // heap; give them back instead of holding the peak until the next one.
    ::malloc_trim(0);
  }
  healthTick_->Stop();
}

void Agent::publishHealth(const base::Context& ctx) {
  contract::HealthReport r;
  r.node = prober_->Health(ctx);
  auto streams = streams_->Collect();
  auto modes = failover_.ModesByID();
  if (streams) {
    failures_.Observe(*streams, clock().Now());
    for (auto& t : *streams) {
      trimLogTail(t);
      if (t.active_input.empty()) t.active_input = "primary";
      if (auto it = modes.find(t.pipeline_id); it != modes.end()) {
        t.state = ReportedState(t.state, it->second.mode);
      }
    }
    r.streams = std::move(*streams);
  }
  r.node_id = nodeID_;
  r.image_version = Runtime().AgentVersion;
  // A post cut short because the run is ending is no failure. A control
  // plane that is down fails every post: one line when the streak begins,
  // one with its count when it ends.
  if (auto st = cp_->PostHealth(ctx, r); !st) {
    if (!ctx.Done() && healthFailures_.fetch_add(1) == 0) {
      logger_.Warnf("publish health: {}", st.error());
    }
  } else if (const auto failed = healthFailures_.exchange(0); failed > 0) {
    logger_.Printf("publish health: posted again after {} failed {}", failed,
                   failed == 1 ? "post" : "posts");
  }
}

void Agent::publishCaps(const base::Context& ctx) {
  contract::CapsReport r;
  r.caps = prober_->Caps(ctx);
  if (Runtime().NvencCudaPassthroughOK) {
    for (auto& c : r.caps) {
      if (c.backend == contract::kBackendNVENC)
        c.encoder_features.emplace_back("nvenc_cuda_passthrough_ok");
    }
  }
  r.interfaces = prober_->Interfaces(ctx);
  r.node_id = nodeID_;
  if (auto st = cp_->PostCaps(ctx, r); !st) logger_.Warnf("publish caps: {}", st.error());
}

}  // namespace quorvex::agent
