#include "config/config.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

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

TEST_F(ConfigTest, EnvironmentDefaultsAndEmptyValues) {
  env_["QUORVEX_HEALTH_PATH"] = "";  // empty counts as unset
  auto c = FromEnv(getenv());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ControlPlaneURL, "https://cp.example/");  // kept as given
  EXPECT_EQ(c->AssetCacheDir, "/var/cache/quorvex/assets");
  EXPECT_EQ(c->NodeStatePath, "/var/lib/quorvex/desired.json");
  EXPECT_EQ(c->HealthDir, "/var/lib/quorvex/health");
  EXPECT_EQ(c->IdentityPath, idPath());
  EXPECT_EQ(c->CPCAFile, "");
  EXPECT_EQ(c->TsduckBin, "tsp");
  EXPECT_EQ(c->FfmpegBin, "ffmpeg");
  EXPECT_EQ(c->PreviewAddr, ":9180");
  EXPECT_EQ(c->PreviewDir, "/var/cache/quorvex/preview");
  EXPECT_EQ(c->PreviewLocalAddr, "");
  EXPECT_EQ(c->AgentVersion, "");
  EXPECT_EQ(c->AgentInterval, 5s);  // not from the environment

  // No identity file and no environment pair: builds, but has no identity.
  EXPECT_EQ(c->NodeID, "");
  auto st = c->RequireIdentity();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "config: no node identity \xE2\x80\x94 run `quorvex-node enrol` (appliance) or set "
            "QUORVEX_NODE_ID/QUORVEX_NODE_SECRET (dev fallback)");
}

TEST_F(ConfigTest, EveryVariableIsRead) {
  env_ = {{"QUORVEX_CONTROL_PLANE_URL", "https://cp"},
          {"QUORVEX_ASSET_CACHE_PATH", "/a"},
          {"QUORVEX_NODE_STATE_PATH", "/s/desired.json"},
          {"QUORVEX_HEALTH_PATH", "/h"},
          {"QUORVEX_IDENTITY_PATH", idPath()},
          {"QUORVEX_CP_CA_FILE", "/ca.pem"},
          {"TSDUCK_BIN", "/bin/tsp2"},
          {"FFMPEG_BIN", "/bin/ff"},
          {"QUORVEX_PREVIEW_ADDR", "127.0.0.1:1"},
          {"QUORVEX_PREVIEW_STORE_PATH", "/p"},
          {"QUORVEX_PREVIEW_LOCALADDR", "10.0.0.2"},
          {"QUORVEX_NODE_ID", "env-node"},
          {"QUORVEX_NODE_SECRET", "env-secret"},
          {"QUORVEX_ENDPOINT_MAX_CONNECTIONS", "300"},
          {"QUORVEX_AGENT_INTERVAL", "99"}};  // not a variable of ours
  auto c = FromEnv(getenv());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AssetCacheDir, "/a");
  EXPECT_EQ(c->NodeStatePath, "/s/desired.json");
  EXPECT_EQ(c->HealthDir, "/h");
  EXPECT_EQ(c->CPCAFile, "/ca.pem");
  EXPECT_EQ(c->TsduckBin, "/bin/tsp2");
  EXPECT_EQ(c->FfmpegBin, "/bin/ff");
  EXPECT_EQ(c->PreviewAddr, "127.0.0.1:1");
  EXPECT_EQ(c->PreviewDir, "/p");
  EXPECT_EQ(c->PreviewLocalAddr, "10.0.0.2");
  EXPECT_EQ(c->NodeID, "env-node");
  EXPECT_EQ(c->NodeSecret, "env-secret");
  EXPECT_EQ(c->AgentInterval, 5s);
  EXPECT_EQ(c->EndpointMaxConnections, 300);
  EXPECT_TRUE(c->RequireIdentity());

  env_.erase("QUORVEX_NODE_SECRET");  // half a pair is no identity
  auto half = FromEnv(getenv());
  ASSERT_TRUE(half);
  EXPECT_FALSE(half->RequireIdentity());
}

TEST_F(ConfigTest, ConnectionLimitMustBePositive) {
  EXPECT_EQ(Defaults().EndpointMaxConnections, 1024);
  for (std::string bad : {"0", "-3", "12x", "lots", "99999999999999999999"}) {
    env_["QUORVEX_ENDPOINT_MAX_CONNECTIONS"] = bad;
    auto c = FromEnv(getenv());
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(
        c.error().message(),
        "config: QUORVEX_ENDPOINT_MAX_CONNECTIONS must be a positive integer, not \"" + bad + "\"");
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
  // "at least 1" and "non-empty" rows keep the current value.
  EXPECT_EQ(c.AgentInterval, 5s);
  EXPECT_EQ(c.HealthInterval, 5s);
  EXPECT_EQ(c.RepullInterval, 60s);
  EXPECT_EQ(c.OutputStartGrace, 15s);
  EXPECT_EQ(c.WorkerStartRamp, 3s);
  EXPECT_EQ(c.TsMonitorInterval, 10s);
  EXPECT_EQ(c.TsMonitorWindow, 2s);
  EXPECT_EQ(c.OutputMonitorInterval, 10s);
  EXPECT_EQ(c.OutputMonitorWindow, 2s);
  EXPECT_EQ(c.OutputMonitorPortBase, 40000);
  EXPECT_EQ(c.OutputMonitorPortRange, 20000);
  EXPECT_EQ(c.OutputMonitorReceiveTimeout, 2s);
  EXPECT_EQ(c.PreviewTTLSeconds, 120);
  EXPECT_EQ(c.PreviewMaxConcurrent, 4);
  EXPECT_EQ(c.PreviewVideoSize, "1280x720");
  EXPECT_EQ(c.PreviewVideoBitrate, "800k");
  EXPECT_EQ(c.PreviewSegmentSeconds, 2);
  // "always" rows follow the document, so absent means off or zero.
  EXPECT_EQ(c.WorkerStartConcurrency, 0);
  EXPECT_EQ(c.SlateAfterJitter, 0ms);
  EXPECT_FALSE(c.NvencCudaPassthroughOK);
  EXPECT_FALSE(c.TsMonitorEnabled);
  EXPECT_EQ(c.AudioSilenceDbfs, 0.0);
  EXPECT_FALSE(c.OutputMonitorEnabled);
  EXPECT_FALSE(c.PreviewEnabled);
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
  Config c = base.WithSettings(&s);
  EXPECT_EQ(c.AgentInterval, 10s);
  EXPECT_EQ(c.HealthInterval, 7s);
  EXPECT_EQ(c.RepullInterval, 30s);
  EXPECT_EQ(c.WorkerStartConcurrency, 2);
  EXPECT_EQ(c.WorkerStartRamp, 1500ms);
  EXPECT_EQ(c.SlateAfterJitter, 250ms);
  EXPECT_EQ(c.OutputStartGrace, 20s);
  EXPECT_TRUE(c.NvencCudaPassthroughOK);
  EXPECT_TRUE(c.TsMonitorEnabled);
  EXPECT_EQ(c.TsMonitorInterval, 4s);
  EXPECT_EQ(c.TsMonitorWindow, 3s);
  EXPECT_EQ(c.AudioSilenceDbfs, -60.5);
  EXPECT_TRUE(c.OutputMonitorEnabled);
  EXPECT_EQ(c.OutputMonitorInterval, 8s);
  EXPECT_EQ(c.OutputMonitorWindow, 5s);
  EXPECT_EQ(c.OutputMonitorPortBase, 41000);
  EXPECT_EQ(c.OutputMonitorPortRange, 100);
  EXPECT_EQ(c.OutputMonitorReceiveTimeout, 2500ms);
  EXPECT_TRUE(c.PreviewEnabled);
  EXPECT_EQ(c.PreviewTTLSeconds, 90);
  EXPECT_EQ(c.PreviewMaxConcurrent, 2);
  EXPECT_EQ(c.PreviewVideoSize, "1280x720");
  EXPECT_EQ(c.PreviewVideoBitrate, "1M");
  EXPECT_EQ(c.PreviewSegmentSeconds, 6);

  // Nothing outside the table moves.
  Config untouched = c;
  untouched.AgentInterval = base.AgentInterval;
  untouched.HealthInterval = base.HealthInterval;
  untouched.RepullInterval = base.RepullInterval;
  untouched.WorkerStartConcurrency = base.WorkerStartConcurrency;
  untouched.WorkerStartRamp = base.WorkerStartRamp;
  untouched.SlateAfterJitter = base.SlateAfterJitter;
  untouched.OutputStartGrace = base.OutputStartGrace;
  untouched.NvencCudaPassthroughOK = base.NvencCudaPassthroughOK;
  untouched.TsMonitorEnabled = base.TsMonitorEnabled;
  untouched.TsMonitorInterval = base.TsMonitorInterval;
  untouched.TsMonitorWindow = base.TsMonitorWindow;
  untouched.AudioSilenceDbfs = base.AudioSilenceDbfs;
  untouched.OutputMonitorEnabled = base.OutputMonitorEnabled;
  untouched.OutputMonitorInterval = base.OutputMonitorInterval;
  untouched.OutputMonitorWindow = base.OutputMonitorWindow;
  untouched.OutputMonitorPortBase = base.OutputMonitorPortBase;
  untouched.OutputMonitorPortRange = base.OutputMonitorPortRange;
  untouched.OutputMonitorReceiveTimeout = base.OutputMonitorReceiveTimeout;
  untouched.PreviewEnabled = base.PreviewEnabled;
  untouched.PreviewTTLSeconds = base.PreviewTTLSeconds;
  untouched.PreviewMaxConcurrent = base.PreviewMaxConcurrent;
  untouched.PreviewVideoSize = base.PreviewVideoSize;
  untouched.PreviewVideoBitrate = base.PreviewVideoBitrate;
  untouched.PreviewSegmentSeconds = base.PreviewSegmentSeconds;
  EXPECT_EQ(untouched, base);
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
