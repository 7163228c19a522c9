#pragma once
// The agent's state as the outside reads it: the node's metrics, the status
// line, the service manager.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "contract/desired.h"

namespace quorvex::agent {

// Pipelines by slug.
using PipelineMap = std::map<std::string, contract::Pipeline>;

// Channel modes as reported.
inline constexpr std::string_view kModeLive = "live";
inline constexpr std::string_view kModeSlate = "slate";
inline constexpr std::string_view kModeStopped = "stopped";

// A channel's mode with when it began and how often it changed.
struct ModeInfo {
  std::string mode;
  base::Clock::time_point since{};
  std::uint64_t transitions = 0;
};

struct AgentStatus {
  PipelineMap desired;
  bool authoritative = false;  // the document came from the control plane
  // The boot document came from the cache, the control plane being unreachable.
  bool bootedFromCache = false;
  std::map<std::string, ModeInfo> modes;  // by pipeline id
  // Pipeline ids whose workers keep failing (ffmpeg ends, systemd restarts).
  std::set<std::string> failing;
};

}  // namespace quorvex::agent
