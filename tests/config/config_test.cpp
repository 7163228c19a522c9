#include "config/config.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

namespace quorvex::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_["QUORVEX_CONTROL_PLANE_URL"] = "https://cp.example/";
    env_["QUORVEX_IDENTITY_PATH"] = idPath();
  }

  std::string idPath() const { return (dir_ / "identity" / "node.json").string(); }
  void writeIdentity(const std::string& content) {
    fs::create_directories(dir_ / "identity");
    std::ofstream(idPath()) << content;
  }
  Getenv getenv() const {
    return [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
  }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  std::map<std::string, std::string> env_;
};

TEST(DefaultsTest, HoldsTheBuiltInValues) {
  const Config& d = Defaults();
  EXPECT_EQ(d.AgentInterval, 5s);
  EXPECT_EQ(d.HealthInterval, 5s);
  EXPECT_EQ(d.RepullInterval, 60s);
  EXPECT_EQ(d.HeartbeatInterval, 5s);
  EXPECT_EQ(d.InputWatchInterval, 1s);
  EXPECT_EQ(d.ProbeTimeout, 5s);
  EXPECT_EQ(d.OutputStartGrace, 15s);
  EXPECT_EQ(d.WorkerStartConcurrency, 4);
  EXPECT_EQ(d.WorkerStartRamp, 3s);
  EXPECT_EQ(d.SlateAfterJitter, 3s);
  EXPECT_FALSE(d.NvencCudaPassthroughOK);
  EXPECT_TRUE(d.TsMonitorEnabled);
  EXPECT_EQ(d.TsMonitorInterval, 10s);
  EXPECT_EQ(d.TsMonitorWindow, 2s);
  EXPECT_EQ(d.AudioSilenceDbfs, -50.0);
  EXPECT_TRUE(d.OutputMonitorEnabled);
  EXPECT_EQ(d.OutputMonitorInterval, 10s);
  EXPECT_EQ(d.OutputMonitorWindow, 2s);
  EXPECT_EQ(d.OutputMonitorPortBase, 40000);
  EXPECT_EQ(d.OutputMonitorPortRange, 20000);
  EXPECT_EQ(d.OutputMonitorReceiveTimeout, 2s);
  EXPECT_TRUE(d.PreviewEnabled);
  EXPECT_EQ(d.PreviewTTLSeconds, 120);
  EXPECT_EQ(d.PreviewMaxConcurrent, 4);
  EXPECT_EQ(d.PreviewVideoSize, "640x360");
  EXPECT_EQ(d.PreviewVideoBitrate, "800k");
  EXPECT_EQ(d.PreviewSegmentSeconds, 2);
  for (const std::string* s :
       {&d.NodeID, &d.ControlPlaneURL, &d.AssetCacheDir, &d.NodeStatePath, &d.HealthDir,
        &d.NodeSecret, &d.IdentityPath, &d.CPCAFile, &d.AgentVersion, &d.TsduckBin, &d.FfmpegBin,
        &d.PreviewAddr, &d.PreviewDir, &d.PreviewLocalAddr}) {
    EXPECT_EQ(*s, "");
  }
}

TEST_F(ConfigTest, ControlPlaneURLIsRequired) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      env_.erase("QUORVEX_CONTROL_PLANE_URL");
    } else {
      env_["QUORVEX_CONTROL_PLANE_URL"] = value;
    }
    auto c = FromEnv(getenv());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "config: QUORVEX_CONTROL_PLANE_URL is required");
  }
}

// The variables that name a string setting: the setting, its value when the
// variable is unset or empty, and a value the tests set.
struct StringVar {
  const char* name;
  std::string Config::*field;
  const char* unset;
  const char* set;
};
const StringVar kStringVars[] = {
    {"QUORVEX_ASSET_CACHE_PATH", &Config::AssetCacheDir, "/var/cache/quorvex/assets", "/a"},
    {"QUORVEX_NODE_STATE_PATH", &Config::NodeStatePath, "/var/lib/quorvex/desired.json",
     "/s/desired.json"},
    {"QUORVEX_HEALTH_PATH", &Config::HealthDir, "/var/lib/quorvex/health", "/h"},
    {"QUORVEX_CP_CA_FILE", &Config::CPCAFile, "", "/ca.pem"},
    {"TSDUCK_BIN", &Config::TsduckBin, "tsp", "/bin/tsp2"},
    {"FFMPEG_BIN", &Config::FfmpegBin, "ffmpeg", "/bin/ff"},
    {"QUORVEX_PREVIEW_ADDR", &Config::PreviewAddr, ":9180", "127.0.0.1:1"},
    {"QUORVEX_PREVIEW_STORE_PATH", &Config::PreviewDir, "/var/cache/quorvex/preview", "/p"},
    {"QUORVEX_PREVIEW_LOCALADDR", &Config::PreviewLocalAddr, "", "10.0.0.2"},
    {"QUORVEX_NODE_ID", &Config::NodeID, "", "env-node"},
    {"QUORVEX_NODE_SECRET", &Config::NodeSecret, "", "env-secret"},
};

TEST_F(ConfigTest, EnvironmentDefaultsAndEmptyValues) {
  env_["QUORVEX_HEALTH_PATH"] = "";  // empty counts as unset
  auto c = FromEnv(getenv());
  ASSERT_TRUE(c) << c.error().message();
  // Unset and empty variables take their defaults; settings such as the
  // agent interval never come from the environment.
  Config want = Defaults();
  want.ControlPlaneURL = "https://cp.example/";  // kept as given
  want.IdentityPath = idPath();
  for (const auto& v : kStringVars) want.*v.field = v.unset;
  EXPECT_EQ(*c, want);

  // No identity file and no environment pair: builds, but has no identity.
  auto st = c->RequireIdentity();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "config: no node identity \xE2\x80\x94 run `quorvex-node enrol` (appliance) or set "
            "QUORVEX_NODE_ID/QUORVEX_NODE_SECRET (dev fallback)");
}

TEST_F(ConfigTest, EveryVariableIsRead) {
  env_ = {{"QUORVEX_CONTROL_PLANE_URL", "https://cp"},
          {"QUORVEX_IDENTITY_PATH", idPath()},
          {"QUORVEX_ENDPOINT_MAX_CONNECTIONS", "300"},
          {"QUORVEX_AUDIO_CHECK_CONCURRENCY", "7"},
          {"QUORVEX_AGENT_INTERVAL", "99"}};  // not a variable of ours
  Config want = Defaults();
  want.ControlPlaneURL = "https://cp";
  want.IdentityPath = idPath();
  want.EndpointMaxConnections = 300;  // and QUORVEX_AGENT_INTERVAL is ignored
  want.AudioCheckConcurrency = 7;
  for (const auto& v : kStringVars) {
    env_[v.name] = v.set;
    want.*v.field = v.set;
  }
  auto c = FromEnv(getenv());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, want);
  EXPECT_TRUE(c->RequireIdentity());

  env_.erase("QUORVEX_NODE_SECRET");  // half a pair is no identity
  auto half = FromEnv(getenv());
  ASSERT_TRUE(half);
  EXPECT_FALSE(half->RequireIdentity());
}

TEST_F(ConfigTest, CountsMustBePositive) {
  EXPECT_EQ(Defaults().EndpointMaxConnections, 1024);
  EXPECT_GE(Defaults().AudioCheckConcurrency, 2);
  for (std::string var : {"QUORVEX_ENDPOINT_MAX_CONNECTIONS", "QUORVEX_AUDIO_CHECK_CONCURRENCY"}) {
    for (std::string bad : {"0", "-3", "12x", "lots", "99999999999999999999"}) {
      SCOPED_TRACE(var + "=" + bad);
      env_[var] = bad;
      auto c = FromEnv(getenv());
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(),
                "config: " + var + " must be a positive integer, not \"" + bad + "\"");
      // Only the agent reads them: the other roles start with the defaults.
      for (Role role : {Role::Worker, Role::Enrol}) {
        auto other = FromEnv(getenv(), role);
        ASSERT_TRUE(other) << other.error().message();
        EXPECT_EQ(other->EndpointMaxConnections, Defaults().EndpointMaxConnections);
        EXPECT_EQ(other->AudioCheckConcurrency, Defaults().AudioCheckConcurrency);
      }
    }
    env_.erase(var);
  }
}

TEST_F(ConfigTest, IdentityFileWinsOverEnvironment) {
  writeIdentity(
      R"({"node_id":"file-node","secret":"file-secret","fingerprint":"f","enrolled_at":"t"})");
  env_["QUORVEX_NODE_ID"] = "env-node";
  env_["QUORVEX_NODE_SECRET"] = "env-secret";
  auto c = FromEnv(getenv());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->NodeID, "file-node");
  EXPECT_EQ(c->NodeSecret, "file-secret");
}

TEST_F(ConfigTest, BadIdentityFileFails) {
  struct Case {
    const char* content;
    std::string want;
  };
  const Case cases[] = {
      {R"({"node_id":"n","secret":""})",
       "config: enrol: identity " + idPath() + " is missing node_id/secret"},
      {"null", "config: enrol: identity " + idPath() + " is missing node_id/secret"},
      {"{not json", "config: enrol: parse identity " + idPath() + ": json: "},
  };
  env_["QUORVEX_NODE_ID"] = "env-node";
  env_["QUORVEX_NODE_SECRET"] = "env-secret";
  for (const auto& c : cases) {
    writeIdentity(c.content);
    auto r = FromEnv(getenv());
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().cause().message().find("enrol: "), std::string::npos);  // wrapped
  }
}

TEST(EnvOrTest, EmptyCountsAsUnset) {
  Getenv g = [](std::string_view n) { return n == "SET" ? std::string("v") : std::string(); };
  EXPECT_EQ(envOr(g, "SET", "fb"), "v");
  EXPECT_EQ(envOr(g, "UNSET", "fb"), "fb");
}

TEST(WithSettingsTest, NullReturnsReceiverUnchanged) {
  Config base = Defaults();
  base.NodeID = "n";
  EXPECT_EQ(base.WithSettings(nullptr), base);
}

TEST(WithSettingsTest, ZeroSettingsKeepConditionalFieldsAndResetAlwaysFields) {
  Config base = Defaults();
  base.PreviewVideoSize = "1280x720";
  base.NvencCudaPassthroughOK = true;
  contract::Settings zero;
  Config c = base.WithSettings(&zero);
  // "at least 1" and "non-empty" rows keep the current value; "always"
  // rows follow the document, so absent means off or zero.
  Config want = base;
  want.WorkerStartConcurrency = 0;
  want.SlateAfterJitter = 0ms;
  want.NvencCudaPassthroughOK = false;
  want.TsMonitorEnabled = false;
  want.AudioSilenceDbfs = 0.0;
  want.OutputMonitorEnabled = false;
  want.PreviewEnabled = false;
  EXPECT_EQ(c, want);
  // The receiver itself is untouched.
  EXPECT_TRUE(base.TsMonitorEnabled);
  EXPECT_EQ(base.WorkerStartConcurrency, 4);

  // Negative values behave as 0 for the conditional rows.
  contract::Settings neg;
  neg.agent_interval_seconds = -1;
  neg.output_monitor.port_base = -5;
  neg.worker_start_ramp_ms = -100;
  Config n = base.WithSettings(&neg);
  EXPECT_EQ(n.AgentInterval, 5s);
  EXPECT_EQ(n.OutputMonitorPortBase, 40000);
  EXPECT_EQ(n.WorkerStartRamp, 3s);
}

// Every channel with sound read as silent when a monitor that is on came
// without a threshold: absent inside it is the default, an explicit value is
// taken as it is, and an absent (or switched off) monitor keeps 0 dBFS.
TEST(WithSettingsTest, SilenceThresholdAbsentInsideAMonitorIsTheDefault) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<double> dbfs;
    double want;
  };
  const Case cases[] = {
      {"on_absent", true, std::nullopt, -50.0}, {"on_explicit", true, -60.5, -60.5},
      {"on_explicit_zero", true, 0.0, 0.0},     {"off_absent", false, std::nullopt, 0.0},
      {"off_explicit", false, -30.0, -30.0},
  };
  for (const auto& c : cases) {
    contract::Settings s;
    s.ts_monitor.enabled = c.enabled;
    s.ts_monitor.audio_silence_dbfs = c.dbfs;
    Config base = Defaults();
    base.AudioSilenceDbfs = -70.0;  // an earlier push's value does not stand in
    EXPECT_EQ(base.WithSettings(&s).AudioSilenceDbfs, c.want) << c.name;
  }
}

TEST(WithSettingsTest, EveryRowApplies) {
  contract::Settings s;
  s.agent_interval_seconds = 10;
  s.health_interval_seconds = 7;
  s.desired_repull_interval_seconds = 30;
  s.worker_start_concurrency = 2;
  s.worker_start_ramp_ms = 1500;
  s.slate_after_jitter_ms = 250;
  s.output_start_grace_seconds = 20;
  s.nvenc_cuda_passthrough_ok = true;
  s.ts_monitor = {true, 4, 3, -60.5};
  s.output_monitor = {true, 8, 5, 41000, 100, 2500};
  s.preview = {true, 90, 2, "1280x720", "1M", 6};

  Config base = Defaults();
  base.NodeID = "n";
  base.AgentVersion = "v";
  // Every row lands in its field, and nothing outside the table moves.
  Config want = base;
  want.AgentInterval = 10s;
  want.HealthInterval = 7s;
  want.RepullInterval = 30s;
  want.WorkerStartConcurrency = 2;
  want.WorkerStartRamp = 1500ms;
  want.SlateAfterJitter = 250ms;
  want.OutputStartGrace = 20s;
  want.NvencCudaPassthroughOK = true;
  want.TsMonitorEnabled = true;
  want.TsMonitorInterval = 4s;
  want.TsMonitorWindow = 3s;
  want.AudioSilenceDbfs = -60.5;
  want.OutputMonitorEnabled = true;
  want.OutputMonitorInterval = 8s;
  want.OutputMonitorWindow = 5s;
  want.OutputMonitorPortBase = 41000;
  want.OutputMonitorPortRange = 100;
  want.OutputMonitorReceiveTimeout = 2500ms;
  want.PreviewEnabled = true;
  want.PreviewTTLSeconds = 90;
  want.PreviewMaxConcurrent = 2;
  want.PreviewVideoSize = "1280x720";
  want.PreviewVideoBitrate = "1M";
  want.PreviewSegmentSeconds = 6;
  EXPECT_EQ(base.WithSettings(&s), want);
}

TEST(WithSettingsTest, OverlayIsCumulative) {
  contract::Settings first;
  first.agent_interval_seconds = 10;
  first.worker_start_concurrency = 8;
  contract::Settings later;  // sends 0 for both
  Config c = Defaults().WithSettings(&first).WithSettings(&later);
  EXPECT_EQ(c.AgentInterval, 10s);         // conditional: the earlier push sticks
  EXPECT_EQ(c.WorkerStartConcurrency, 0);  // always: follows the latest document
}

TEST(WithSettingsTest, HugeValuesDoNotOverflow) {
  contract::Settings s;
  s.agent_interval_seconds = std::numeric_limits<std::int64_t>::max();
  s.worker_start_ramp_ms = std::numeric_limits<std::int64_t>::max();
  s.slate_after_jitter_ms = std::numeric_limits<std::int64_t>::min();
  Config c = Defaults().WithSettings(&s);
  // Still usable in nanosecond clock arithmetic.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c.AgentInterval);
  EXPECT_GT(ns, std::chrono::hours(24 * 365 * 50));
  EXPECT_LT(ns.count(), std::numeric_limits<std::int64_t>::max() / 2);
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(c.WorkerStartRamp), 0ns);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::nanoseconds>(c.SlateAfterJitter), 0ns);
}

}  // namespace
}  // namespace quorvex::config
