// `quorvex-node agent` against the development control plane and the
// systemctl/sudo stand-ins, which run real `quorvex-node ffmpeg <slug>`
// workers: boot from the control plane or from the cache, a generation
// change, an agent restart, the end by SIGTERM, and the reports the control
// plane receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../monitors/streams.h"
#include "../sdnotify/manager_socket.h"
#include "base/context.h"
#include "base/json.h"
#include "netif/netif.h"
#include "process/subprocess.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/node_harness.h"
#include "support/processes.h"
#include "support/tempdir.h"
#include "tsp/analyzer.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::WriteAtomically;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Eventually;

std::string pipelineJSON(const std::string& slug, int generation) {
  return fmt::format(
      R"({{"id":"pl-{0}","slug":"{0}","channel_id":"ch-{0}","generation":{1},)"
      R"("resolved_backend":"software","input":{{"kind":"lavfi"}},)"
      R"("argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
      R"("-f","lavfi","-i","testsrc=size=160x120:rate=10","-c:v","mpeg2video","-b:v","200k",)"
      R"("-progress","pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"]}})",
      slug, generation);
}

std::string documentJSON(const std::map<std::string, int>& channels) {
  std::string ps;
  for (const auto& [slug, gen] : channels) {
    if (!ps.empty()) ps += ",";
    ps += pipelineJSON(slug, gen);
  }
  return R"({"node_id":"n1","settings":{"agent_interval_seconds":1,"health_interval_seconds":1,)"
         R"("desired_repull_interval_seconds":1},"pipelines":[)" +
         ps + "]}";
}

// The shared whole node; its destructor also fails a test that leaves a
// process of the node behind.
class AgentE2E : public ::testing::Test {
 protected:
  // The streams of the last health report, pipeline id -> state.
  std::map<std::string, std::string> streamStates() {
    std::map<std::string, std::string> states;
    auto doc = base::json::Parse(node_.Received("health"));
    if (!doc || !doc->is_object() || !(*doc)["streams"].is_array()) return states;
    for (const auto& s : (*doc)["streams"]) {
      states[s["pipeline_id"].get<std::string>()] = s["state"].get<std::string>();
    }
    return states;
  }

  static process::ExitStatus terminate(ChildProcess& p, std::chrono::steady_clock::duration* took) {
    auto t0 = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    auto st = p.Wait();
    *took = std::chrono::steady_clock::now() - t0;
    return st;
  }

  // A request to the agent's own endpoint by curl: status and body. The
  // certificate is the node's self-signed one, so it is not verified here.
  std::pair<int, std::string> callNode(int port, const std::string& method, const std::string& path,
                                       const std::string& body,
                                       const std::vector<std::string>& headers) {
    process::SpawnOptions so;
    so.argv = {"curl", "-sS", "-k", "-o", "-", "-w", "\n%{http_code}", "-X", method};
    for (const auto& h : headers) so.argv.insert(so.argv.end(), {"-H", h});
    if (!body.empty()) {
      WriteAtomically(node_.dir / "body.json", body);
      so.argv.insert(so.argv.end(), {"--data-binary", "@" + (node_.dir / "body.json").string()});
    }
    so.argv.push_back(fmt::format("https://127.0.0.1:{}{}", port, path));
    so.pipeStdout = true;
    so.discardStderr = true;
    auto c = process::Capture(base::Context::Background(), so);
    if (!c || !c->status.ok()) return {0, ""};
    auto nl = c->out.rfind('\n');
    return {std::atoi(c->out.c_str() + nl + 1), c->out.substr(0, nl)};
  }

  testsupport::Node node_{"agent-e2e"};
};

TEST_F(AgentE2E, RunsChannelsRestartsOnGenerationAndSurvivesItsOwnRestart) {
  ASSERT_NE(node_.StartCP(documentJSON({{"a", 1}, {"b", 1}})), 0);
  ChildProcess& first = node_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node_.UnitPid("a") && node_.UnitPid("b"); }))
      << first.Stderr();
  ASSERT_TRUE(Eventually([&] {
    auto s = streamStates();
    return s["pl-a"] == "running" && s["pl-b"] == "running";
  })) << node_.Received("health");

  auto health = base::json::Parse(node_.Received("health"));
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["node_id"], "n1");
  EXPECT_TRUE((*health)["node"].is_object());
  EXPECT_FALSE((*health)["image_version"].get<std::string>().empty());
  for (const auto& s : (*health)["streams"]) {
    EXPECT_EQ(s["active_input"], "primary");
    EXPECT_FALSE(s.contains("log_tail"));
  }
  // No accelerator here (the GPU stand-ins default to none); the interfaces
  // are this host's as the node lists them.
  auto caps = base::json::Parse(node_.Received("caps"));
  ASSERT_TRUE(caps) << node_.Received("caps");
  EXPECT_EQ((*caps)["node_id"], "n1");
  EXPECT_EQ((*caps)["caps"], base::json::Value::array());
  auto ifaces = netif::List();
  ASSERT_TRUE(ifaces);
  ASSERT_EQ((*caps)["interfaces"].size(), ifaces->size()) << node_.Received("caps");
  for (std::size_t i = 0; i < ifaces->size(); ++i) {
    EXPECT_EQ((*caps)["interfaces"][i]["name"], (*ifaces)[i].name);
    EXPECT_EQ((*caps)["interfaces"][i]["ipv4"], (*ifaces)[i].ipv4);
  }
  EXPECT_TRUE(fs::exists(node_.dir / "state/desired.json")) << "the pulled document is cached";

  // A new generation for a reaches the agent by re-pull: a restarts, b runs on.
  pid_t a1 = node_.UnitPid("a"), b1 = node_.UnitPid("b");
  node_.Publish(documentJSON({{"a", 2}, {"b", 1}}));
  ASSERT_TRUE(Eventually([&] { return node_.UnitPid("a") != 0 && node_.UnitPid("a") != a1; }));
  pid_t a2 = node_.UnitPid("a");
  EXPECT_EQ(node_.UnitPid("b"), b1);

  std::chrono::steady_clock::duration took{};
  auto st = terminate(first, &took);
  EXPECT_TRUE(st.ok()) << st.String() << "\n" << first.Stderr();
  EXPECT_LT(took, 5s);

  // A new agent adopts both; a third channel shows that it reconciled.
  node_.Publish(documentJSON({{"a", 2}, {"b", 1}, {"c", 1}}));
  ChildProcess& second = node_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node_.UnitPid("c") != 0; })) << second.Stderr();
  // A restart of a or b would run in the same pass as c's start, and may
  // take longer: let that pass and two more end before looking.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(node_.UnitPid("a"), a2) << "restarting the agent restarted a";
  EXPECT_EQ(node_.UnitPid("b"), b1) << "restarting the agent restarted b";
  st = terminate(second, &took);
  EXPECT_TRUE(st.ok()) << st.String();
}

TEST_F(AgentE2E, BootsFromTheCacheWhenTheControlPlaneIsDown) {
  WriteAtomically(node_.dir / "state/desired.json", documentJSON({{"cached", 1}}));
  // A save the last agent did not finish: the cache stays, the half goes.
  testsupport::WriteText(node_.dir / "state/desired.json.tmp", R"({"node_id":"n1","pipel)");
  ChildProcess& agent = node_.StartAgent();  // no control plane at all
  ASSERT_TRUE(Eventually([&] { return node_.UnitPid("cached") != 0; })) << agent.Stderr();
  EXPECT_FALSE(fs::exists(node_.dir / "state/desired.json.tmp"));
  EXPECT_NE(agent.Stderr().find("boot pull desired failed ("), std::string::npos);
  EXPECT_NE(agent.Stderr().find(") — holding from local cache"), std::string::npos);
  EXPECT_NE(agent.Stderr().find("settings applied: agent=1s health=1s repull=1s"),
            std::string::npos);
  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String();
  EXPECT_NE(node_.UnitPid("cached"), 0) << "the agent's end leaves channels running";
}

TEST_F(AgentE2E, SigtermEndsPromptlyWithAHungSystemctl) {
  // A systemctl that never answers, first on PATH.
  testsupport::WriteText(node_.dir / "bin/systemctl", "#!/bin/sh\nexec sleep 1000\n");
  fs::permissions(node_.dir / "bin" / "systemctl", fs::perms::owner_all);
  WriteAtomically(node_.dir / "state/desired.json", documentJSON({{"a", 1}}));
  ChildProcess& agent = node_.StartAgent();
  ASSERT_TRUE(Eventually(
      [&] { return agent.Stderr().find("holding from local cache") != std::string::npos; }));
  // The listing call hangs: the agent has a child that never ends.
  ASSERT_TRUE(Eventually([&] {
    process::SpawnOptions so;
    so.argv = {"pgrep", "-P", std::to_string(agent.Pid()), "sleep"};
    so.pipeStdout = true;
    auto c = process::Capture(base::Context::Background(), so);
    return c && c->status.ok();
  }));
  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String() << "\n" << agent.Stderr();
  EXPECT_LT(took, 5s);
}

TEST_F(AgentE2E, StartUpFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int code;
    const char* text;
  } cases[] = {
      {"no identity",
       {"QUORVEX_NODE_ID=", "QUORVEX_NODE_SECRET="},
       2,
       "quorvex-node: config: no node identity"},
      {"CA pin missing",
       {"QUORVEX_CP_CA_FILE=/nonexistent/ca.pem"},
       1,
       " control-plane client: cpclient: read CA pin /nonexistent/ca.pem: open "},
      {"torn TLS identity", {}, 1, " tls identity: enrol: torn TLS identity in "},
  };
  // Only the last case gets as far as the TLS identity; the others end first.
  testsupport::WriteText(node_.dir / "identity/tls/cert.pem", "a certificate without its key\n");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess& agent = node_.StartAgent(c.env);
    auto st = agent.Wait();
    EXPECT_EQ(st.code, c.code);
    EXPECT_NE(agent.Stderr().find(c.text), std::string::npos) << agent.Stderr();
    EXPECT_FALSE(fs::exists(node_.dir / "state/desired.json")) << "nothing happens before the exit";
  }
}

// The control plane pushes a document to the agent's HTTPS endpoint: with
// pulls and passes an hour apart, only the push's kick can start the
// channel within the deadline. Without the node's secret nothing is taken.
TEST_F(AgentE2E, PushedDocumentIsReconciledAtOnceAndNeedsTheSecret) {
  const std::string hourly =
      R"("settings":{"agent_interval_seconds":3600,"health_interval_seconds":3600,)"
      R"("desired_repull_interval_seconds":3600})";
  ASSERT_NE(node_.StartCP(R"({"node_id":"n1",)" + hourly + R"(,"pipelines":[]})"), 0);
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ChildProcess& agent = node_.StartAgent({fmt::format("QUORVEX_PREVIEW_ADDR=127.0.0.1:{}", port)});
  const std::string auth = "Authorization: Bearer " + node_.secret;
  // Pushed only after the boot pull, which would otherwise replace it.
  ASSERT_TRUE(Eventually([&] {
    return agent.Stderr().find("settings applied: ") != std::string::npos &&
           callNode(port, "GET", "/control/health", "", {auth}).first == 200;
  })) << agent.Stderr();
  EXPECT_EQ(callNode(port, "POST", "/control/health", "", {auth}),
            std::make_pair(200, std::string(R"({"node_id":"n1","status":"ok"})"
                                            "\n")));

  auto doc = [&](const std::string& slug) {
    return R"({"node_id":"n1",)" + hourly + ",\"pipelines\":[" + pipelineJSON(slug, 1) + "]}";
  };
  struct Refused {
    const char* name;
    std::vector<std::string> headers;
  } refused[] = {
      {"no credential", {}},
      {"wrong secret", {"Authorization: Bearer not-the-secret"}},
      {"secret without the scheme", {"Authorization: " + node_.secret}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(callNode(port, "POST", "/control/desired", doc("refused"), r.headers).first, 401);
    EXPECT_EQ(callNode(port, "GET", "/control/health", "", r.headers).first, 401);
  }
  // An accepted push is saved before its answer, so a refused one would show.
  EXPECT_EQ(ReadText(node_.dir / "state/desired.json").find("pl-refused"), std::string::npos);

  EXPECT_EQ(callNode(port, "POST", "/control/desired", doc("pushed"), {auth}),
            std::make_pair(204, std::string()));
  EXPECT_NE(ReadText(node_.dir / "state/desired.json").find("pl-pushed"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return node_.UnitPid("pushed") != 0; })) << agent.Stderr();
  EXPECT_EQ(node_.UnitPid("refused"), 0);

  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String() << "\n" << agent.Stderr();
  EXPECT_NE(callNode(port, "GET", "/control/health", "", {auth}).first, 200)
      << "the endpoint ends with the agent";
}

// Whether a process runs whose command line has word as one argument.
bool runningWith(const std::string& word) {
  for (const auto& p : testsupport::LiveProcesses()) {
    if (std::find(p.args.begin(), p.args.end(), word) != p.args.end()) return true;
  }
  return false;
}

// A channel whose input samples say the input is lost goes to its slate
// program and comes back live when the samples recover, each within one
// input-watch tick (1 s) of its threshold.
TEST_F(AgentE2E, LostInputSwitchesToSlateAndBack) {
  const auto slateOut = (node_.dir / "slate.ts").string();
  const std::string doc = fmt::format(
      R"({{"node_id":"n1","settings":{{"agent_interval_seconds":1,"health_interval_seconds":1,)"
      R"("desired_repull_interval_seconds":60,"slate_after_jitter_ms":1}},"pipelines":[)"
      R"({{"id":"pl-a","slug":"a","channel_id":"ch-a","generation":1,)"
      R"("resolved_backend":"software","input":{{"kind":"udp_ts","url":"udp://127.0.0.1:9"}},)"
      R"("thresholds":{{"slate_after_seconds":2}},)"
      R"("argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
      R"("-f","lavfi","-i","testsrc=size=160x120:rate=10","-c:v","mpeg2video","-b:v","200k",)"
      R"("-progress","pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"],)"
      R"("slate":{{"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
      R"("-f","lavfi","-i","color=c=blue:size=160x120:rate=10","-c:v","mpeg2video","-b:v","100k",)"
      R"("-progress","pipe:1","-stats_period","1","-f","mpegts","-y","{}"]}}}}]}})",
      slateOut);
  ASSERT_NE(node_.StartCP(doc), 0);
  ChildProcess& agent = node_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node_.UnitPid("a") != 0; })) << agent.Stderr();
  ASSERT_TRUE(Eventually([&] { return streamStates()["pl-a"] == "running"; }))
      << node_.Received("health");
  const pid_t live = node_.UnitPid("a");
  const fs::path eff = node_.dir / "state" / "effective" / "a.eff.json";
  auto sample = [&](const char* members) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    WriteAtomically(node_.dir / "health" / "pl-a.ts.json",
                    fmt::format(R"({{{}"pid":1,"ts":{}}})", members, now));
    return std::chrono::steady_clock::now();
  };
  auto waitFor = [&](auto cond) {
    while (!cond()) std::this_thread::sleep_for(5ms);
    return std::chrono::steady_clock::now();
  };

  const auto lost = sample(R"("bitrate_kbps":0,)");
  ASSERT_TRUE(Eventually([&] { return fs::exists(eff); })) << agent.Stderr();
  const auto slated = waitFor([&] { return fs::exists(eff); });
  // Not before the threshold. How soon after it (the first tick) is the
  // tracker's own test, on a clock it drives: here the machine's load decides.
  EXPECT_GE(slated - lost, 2s);
  ASSERT_TRUE(Eventually([&] { return node_.UnitPid("a") != 0 && node_.UnitPid("a") != live; }));
  EXPECT_NE(ReadText(eff).find("color=c=blue"), std::string::npos) << ReadText(eff);
  EXPECT_TRUE(Eventually([&] { return runningWith(slateOut); }))
      << "the restarted worker runs the slate program";
  EXPECT_TRUE(Eventually([&] { return streamStates()["pl-a"] == "degraded"; }))
      << node_.Received("health");
  EXPECT_NE(agent.Stderr().find("channel a → slate (input lost)"), std::string::npos);

  const pid_t slate = node_.UnitPid("a");
  sample(R"("pat_present":true,"pmt_present":true,"bitrate_kbps":3000,)");
  ASSERT_TRUE(Eventually([&] { return !fs::exists(eff); })) << agent.Stderr();
  EXPECT_TRUE(Eventually([&] { return node_.UnitPid("a") != 0 && node_.UnitPid("a") != slate; }));
  EXPECT_TRUE(Eventually([&] { return streamStates()["pl-a"] == "running"; }))
      << node_.Received("health");
  EXPECT_TRUE(Eventually([&] { return !runningWith(slateOut); })) << "the slate program ended";
  EXPECT_NE(agent.Stderr().find("channel a → live (input recovered)"), std::string::npos);

  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String();
}

// The command lines of the agent's descendants, as argument lists.
std::vector<std::vector<std::string>> descendantArgs(pid_t root) {
  const auto all = testsupport::LiveProcesses();
  std::map<pid_t, pid_t> parent;
  for (const auto& p : all) parent[p.pid] = p.ppid;
  std::vector<std::vector<std::string>> out;
  for (const auto& p : all) {
    bool below = false;
    for (pid_t up = p.ppid; up > 1 && !below; up = parent.contains(up) ? parent[up] : 0)
      below = up == root;
    if (below && !p.args.empty()) out.push_back(p.args);
  }
  return out;
}

std::string programOf(const std::vector<std::string>& args) {
  return fs::path(args.at(0)).filename().string();
}

// Channels judged by what the agent itself hears: a real UDP input sent by
// ffmpeg, watched by the input monitor through the tsp stand-in and ffmpeg,
// and the worker's real output copy on the monitor port.
class MonitoredAgentE2E : public AgentE2E {
 protected:
  struct Doc {
    int inPort = 0;
    int generation = 1;
    int tsWindow = 1;
    bool withPipeline = true;
    std::string iface{};            // the input's multicast interface
    bool workerReadsInput = false;  // the worker's ffmpeg reads inPort itself, as on a host
  };
  static constexpr int kSlateAfter = 2;

  // One channel "a" on input port inPort; its worker encodes a test source
  // (a unicast loopback input cannot be shared with the monitor) and sends
  // its output copy to the monitor port (range 1: the port base itself).
  std::string document(const Doc& d) const {
    const std::string enc =
        R"("-f","lavfi","-i","sine=frequency=440:sample_rate=48000","-c:v","mpeg2video","-b:v","300k",)"
        R"("-c:a","mp2","-b:a","64k","-progress","pipe:1","-stats_period","1","-f","mpegts",)";
    std::string pipeline = fmt::format(
        R"({{"id":"pl-a","slug":"a","channel_id":"ch-a","generation":{0},)"
        R"("resolved_backend":"software","input":{{"kind":"udp_ts","url":"udp://@127.0.0.1:{1}","multicast_iface":"{5}"}},)"
        R"("thresholds":{{"slate_after_seconds":{2}}},)"
        R"("argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
        R"({6},{3}"udp://127.0.0.1:{4}?pkt_size=1316"],)"
        R"("slate":{{"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
        R"("-f","lavfi","-i","color=c=blue:size=160x120:rate=25",{3}"udp://127.0.0.1:{4}?pkt_size=1316"]}}}})",
        d.generation, d.inPort, kSlateAfter, enc, outPort_, d.iface,
        d.workerReadsInput ? fmt::format(R"("-i","udp://@127.0.0.1:{}?timeout=3000000")", d.inPort)
                           : std::string(R"("-f","lavfi","-i","testsrc=size=160x120:rate=25")"));
    return fmt::format(
        R"({{"node_id":"n1","settings":{{"agent_interval_seconds":1,"health_interval_seconds":1,)"
        R"("desired_repull_interval_seconds":1,"slate_after_jitter_ms":1,)"
        R"("ts_monitor":{{"enabled":true,"interval_seconds":1,"window_seconds":{0},"audio_silence_dbfs":-50}},)"
        R"("output_monitor":{{"enabled":true,"interval_seconds":1,"window_seconds":1,)"
        R"("port_base":{1},"port_range":1,"receive_timeout_ms":1000}}}},"pipelines":[{2}]}})",
        d.tsWindow, outPort_, d.withPipeline ? pipeline : "");
  }

  void publish(const Doc& d) { node_.Publish(document(d)); }

  static std::vector<std::string> senderArgs() {
    return {"-f",   "lavfi",      "-i",   "testsrc=size=160x120:rate=25",
            "-f",   "lavfi",      "-i",   "sine=frequency=440:sample_rate=48000",
            "-c:v", "mpeg2video", "-b:v", "300k",
            "-c:a", "mp2",        "-b:a", "64k"};
  }

  // The first stream of the last health post, or null.
  base::json::Value healthStream() {
    auto doc = base::json::Parse(node_.Received("health"));
    if (!doc || !(*doc)["streams"].is_array() || (*doc)["streams"].empty()) return nullptr;
    return (*doc)["streams"][0];
  }

  // The input monitor's tsp runs among the agent's children right now.
  std::vector<std::vector<std::string>> inputTspRuns(pid_t agent) {
    auto all = descendantArgs(agent);
    std::erase_if(all, [this](const auto& a) {
      return programOf(a) != "tsp" || a.size() < 4 || a[3] == std::to_string(outPort_);
    });
    return all;
  }

  int outPort_ = testing::freeUdpPort();
};

// Samples of the real input and output reach the store and the health post;
// losing the input puts the slate on air in time, and its return the live
// program.
TEST_F(MonitoredAgentE2E, RealInputFailsOverToSlateAndBack) {
  const int inPort = testing::freeUdpPort();
  std::optional<testing::LiveSender> input;
  input.emplace(inPort, senderArgs());
  ASSERT_NE(node_.StartCP(document({.inPort = inPort})), 0);
  ChildProcess& agent = node_.StartAgent();

  ASSERT_TRUE(Eventually([&] {
    auto s = healthStream();
    return s.is_object() && s["input"]["bitrate_kbps"].is_number() &&
           s["input"]["bitrate_kbps"] > 0 && s["output_bitrate_kbps"].is_number() &&
           s["output_bitrate_kbps"] > 0 && s.contains("av_drift_ms");
  })) << node_.Received("health")
      << agent.Stderr();
  auto s = healthStream();
  EXPECT_EQ(s["input"]["pat_present"], true);
  EXPECT_EQ(s["input"]["pmt_present"], true);
  EXPECT_EQ(s["input"]["audio_silence"], false) << "a 440 Hz tone";
  // Muxed output of ~370 kbit/s payload: a wide band, but not a constant.
  EXPECT_GT(s["output_bitrate_kbps"].get<int>(), 200) << s.dump();
  EXPECT_LT(s["output_bitrate_kbps"].get<int>(), 1000) << s.dump();
  EXPECT_LT(std::abs(s["av_drift_ms"].get<int>()), 1000) << s.dump();
  EXPECT_EQ(s["state"], "running");
  // The store holds both samples under the pipeline id.
  EXPECT_TRUE(fs::exists(node_.dir / "health/pl-a.ts.json"));
  EXPECT_TRUE(fs::exists(node_.dir / "health/pl-a.out.json"));

  // Input lost: the analyser's receive time-out ends its run after the
  // window with a report of nothing, the no-signal sample.
  const fs::path eff = node_.dir / "state/effective/a.eff.json";
  const auto stopped = std::chrono::steady_clock::now();
  input.reset();
  auto noSignal = [&] {
    auto t = base::json::Parse(ReadText(node_.dir / "health/pl-a.ts.json"));
    return t && t->is_object() && (*t)["bitrate_kbps"] == 0;
  };
  ASSERT_TRUE(Eventually(noSignal, 40s));
  ASSERT_TRUE(Eventually([&] { return fs::exists(eff); }, 20s)) << agent.Stderr();
  const auto slated = std::chrono::steady_clock::now();
  // Not before slate_after; how soon after is the tracker's and the
  // monitor's own tests, on clocks they drive.
  EXPECT_GE(slated - stopped, std::chrono::seconds(kSlateAfter));
  EXPECT_NE(ReadText(eff).find("color=c=blue"), std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    auto st = healthStream();
    return st.is_object() && st["state"] == "degraded";
  })) << node_.Received("health");
  EXPECT_NE(agent.Stderr().find("channel a → slate (input lost)"), std::string::npos)
      << agent.Stderr();

  // Input back: the next good sample brings the channel live.
  input.emplace(inPort, senderArgs());
  ASSERT_TRUE(Eventually([&] { return !fs::exists(eff); }, 40s)) << agent.Stderr();
  EXPECT_TRUE(Eventually([&] {
    auto st = healthStream();
    return st.is_object() && st["state"] == "running" && st["input"]["bitrate_kbps"] > 0;
  })) << node_.Received("health");
  EXPECT_NE(agent.Stderr().find("channel a → live (input recovered)"), std::string::npos)
      << agent.Stderr();

  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String();
  EXPECT_LT(took, 5s) << "monitors hold the agent's end";
}

// A channel whose worker reads its unicast input port itself, as on a host:
// while the input runs the channel stays live (the monitor finds the port
// held and says so, without ever taking it); its loss is still caught, and
// its return brings the channel back.
TEST_F(MonitoredAgentE2E, UnicastInputSharedWithItsWorkerNeverFlaps) {
  const int inPort = testing::freeUdpPort();
  std::optional<testing::LiveSender> input;
  input.emplace(inPort, senderArgs());
  ASSERT_NE(node_.StartCP(document({.inPort = inPort, .workerReadsInput = true})), 0);
  ChildProcess& agent = node_.StartAgent();
  const fs::path eff = node_.dir / "state/effective/a.eff.json";
  ASSERT_TRUE(Eventually([&] {
    auto st = healthStream();
    return st.is_object() && st["state"] == "running" && st["input"]["not_sampled"] == "port_held";
  })) << node_.Received("health")
      << agent.Stderr();
  const pid_t worker = node_.UnitPid("a");
  // Ten monitor intervals of a healthy input: no switch, no worker restart.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(fs::exists(eff)) << agent.Stderr();
  }
  EXPECT_EQ(node_.UnitPid("a"), worker) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("→ slate"), std::string::npos) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("input monitor a: not sampled (port_held)"), std::string::npos)
      << agent.Stderr();

  // The input stops: the worker's ffmpeg times out and frees the port, whose
  // samples find no signal.
  input.reset();
  ASSERT_TRUE(Eventually([&] { return fs::exists(eff); }, 40s)) << agent.Stderr();
  EXPECT_TRUE(Eventually([&] {
    return agent.Stderr().find("channel a → slate (input lost)") != std::string::npos;
  })) << agent.Stderr();

  // It returns: the slate does not hold the port, a sample finds the input.
  input.emplace(inPort, senderArgs());
  ASSERT_TRUE(Eventually([&] { return !fs::exists(eff); }, 40s)) << agent.Stderr();
  EXPECT_TRUE(Eventually([&] {
    auto st = healthStream();
    return st.is_object() && st["state"] == "running";
  })) << node_.Received("health");
  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String();
}

// A new input URL alone leaves the running monitors alone; a monitor setting
// restarts them (with the new URL); removing the channel ends them all. The
// input names an interface, whose address the input monitor joins from.
TEST_F(MonitoredAgentE2E, MonitorRestartsAndEnd) {
  const int inPort = testing::freeUdpPort(), movedPort = testing::freeUdpPort();
  testing::LiveSender input(inPort, senderArgs());
  ASSERT_NE(node_.StartCP(document({.inPort = inPort, .iface = "lo"})), 0);
  ChildProcess& agent = node_.StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return node_.UnitPid("a") != 0 && fs::exists(node_.dir / "health/pl-a.ts.json");
  })) << agent.Stderr();
  // Unicast inputs: the analyser listens on the port alone, exclusively.
  const std::string oldEndpoint = std::to_string(inPort);
  const std::string newEndpoint = std::to_string(movedPort);
  auto runsOn = [&](const std::string& endpoint, const char* seconds) {
    auto runs = inputTspRuns(agent.Pid());
    return std::any_of(runs.begin(), runs.end(), [&](const auto& a) {
      auto secs = std::find(a.begin(), a.end(), "--seconds");
      return a.at(3) == endpoint && secs != a.end() && std::next(secs) != a.end() &&
             *std::next(secs) == seconds;
    });
  };
  std::vector<std::string> run;
  ASSERT_TRUE(Eventually([&] {
    for (auto& a : inputTspRuns(agent.Pid())) {
      if (a.at(3) == oldEndpoint) run = a;
    }
    return !run.empty();
  }));
  EXPECT_NE(std::find(run.begin(), run.end(), "--no-reuse-port"), run.end())
      << "a unicast input sampled without an exclusive bind";
  EXPECT_EQ(std::find(run.begin(), run.end(), "--local-address"), run.end())
      << "a multicast interface applied to a unicast input";
  EXPECT_TRUE(Eventually([&] { return runsOn(oldEndpoint, "1"); }));

  // The control plane moves the input (a new generation): the worker
  // restarts, the monitors keep their start's pipeline.
  const pid_t worker = node_.UnitPid("a");
  publish({.inPort = movedPort, .generation = 2, .iface = "lo"});
  ASSERT_TRUE(Eventually([&] { return node_.UnitPid("a") != 0 && node_.UnitPid("a") != worker; }))
      << agent.Stderr();
  // A restarted monitor would sample the new URL at once, for seconds (no
  // one sends there); the old one samples the old URL again within a cycle.
  bool sawNew = false;
  EXPECT_TRUE(Eventually([&] {
    sawNew = sawNew || runsOn(newEndpoint, "1");
    return runsOn(oldEndpoint, "1");
  }));
  EXPECT_FALSE(sawNew || runsOn(newEndpoint, "1")) << "the input monitor restarted on a URL change";

  // A monitor setting changes: the monitors restart, and now listen on the
  // new URL with the new window.
  publish({.inPort = movedPort, .generation = 2, .tsWindow = 2, .iface = "lo"});
  EXPECT_TRUE(Eventually([&] { return runsOn(newEndpoint, "2"); })) << agent.Stderr();

  // The channel leaves: no tsp or ffmpeg of the agent's stays, nor its samples.
  publish({.withPipeline = false});
  EXPECT_TRUE(Eventually([&] {
    auto all = descendantArgs(agent.Pid());
    return std::none_of(all.begin(), all.end(), [](const auto& a) {
      return programOf(a) == "tsp" || programOf(a) == "ffmpeg";
    });
  })) << agent.Stderr();
  EXPECT_TRUE(Eventually([&] {
    return !fs::exists(node_.dir / "health/pl-a.ts.json") &&
           !fs::exists(node_.dir / "health/pl-a.out.json");
  }));
  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String();
}

// Runs a shell script; its standard output, or nullopt when it failed.
std::optional<std::string> shell(const std::string& script) {
  process::SpawnOptions so;
  so.argv = {"bash", "-c", "set -euo pipefail\n" + script};
  so.pipeStdout = true;
  so.discardStderr = true;
  auto c = process::Capture(base::Context::Background(), so);
  if (!c || !c->status.ok()) return std::nullopt;
  return c->out;
}

// A CA of the farm and the node's certificate issued by it for the loopback
// address, installed as the node's TLS identity before the agent starts.
bool issueNodeCertificate(const fs::path& dir, const fs::path& tlsDir) {
  return shell(fmt::format(R"(
    cd {0}
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
      -out ca.pem -days 2 -subj /CN=farm-ca 2>/dev/null
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out node.key
    openssl req -new -key node.key -subj /CN=node -out node.csr
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
    openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile ext.cnf -out node.pem 2>/dev/null
    mkdir -p {1}
    cp node.key {1}/key.pem
    cp node.pem {1}/cert.pem)",
                           dir.string(), tlsDir.string()))
      .has_value();
}

// Every query of the shipped Grafana dashboard: its panels' expressions and
// its variables' label_values() selectors, with the variables as Grafana
// fills them: all nodes, and slug as Grafana writes the channel variable's
// value into a Prometheus query (regex-escaped, several as "(a|b)", All as
// the variable's ".*").
std::vector<std::string> dashboardQueries(const std::string& slug) {
  auto doc = base::json::Parse(
      ReadText(fs::path(QUORVEX_SOURCE_DIR) / "monitoring/quorvex-node.dashboard.json"));
  if (!doc) return {};
  std::vector<std::string> out;
  auto fill = [&](std::string q) {
    for (auto [var, value] : {std::pair<std::string, std::string>{"$instance", ".*"},
                              {"$slug", slug},
                              {"$__rate_interval", "15s"}}) {
      for (auto at = q.find(var); at != std::string::npos; at = q.find(var, at + value.size())) {
        q.replace(at, var.size(), value);
      }
    }
    return q;
  };
  std::function<void(const base::json::Value&)> walk = [&](const base::json::Value& v) {
    if (v.is_object()) {
      for (const auto& [key, child] : v.items()) {
        if ((key == "expr" || key == "definition") && child.is_string()) {
          std::string q = child.get<std::string>();
          // label_values(SELECTOR, LABEL): the selector must return series.
          if (q.rfind("label_values(", 0) == 0) q = q.substr(13, q.rfind(',') - 13);
          out.push_back(fill(q));
        } else {
          walk(child);
        }
      }
    } else if (v.is_array()) {
      for (const auto& child : v) walk(child);
    }
  };
  walk(*doc);
  return out;
}

// Prometheus scrapes the built agent, verifying it against the farm's CA and
// sending the bearer from a file; a second job without the secret is
// refused. Channels in every mode, their bitrates and a failover show up in
// its HTTP API with the values the node holds.
TEST_F(AgentE2E, PrometheusScrapesModesBitratesAndAFailover) {
  if (!shell("command -v prometheus promtool openssl >/dev/null")) {
    GTEST_SKIP() << "prometheus, promtool or openssl missing (scripts/setup.sh installs them)";
  }
  ASSERT_TRUE(issueNodeCertificate(node_.dir, node_.dir / "identity/tls"));
  auto channel = [](const std::string& slug, int stopAfter) {
    return fmt::format(
        R"({{"id":"pl-{0}","slug":"{0}","channel_id":"ch-{0}","generation":1,)"
        R"("resolved_backend":"software","input":{{"kind":"udp_ts","url":"udp://127.0.0.1:9"}},)"
        R"("renditions":[{{"height":48,"cap_kbps":50}}],)"
        R"("thresholds":{{"slate_after_seconds":1,"stop_after_seconds":{1}}},)"
        R"("argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
        R"("-f","lavfi","-i","testsrc=size=64x48:rate=5","-c:v","mpeg2video","-b:v","50k",)"
        R"("-progress","pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"],)"
        R"("slate":{{"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
        R"("-f","lavfi","-i","color=c=blue:size=64x48:rate=5","-c:v","mpeg2video","-b:v","50k",)"
        R"("-progress","pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"]}}}})",
        slug, stopAfter);
  };
  ASSERT_NE(
      node_.StartCP(
          R"({"node_id":"n1","settings":{"agent_interval_seconds":1,"health_interval_seconds":1,)"
          R"("desired_repull_interval_seconds":60,"slate_after_jitter_ms":1},"pipelines":[)" +
          channel("a", 0) + "," + channel("b", 0) + "," + channel("c", 1) + "," +
          channel("a.hd", 0) + "]}"),
      0);
  auto unix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Input and output samples as the monitors write them: every input good.
  auto good = [&](const std::string& slug) {
    WriteAtomically(node_.dir / "health" / ("pl-" + slug + ".ts.json"),
                    fmt::format(R"({{"pat_present":true,"pmt_present":true,"cc_errors":0,)"
                                R"("bitrate_kbps":3000,"pid":1,"ts":{}}})",
                                unix()));
  };
  auto lost = [&](const std::string& slug) {
    WriteAtomically(node_.dir / "health" / ("pl-" + slug + ".ts.json"),
                    fmt::format(R"({{"bitrate_kbps":0,"pid":1,"ts":{}}})", unix()));
  };
  for (const char* s : {"a", "b", "a.hd"}) good(s);
  lost("c");
  for (const char* s : {"a", "a.hd"}) {
    WriteAtomically(node_.dir / "health" / fmt::format("pl-{}.out.json", s),
                    R"({"bitrate_kbps":2500,"av_drift_ms":40,"ts":1})");
  }

  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ChildProcess& agent = node_.StartAgent({fmt::format("QUORVEX_PREVIEW_ADDR=127.0.0.1:{}", port)});
  WriteAtomically(node_.dir / "bearer", node_.secret);
  const int promPort = testsupport::FreeLoopbackPort();
  ASSERT_NE(promPort, 0);
  const std::string tls =
      fmt::format("tls_config: {{ca_file: {}}}", (node_.dir / "ca.pem").string());
  WriteAtomically(node_.dir / "prometheus.yml",
                  fmt::format("global: {{scrape_interval: 1s, scrape_timeout: 1s}}\n"
                              "scrape_configs:\n"
                              "- job_name: node\n  scheme: https\n  {0}\n"
                              "  authorization: {{credentials_file: {1}}}\n"
                              "  static_configs: [{{targets: ['127.0.0.1:{2}']}}]\n"
                              "- job_name: nosecret\n  scheme: https\n  {0}\n"
                              "  static_configs: [{{targets: ['127.0.0.1:{2}']}}]\n",
                              tls, (node_.dir / "bearer").string(), port));
  ChildProcess prom({"prometheus", "--config.file=" + (node_.dir / "prometheus.yml").string(),
                     "--storage.tsdb.path=" + (node_.dir / "tsdb").string(),
                     fmt::format("--web.listen-address=127.0.0.1:{}", promPort)},
                    std::vector<std::string>{});
  auto query = [&](const std::string& q) -> std::optional<double> {
    auto out =
        shell(fmt::format("curl -sS --fail http://127.0.0.1:{}/api/v1/query "
                          "--data-urlencode 'query={}'",
                          promPort, q));
    if (!out) return std::nullopt;
    auto doc = base::json::Parse(*out);
    if (!doc || !(*doc)["data"]["result"].is_array() || (*doc)["data"]["result"].size() != 1) {
      return std::nullopt;
    }
    return std::stod((*doc)["data"]["result"][0]["value"][1].get<std::string>());
  };
  auto shows = [&](const std::string& q, double want) {
    return Eventually([&] { return query(q) == want; });
  };

  // Channel b is seen live before its input goes.
  ASSERT_TRUE(shows(R"(quorvex_channel_mode{slug="b",mode="live"})", 1))
      << prom.Stderr() << agent.Stderr();
  lost("b");
  EXPECT_TRUE(shows(R"(quorvex_channel_mode{slug="b",mode="slate"})", 1)) << agent.Stderr();
  EXPECT_TRUE(shows(R"(quorvex_channel_mode_transitions_total{slug="b"})", 1));
  EXPECT_TRUE(shows(R"(max_over_time(quorvex_channel_mode{slug="b",mode="live"}[1m]))", 1))
      << "the live period before the failover is in the series";
  EXPECT_TRUE(shows(R"(quorvex_channel_mode{slug="a",mode="live"})", 1));
  EXPECT_TRUE(shows(R"(quorvex_channel_mode{slug="c",mode="off-air"})", 1)) << agent.Stderr();
  EXPECT_TRUE(shows(R"(quorvex_channel_unit_active{slug="c"})", 0));
  EXPECT_TRUE(shows(R"(quorvex_channel_output_bitrate{slug="a"})", 2'500'000));
  EXPECT_TRUE(shows(R"(quorvex_channel_input_bitrate{slug="a"})", 3'000'000));
  EXPECT_TRUE(shows(R"(quorvex_channel_output_av_drift_seconds{slug="a"})", 0.04));
  EXPECT_TRUE(shows(R"(quorvex_channel_worker_state{slug="b",state="degraded"})", 1));
  EXPECT_TRUE(shows(R"(up{job="node"})", 1));
  // Without the secret: every scrape refused.
  EXPECT_TRUE(shows(R"(up{job="nosecret"})", 0));
  auto targets = shell(fmt::format("curl -sS http://127.0.0.1:{}/api/v1/targets", promPort));
  ASSERT_TRUE(targets.has_value());
  EXPECT_NE(targets->find("401 Unauthorized"), std::string::npos) << *targets;

  // promtool takes the exposition of this agent, channels in every mode.
  auto check = shell(fmt::format(
      "curl -sS --fail --cacert {} -H 'Authorization: Bearer {}' https://127.0.0.1:{}/metrics"
      " > {}/scrape.txt && promtool check metrics < {}/scrape.txt 2>&1",
      (node_.dir / "ca.pem").string(), node_.secret, port, node_.dir.string(), node_.dir.string()));
  EXPECT_EQ(check, std::optional<std::string>("")) << ReadText(node_.dir / "scrape.txt");

  // The dashboard's queries are valid PromQL and return series from this
  // node, the monitors' counters included: they exist at 0 before their
  // first event.
  // One channel, a dotted one (its dot escaped: a "." matching anything
  // would not show a mismatch), several, and All; each must show its
  // channels, which an equality matcher never does for the last three.
  std::vector<std::string> queries;
  for (const char* slug : {"a", "a\\\\.hd", "(a|a\\\\.hd)", ".*"}) {
    auto some = dashboardQueries(slug);
    ASSERT_GT(some.size(), 10u);
    queries.insert(queries.end(), some.begin(), some.end());
  }
  // The number of series, nullopt when Prometheus refuses the query.
  auto seriesOf = [&](const std::string& q) -> std::optional<std::size_t> {
    WriteAtomically(node_.dir / "query.txt", q);
    auto out =
        shell(fmt::format("curl -sS --fail http://127.0.0.1:{}/api/v1/query "
                          "--data-urlencode query@{}",
                          promPort, (node_.dir / "query.txt").string()));
    if (!out) return std::nullopt;
    auto doc = base::json::Parse(*out);
    if (!doc || (*doc)["status"] != "success" || !(*doc)["data"]["result"].is_array()) {
      return std::nullopt;
    }
    return (*doc)["data"]["result"].size();
  };
  for (const auto& q : queries) {
    std::optional<std::size_t> n;
    EXPECT_TRUE(Eventually([&] {
      n = seriesOf(q);
      return n && *n > 0;
    })) << q
        << (n ? " returns no series" : " is refused") << "\n"
        << ReadText(node_.dir / "scrape.txt");
  }
}

// The built agent under a notify socket of the test's own, as systemd runs
// it: ready with a status once the first document is reconciled, watchdog
// pings at half of WATCHDOG_USEC, STOPPING at SIGTERM.
TEST_F(AgentE2E, NotifiesReadinessStatusWatchdogAndStopping) {
  testing::ManagerSocket mgr(testing::tempSocketPath());
  ASSERT_NE(
      node_.StartCP(R"({"node_id":"n1","settings":{"agent_interval_seconds":1},"pipelines":[)" +
                    pipelineJSON("a", 1) + "]}"),
      0);
  ChildProcess& agent = node_.StartAgent({"NOTIFY_SOCKET=" + mgr.addr(), "WATCHDOG_USEC=400000"});
  std::string first = mgr.next();
  while (first == "WATCHDOG=1") first = mgr.next();
  EXPECT_EQ(first.rfind("READY=1\nSTATUS=1 live, 0 slate, 0 off-air; last pull ", 0), 0u)
      << first << agent.Stderr();
  EXPECT_NE(node_.UnitPid("a"), 0) << "ready only once the channel's unit was started";
  int pings = 0;
  while (pings < 3) {
    auto m = mgr.next();
    ASSERT_FALSE(m.empty()) << "no ping";
    pings += m == "WATCHDOG=1";
  }
  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String();
  std::vector<std::string> rest = mgr.drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "STOPPING=1");
}

// The monitors' audio counters on the built agent, as an operator scrapes
// them: an input without audio fails its checks, a cap of one check at a
// time over three channels skips some, and an ffmpeg that cannot start is
// counted; before any of it they read 0. A check that finds no audio gives
// up within about its window.
TEST_F(MonitoredAgentE2E, AudioCountersMoveOnTheBuiltAgent) {
  if (!shell("command -v curl openssl >/dev/null")) GTEST_SKIP() << "curl or openssl missing";
  ASSERT_TRUE(issueNodeCertificate(node_.dir, node_.dir / "identity/tls"));
  const int ports[] = {testing::freeUdpPort(), testing::freeUdpPort(), testing::freeUdpPort()};
  std::vector<std::string> silentVideo = {
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-c:v", "mpeg2video", "-b:v", "300k"};
  std::vector<std::unique_ptr<testing::LiveSender>> inputs;
  inputs.push_back(std::make_unique<testing::LiveSender>(ports[0], silentVideo));
  for (int i : {1, 2})
    inputs.push_back(std::make_unique<testing::LiveSender>(ports[i], senderArgs()));
  std::string pipelines;
  for (int i = 0; i < 3; ++i) {
    const std::string slug(1, static_cast<char>('a' + i));
    if (i > 0) pipelines += ",";
    pipelines += fmt::format(
        R"({{"id":"pl-{0}","slug":"{0}","channel_id":"ch-{0}","generation":1,)"
        R"("resolved_backend":"software","input":{{"kind":"udp_ts","url":"udp://@127.0.0.1:{1}"}},)"
        R"("argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",)"
        R"("-f","lavfi","-i","testsrc=size=64x48:rate=5","-c:v","mpeg2video","-b:v","50k",)"
        R"("-progress","pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"]}})",
        slug, ports[i]);
  }
  const std::string doc = fmt::format(
      R"({{"node_id":"n1","settings":{{"agent_interval_seconds":1,"health_interval_seconds":1,)"
      R"("desired_repull_interval_seconds":60,)"
      R"("ts_monitor":{{"enabled":true,"interval_seconds":1,"window_seconds":1}}}},)"
      R"("pipelines":[{}]}})",
      pipelines);
  ASSERT_NE(node_.StartCP(doc), 0);
  const int port = testsupport::FreeLoopbackPort();
  auto scrape = [&]() -> std::string {
    auto out = shell(fmt::format(
        "curl -sS --fail --cacert {} -H 'Authorization: Bearer {}' https://127.0.0.1:{}/metrics",
        (node_.dir / "ca.pem").string(), node_.secret, port));
    return out.value_or("");
  };
  // The value of one series in the scrape, -1 when it is absent.
  auto value = [&](const std::string& text, const std::string& series) {
    auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + series.size() + 2));
  };
  const std::string failures = "quorvex_monitor_audio_check_failures_total";
  const std::string skipped = R"(quorvex_monitor_audio_checks_skipped_total{reason="busy"})";
  const std::string noFfmpeg =
      R"(quorvex_monitor_tool_start_failures_total{monitor="input",tool="ffmpeg"})";
  {
    ChildProcess& agent = node_.StartAgent({fmt::format("QUORVEX_PREVIEW_ADDR=127.0.0.1:{}", port),
                                            "QUORVEX_AUDIO_CHECK_CONCURRENCY=1"});
    std::string first;
    ASSERT_TRUE(Eventually([&] { return !(first = scrape()).empty(); })) << agent.Stderr();
    EXPECT_GE(value(first, failures), 0) << first;
    EXPECT_GE(value(first, skipped), 0) << first;
    std::string text;
    EXPECT_TRUE(Eventually(
        [&] {
          text = scrape();
          return value(text, failures) > 0 && value(text, skipped) > 0;
        },
        60s))
        << text << agent.Stderr();
    // Only the checks that measured give a silence reading: a and its
    // failed checks have none.
    EXPECT_EQ(text.find(R"(quorvex_channel_audio_silence{slug="a")"), std::string::npos) << text;
    std::chrono::steady_clock::duration took{};
    auto st = terminate(agent, &took);
    EXPECT_TRUE(st.ok()) << st.String();
  }
  {
    ChildProcess& agent = node_.StartAgent({fmt::format("QUORVEX_PREVIEW_ADDR=127.0.0.1:{}", port),
                                            "FFMPEG_BIN=" + (node_.dir / "no-ffmpeg").string()});
    std::string text;
    EXPECT_TRUE(Eventually(
        [&] {
          text = scrape();
          return value(text, noFfmpeg) > 0;
        },
        60s))
        << text << agent.Stderr();
    std::chrono::steady_clock::duration took{};
    auto st = terminate(agent, &took);
    EXPECT_TRUE(st.ok()) << st.String();
  }
}

// A multicast input is sampled beside its channel: the channel's own ffmpeg
// reads the group while both monitors and a preview read it too, for ten
// input samples, and loses nothing: its recording of what it received has
// every video frame of its time span, the wire showed no continuity error
// in any sample, and its socket dropped no datagram.
TEST_F(MonitoredAgentE2E, MulticastInputSampledBesideItsChannelLosesNothing) {
  if (!shell("command -v curl openssl >/dev/null")) GTEST_SKIP() << "curl or openssl missing";
  ASSERT_TRUE(issueNodeCertificate(node_.dir, node_.dir / "identity/tls"));
  const int inPort = testing::freeUdpPort();
  const std::string group = fmt::format("239.255.{}.{}", inPort % 200 + 1, ::getpid() % 200 + 1);
  testing::LiveSender input(inPort, testing::liveH264Aac(1000000), group);
  const auto recording = node_.dir / "channel.ts";
  const std::string pipeline = fmt::format(
      R"({{"id":"pl-a","slug":"a","channel_id":"ch-a","generation":1,)"
      R"("resolved_backend":"software","input":{{"kind":"udp_ts","url":"udp://@{0}:{1}"}},)"
      R"("thresholds":{{"slate_after_seconds":2}},)"
      R"("argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info",)"
      R"("-i","udp://@{0}:{1}?timeout=5000000&fifo_size=100000&overrun_nonfatal=1","-map","0",)"
      R"("-c","copy","-progress","pipe:1","-stats_period","1","-f","tee",)"
      R"("[f=mpegts]{2}|[f=mpegts]udp://127.0.0.1:{3}?pkt_size=1316"]}})",
      group, inPort, recording.string(), outPort_);
  const std::string doc = fmt::format(
      R"({{"node_id":"n1","settings":{{"agent_interval_seconds":1,"health_interval_seconds":1,)"
      R"("desired_repull_interval_seconds":60,"preview":{{"enabled":true,"ttl_seconds":60}},)"
      R"("ts_monitor":{{"enabled":true,"interval_seconds":1,"window_seconds":1}},)"
      R"("output_monitor":{{"enabled":true,"interval_seconds":1,"window_seconds":1,)"
      R"("port_base":{0},"port_range":1,"receive_timeout_ms":1000}}}},"pipelines":[{1}]}})",
      outPort_, pipeline);
  ASSERT_NE(node_.StartCP(doc), 0);
  const int port = testsupport::FreeLoopbackPort();
  ChildProcess& agent = node_.StartAgent({fmt::format("QUORVEX_PREVIEW_ADDR=127.0.0.1:{}", port)});
  ASSERT_TRUE(Eventually([&] {
    auto st = healthStream();
    return st.is_object() && st["state"] == "running" && st["input"]["bitrate_kbps"].is_number();
  })) << node_.Received("health")
      << agent.Stderr();
  auto preview =
      shell(fmt::format("curl -sS --fail -o /dev/null -w '%{{http_code}}' -X POST --cacert {} "
                        "-H 'Authorization: Bearer {}' https://127.0.0.1:{}/preview/a",
                        (node_.dir / "ca.pem").string(), node_.secret, port));
  EXPECT_EQ(preview, std::optional<std::string>("202"));

  // Ten measured input samples, each with its continuity errors.
  std::map<std::int64_t, std::int64_t> ccBySample;
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = base::json::Parse(ReadText(node_.dir / "health/pl-a.ts.json"));
        if (t && t->is_object() && (*t)["bitrate_kbps"].is_number() &&
            (*t)["bitrate_kbps"].get<std::int64_t>() > 0 && (*t)["cc_errors"].is_number()) {
          ccBySample[(*t)["ts"].get<std::int64_t>()] = (*t)["cc_errors"].get<std::int64_t>();
        }
        return ccBySample.size() >= 10;
      },
      60s))
      << agent.Stderr();
  std::int64_t cc = 0;
  for (const auto& [ts, n] : ccBySample) cc += n;
  EXPECT_EQ(cc, 0) << "continuity errors on the wire during the samples";
  // The channel's socket: no datagram dropped for want of room.
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::optional<long> drops;
  const std::string local = fmt::format(":{:04X}", inPort);
  while (std::getline(udp, line)) {
    std::istringstream f(line);
    std::string sl, localAddr, rest;
    f >> sl >> localAddr;
    if (localAddr.size() < local.size() || !localAddr.ends_with(local)) continue;
    std::string last;
    while (f >> rest) last = rest;
    drops = drops.value_or(0) + std::stol(last);
  }
  ASSERT_TRUE(drops.has_value()) << "no socket on the input port";
  EXPECT_EQ(*drops, 0) << "datagrams dropped on the input port's sockets";
  std::chrono::steady_clock::duration took{};
  auto st = terminate(agent, &took);
  EXPECT_TRUE(st.ok()) << st.String();

  // What the channel received, as it recorded it: every frame of its span.
  std::string bytes = ReadText(recording);
  bytes.resize(bytes.size() / tsp::kPacketSize * tsp::kPacketSize);
  tsp::Analyzer a;
  for (std::size_t i = 0; i < bytes.size(); i += tsp::kPacketSize) {
    a.Packet(reinterpret_cast<const std::uint8_t*>(bytes.data() + i), tsp::Analyzer::Clock::now());
  }
  const auto report = a.Report();
  bool sawVideo = false;
  for (const auto& pid : report["pids"]) {
    if (!pid.value("video", false)) continue;
    sawVideo = true;
    const auto frames = pid["packets"]["unit-start"].get<std::int64_t>();
    const auto span = pid["last-pts"].get<std::int64_t>() - pid["first-pts"].get<std::int64_t>();
    const std::int64_t expected = span / 3600 + 1;  // 25 frames a second on the 90 kHz clock
    // The last frame may be cut off where the recording was read.
    EXPECT_GE(frames, expected - 1) << "frames missing from what the channel received";
    fmt::print(
        "multicast figure: {} input samples beside the channel, {} continuity errors, "
        "{} socket drops; channel recorded {} frames over {:.1f} s of stream\n",
        ccBySample.size(), cc, *drops, frames, span / 90000.0);
  }
  EXPECT_TRUE(sawVideo) << report.dump();
}

}  // namespace
}  // namespace quorvex
