/*
 * Builds the configuration in layers: built-in defaults, then the environment, then the stored
 * identity, and later the pushed settings over a copy. FromEnv covers the first three and fails on
 * a missing control plane URL, a malformed agent count or an identity that cannot be loaded. It
 * accepts having no identity at all, because enrolment starts that way; RequireIdentity is the
 * check for roles that need one. WithSettings leaves its object unchanged and returns the new
 * value, so the caller decides when it takes effect.
 */
#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/saturate.h"
#include "enrol/identity.h"

namespace quorvex::config {

using namespace std::chrono_literals;

namespace {

// Duration counts milliseconds, so 5 becomes 5000. The input has no upper bound here; the
// saturating helper deals with values too large to convert.
Duration fromSeconds(std::int64_t v) {
  return std::chrono::duration_cast<Duration>(base::SaturatingSeconds(v));
}

Duration fromMillis(std::int64_t v) {
  return std::chrono::duration_cast<Duration>(base::SaturatingMillis(v));
}

Config makeDefaults() {
  Config c;
  c.AgentInterval = 5s;
  c.HealthInterval = 5s;
  c.RepullInterval = 60s;
  c.HeartbeatInterval = 5s;
  c.InputWatchInterval = 1s;
  c.ProbeTimeout = 5s;
  c.OutputStartGrace = 15s;
  c.WorkerStartConcurrency = 4;
  c.WorkerStartRamp = 3s;
  c.SlateAfterJitter = 3s;
  c.NvencCudaPassthroughOK = false;
  c.TsMonitorEnabled = true;
  c.TsMonitorInterval = 10s;
  c.TsMonitorWindow = 2s;
  c.AudioSilenceDbfs = -50.0;
  c.OutputMonitorEnabled = true;
  c.OutputMonitorInterval = 10s;
  c.OutputMonitorWindow = 2s;
  c.OutputMonitorPortBase = 40000;
  c.OutputMonitorPortRange = 20000;
  c.OutputMonitorReceiveTimeout = 2s;
  c.PreviewEnabled = true;
  c.PreviewTTLSeconds = 120;
  c.PreviewMaxConcurrent = 4;
  c.PreviewVideoSize = "640x360";
  c.PreviewVideoBitrate = "800k";
  c.PreviewSegmentSeconds = 2;
  c.EndpointMaxConnections = 1024;
  // hardware_concurrency() may return 0 when the count is unknown, so the floor also covers that
  // case: 0 or 1 gives 2, and 8 gives 8.
  c.AudioCheckConcurrency =
      std::max<std::int64_t>(2, static_cast<std::int64_t>(std::thread::hardware_concurrency()));
  return c;
}

// An absent monitor object reads as switched off with a 0 dBFS threshold;
// inside a monitor that is on, an absent threshold is the default one.
double silenceThreshold(const contract::TsMonitorSettings& m) {
  // Tests presence, not value: a pushed 0.0 is used as it stands.
  if (m.audio_silence_dbfs) return *m.audio_silence_dbfs;
  return m.enabled ? Defaults().AudioSilenceDbfs : 0.0;
}

// getenv needs a terminated string, which a string_view does not promise, hence the copy. Unset
// and empty variables both come back as "".
std::string processGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// The agent's own counts; every other role keeps their defaults.
base::Status readAgentCounts(const Getenv& getenv, Config& c) {
  for (auto [name, into] :
       {std::pair{"QUORVEX_ENDPOINT_MAX_CONNECTIONS", &c.EndpointMaxConnections},
        std::pair{"QUORVEX_AUDIO_CHECK_CONCURRENCY", &c.AudioCheckConcurrency}}) {
    std::string v = getenv(name);
    // Unset or empty keeps the default already in c.
    if (v.empty()) continue;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be the number: "12x" parses as 12 but stops before the x and is refused,
    // as are "0", "-3", "+5" and values beyond 64 bits.
    if (ec != std::errc() || end != v.data() + v.size() || n < 1) {
      return base::Failf("config: {} must be a positive integer, not {:?}", name, v);
    }
    *into = n;
  }
  return {};
}

}  // namespace

const Config& Defaults() {
  // Made once, on first use, and safe to reach from several threads at that moment; the reference
  // stays valid while the process runs.
  static const Config c = makeDefaults();
  return c;
}

std::string envOr(const Getenv& getenv, std::string_view name, std::string_view fallback) {
  std::string v = getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

// With a current value of 5 s, 0 or -1 keeps 5 s and 30 gives 30 s. A pushed field left at zero
// therefore means "no change".
Duration secs(std::int64_t v, Duration cur) { return v >= 1 ? fromSeconds(v) : cur; }

Duration ms(std::int64_t v, Duration cur) { return v >= 1 ? fromMillis(v) : cur; }

std::int64_t intOr(std::int64_t v, std::int64_t cur) { return v >= 1 ? v : cur; }

std::string strOr(const std::string& v, const std::string& cur) { return v.empty() ? cur : v; }

base::Result<Config> FromEnv(Role role) { return FromEnv(processGetenv, role); }

base::Result<Config> FromEnv(const Getenv& getenv, Role role) {
  std::string url = getenv("QUORVEX_CONTROL_PLANE_URL");
  if (url.empty()) return base::Fail(base::Error("config: QUORVEX_CONTROL_PLANE_URL is required"));

  Config c = Defaults();
  c.ControlPlaneURL = std::move(url);
  c.AssetCacheDir = envOr(getenv, "QUORVEX_ASSET_CACHE_PATH", "/var/cache/quorvex/assets");
  c.NodeStatePath = envOr(getenv, "QUORVEX_NODE_STATE_PATH", "/var/lib/quorvex/desired.json");
  c.HealthDir = envOr(getenv, "QUORVEX_HEALTH_PATH", "/var/lib/quorvex/health");
  c.IdentityPath = envOr(getenv, "QUORVEX_IDENTITY_PATH", "/var/lib/quorvex/identity/node.json");
  // No fallback here: an unset variable leaves the field empty for its user to deal with, as with
  // the preview local address and the identity pair below.
  c.CPCAFile = getenv("QUORVEX_CP_CA_FILE");
  c.TsduckBin = envOr(getenv, "TSDUCK_BIN", "tsp");
  c.FfmpegBin = envOr(getenv, "FFMPEG_BIN", "ffmpeg");
  c.PreviewAddr = envOr(getenv, "QUORVEX_PREVIEW_ADDR", ":9180");
  c.PreviewDir = envOr(getenv, "QUORVEX_PREVIEW_STORE_PATH", "/var/cache/quorvex/preview");
  c.PreviewLocalAddr = getenv("QUORVEX_PREVIEW_LOCALADDR");
  c.NodeID = getenv("QUORVEX_NODE_ID");
  c.NodeSecret = getenv("QUORVEX_NODE_SECRET");
  if (role == Role::Agent) {
    if (auto st = readAgentCounts(getenv, c); !st) return base::Fail(st.error());
  }

  // Needs IdentityPath, so it follows the environment step. A load error fails the whole
  // configuration instead of falling back to the environment pair; only an identity that is not
  // present does that.
  auto id = enrol::LoadIdentity(c.IdentityPath);
  if (!id) return base::Failf("config: {}", id.error());
  if (id->present) {
    // An enrolled identity wins; the environment pair is the fallback for
    // hosts that were never enrolled.
    c.NodeID = id->identity.NodeID;
    c.NodeSecret = id->identity.Secret;
  }
  return c;
}

// One half of the pair is not enough: an ID without its secret fails just like neither.
base::Status Config::RequireIdentity() const {
  if (!NodeID.empty() && !NodeSecret.empty()) return {};
  return base::Fail(base::Error(
      "config: no node identity \xE2\x80\x94 run `quorvex-node enrol` (appliance) or set "
      "QUORVEX_NODE_ID/QUORVEX_NODE_SECRET (dev fallback)"));
}

Config Config::WithSettings(const contract::Settings* s) const {
  if (s == nullptr) return *this;
  // The overlay starts from this object, not from the defaults. If an earlier push set an interval
  // to 30 s and the next one carries 0, applying it to the already overlaid copy keeps 30 s;
  // applying it to the start-up configuration restores that one's value.
  Config c = *this;
  c.AgentInterval = secs(s->agent_interval_seconds, c.AgentInterval);
  c.HealthInterval = secs(s->health_interval_seconds, c.HealthInterval);
  c.RepullInterval = secs(s->desired_repull_interval_seconds, c.RepullInterval);
  c.OutputStartGrace = secs(s->output_start_grace_seconds, c.OutputStartGrace);
  // Taken as pushed, without the at-least-1 test of its neighbours, so 0 or a negative number
  // replaces the current value too.
  c.WorkerStartConcurrency = s->worker_start_concurrency;
  c.WorkerStartRamp = ms(s->worker_start_ramp_ms, c.WorkerStartRamp);
  // Here 0 is a real setting and is applied, so it does not go through ms(), which would keep the
  // current value.
  c.SlateAfterJitter = fromMillis(s->slate_after_jitter_ms);
  c.NvencCudaPassthroughOK = s->nvenc_cuda_passthrough_ok;
  c.TsMonitorEnabled = s->ts_monitor.enabled;
  c.TsMonitorInterval = secs(s->ts_monitor.interval_seconds, c.TsMonitorInterval);
  c.TsMonitorWindow = secs(s->ts_monitor.window_seconds, c.TsMonitorWindow);
  // Falls back to the built-in threshold or 0.0, never to the current one: an enabled monitor
  // pushed without a threshold gets -50.0 even if an earlier push had set -40.0.
  c.AudioSilenceDbfs = silenceThreshold(s->ts_monitor);
  c.OutputMonitorEnabled = s->output_monitor.enabled;
  c.OutputMonitorInterval = secs(s->output_monitor.interval_seconds, c.OutputMonitorInterval);
  c.OutputMonitorWindow = secs(s->output_monitor.window_seconds, c.OutputMonitorWindow);
  c.OutputMonitorPortBase = intOr(s->output_monitor.port_base, c.OutputMonitorPortBase);
  c.OutputMonitorPortRange = intOr(s->output_monitor.port_range, c.OutputMonitorPortRange);
  c.OutputMonitorReceiveTimeout =
      ms(s->output_monitor.receive_timeout_ms, c.OutputMonitorReceiveTimeout);
  c.PreviewEnabled = s->preview.enabled;
  c.PreviewTTLSeconds = intOr(s->preview.ttl_seconds, c.PreviewTTLSeconds);
  c.PreviewMaxConcurrent = intOr(s->preview.max_concurrent, c.PreviewMaxConcurrent);
  c.PreviewVideoSize = strOr(s->preview.video_size, c.PreviewVideoSize);
  c.PreviewVideoBitrate = strOr(s->preview.video_bitrate, c.PreviewVideoBitrate);
  c.PreviewSegmentSeconds = intOr(s->preview.segment_seconds, c.PreviewSegmentSeconds);
  return c;
}

}  // namespace quorvex::config
