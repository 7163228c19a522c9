#pragma once
// The runtime configuration: built-in defaults, environment, the node
// identity file, and the settings the control plane pushes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "contract/desired.h"

namespace quorvex::config {

using Duration = std::chrono::milliseconds;

struct Config {
  std::string NodeID;
  std::string ControlPlaneURL;
  std::string AssetCacheDir;
  std::string NodeStatePath;
  std::string HealthDir;
  std::string NodeSecret;
  std::string IdentityPath;
  std::string CPCAFile;
  std::string AgentVersion;
  Duration AgentInterval{};
  Duration HealthInterval{};
  Duration RepullInterval{};
  Duration HeartbeatInterval{};
  Duration InputWatchInterval{};
  Duration ProbeTimeout{};
  Duration OutputStartGrace{};
  std::int64_t WorkerStartConcurrency = 0;
  Duration WorkerStartRamp{};
  Duration SlateAfterJitter{};
  bool NvencCudaPassthroughOK = false;
  bool TsMonitorEnabled = false;
  Duration TsMonitorInterval{};
  Duration TsMonitorWindow{};
  double AudioSilenceDbfs = 0;
  std::string TsduckBin;
  std::string FfmpegBin;
  bool OutputMonitorEnabled = false;
  Duration OutputMonitorInterval{};
  Duration OutputMonitorWindow{};
  std::int64_t OutputMonitorPortBase = 0;
  std::int64_t OutputMonitorPortRange = 0;
  Duration OutputMonitorReceiveTimeout{};
  bool PreviewEnabled = false;
  std::string PreviewAddr;
  std::string PreviewDir;
  std::int64_t PreviewTTLSeconds = 0;
  std::int64_t PreviewMaxConcurrent = 0;
  std::string PreviewVideoSize;
  std::string PreviewVideoBitrate;
  std::int64_t PreviewSegmentSeconds = 0;
  std::string PreviewLocalAddr;
  // Connections the node's endpoint holds open at once (at most; the agent
  // lowers it to keep descriptors for its own work).
  std::int64_t EndpointMaxConnections = 0;
  // Audio checks of the input monitors running at once, node-wide: each
  // decodes a stream's audio for a window, at the cost of a core's tenth.
  std::int64_t AudioCheckConcurrency = 0;

  // Fails with the enrol hint unless both NodeID and NodeSecret are set.
  base::Status RequireIdentity() const;
  // A copy with the pushed settings overlaid; s == nullptr returns *this.
  Config WithSettings(const contract::Settings* s) const;

  bool operator==(const Config&) const = default;
};

// The built-in defaults; paths, programs, address and identity are empty
// here and filled by the environment step.
const Config& Defaults();

// Environment lookup: the variable's value, "" when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The role that reads the environment. The settings only the agent uses are
// read and checked by the agent alone: the workers read the same file, and
// a typo in an agent setting must not stop every channel at its next start.
enum class Role { Agent, Worker, Enrol };

// Builds the configuration from the process environment and the identity
// file. On error nothing else is returned.
base::Result<Config> FromEnv(Role role = Role::Agent);
base::Result<Config> FromEnv(const Getenv& getenv, Role role = Role::Agent);

// Helpers of the package.
// The variable's value, or fallback when it is unset or empty.
std::string envOr(const Getenv& getenv, std::string_view name, std::string_view fallback);
// Overlay conversions that apply v only when it is at least 1 (or non-empty).
Duration secs(std::int64_t v, Duration cur);
Duration ms(std::int64_t v, Duration cur);
std::int64_t intOr(std::int64_t v, std::int64_t cur);
std::string strOr(const std::string& v, const std::string& cur);

}  // namespace quorvex::config
