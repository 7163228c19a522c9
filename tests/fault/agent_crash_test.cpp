// The agent itself dies by kill -9 at the worst moments and its unit's
// policy starts it again: in the middle of a reconcile pass over 200
// channels, and between writing a channel's slate argv and restarting its
// unit. No channel may restart because of it, none may be left behind, no
// file may be torn, and a channel must end in one consistent mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "document.h"
#include "input_samples.h"
#include "support/node_harness.h"

namespace quorvex::fault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ReadText;
using testsupport::WriteAtomically;
using Clock = std::chrono::steady_clock;

// Every file under dir that does not parse as JSON (torn or left half-written).
std::vector<std::string> tornFiles(const fs::path& dir) {
  std::vector<std::string> torn;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() == "startgate") continue;
    if (!base::json::Parse(ReadText(e.path()))) torn.push_back(e.path().string());
  }
  return torn;
}

// With dir/kill-on-restart present, the wrapped systemctl's next restart
// kills the agent (pid in dir/agent.pid) with SIGKILL instead, and fails.
std::string killOnRestart(const testsupport::Node& node) {
  return fmt::format(
      "if [ \"$1\" = restart ] && rm {0}/kill-on-restart 2>/dev/null; then\n"
      "  kill -9 \"$(cat {0}/agent.pid)\"\n  exit 1\nfi",
      node.dir.string());
}

TEST(AgentCrash, KillNineMidReconcileOf200ChannelsRestartsNoChannel) {
  constexpr std::size_t kChannels = 200;
  testsupport::Node node("crash-200");
  node.UseSleepingWorkers();
  node.WrapSystemctl();
  const std::string doc = Document(Channels(kChannels));
  ASSERT_NE(node.StartCP(doc), 0);
  const auto t0 = Clock::now();
  node.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node.UnitPids().size() >= kChannels / 4; }))
      << node.AgentLogs();
  node.KillAgent();
  const auto killedAt = Clock::now();
  const std::size_t atKill = node.UnitPids().size();
  ASSERT_LT(atKill, kChannels) << "the pass ended before the kill";
  // Starts already handed to the unit manager finish on their own.
  std::size_t settled = 0;
  ASSERT_TRUE(Eventually([&] {
    auto n = node.UnitPids().size();
    if (n == settled) return true;
    settled = n;
    std::this_thread::sleep_for(300ms);
    return false;
  }));
  const auto before = node.UnitPids();

  const auto restarted = Clock::now();
  node.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node.UnitPids().size() == kChannels; }, 240s))
      << node.AgentLogs();
  const auto adopted = Clock::now();
  // A restart of an adopted unit would come in the same pass as the last
  // start; let two more passes (each lists the units once) end first.
  auto passes = [&] { return testsupport::CountOf(node.SystemctlCalls(), "list-units"); };
  const int passesThen = passes();
  ASSERT_TRUE(Eventually([&] { return passes() >= passesThen + 3; }, 120s));
  const auto after = node.UnitPids();
  int restarts = 0;
  for (const auto& [slug, pid] : before) {
    auto it = after.find(slug);
    restarts += it == after.end() || it->second != pid;
  }
  EXPECT_EQ(restarts, 0) << "adopted channels were restarted";
  EXPECT_EQ(testsupport::CountOf(node.SystemctlCalls(), "restart "), 0);
  EXPECT_EQ(after.size(), kChannels);
  // A running agent saves the cache at every re-pull, through a temporary
  // that is half written for a moment: judge the files once it has stopped.
  node.Agent().Signal(SIGTERM);
  (void)node.Agent().Wait();
  // The cache is whole and holds the control plane's document.
  auto cached = base::json::Parse(ReadText(node.dir / "state/desired.json"));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["node_id"], "n1");
  EXPECT_EQ((*cached)["pipelines"].size(), kChannels);
  EXPECT_EQ(tornFiles(node.dir / "state"), std::vector<std::string>{});
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  fmt::print(
      "agent kill -9 mid-pass: {} of {} units running at the kill ({:.1f} s after the start), {} "
      "once settled; restarted agent had every unit running in {:.1f} s\n",
      atKill, kChannels, secs(killedAt - t0), before.size(), secs(adopted - restarted));
  Figure("agent kill -9 mid-reconcile of 200 channels", restarts == 0 ? 1 : 0, 0, restarts);
}

TEST(AgentCrash, KillNineBetweenSlateArgvAndRestartEndsConsistent) {
  testsupport::Node node("crash-slate");
  node.WrapSystemctl(killOnRestart(node));
  Channel a;
  a.udpInput = "udp://127.0.0.1:9";
  ASSERT_NE(node.StartCP(Document({{"a", a}})), 0);
  const fs::path sample = node.dir / "health/pl-a.ts.json",
                 eff = node.dir / "state/effective/a.eff.json";
  InputSamples input(node.dir / "health/pl-a.ts.json");
  auto& first = node.StartAgent();
  WriteAtomically(node.dir / "agent.pid", std::to_string(first.Pid()));
  ASSERT_TRUE(Eventually([&] { return node.UnitFfmpeg("a").find("testsrc") != std::string::npos; }))
      << node.AgentLogs();

  // The input goes; the agent writes the slate argv and dies on the restart.
  WriteAtomically(node.dir / "kill-on-restart", "");
  input.Set(false);
  auto st = first.Wait();
  ASSERT_EQ(st.signal, SIGKILL) << st.String() << first.Stderr();
  ASSERT_TRUE(fs::exists(eff)) << "the slate argv was not written before the restart";
  const pid_t unitAtCrash = node.UnitPid("a");
  ASSERT_NE(testsupport::ProcessInGroup(unitAtCrash, "ffmpeg").second.find("testsrc"),
            std::string::npos);
  const std::size_t callsAtCrash = node.SystemctlCalls().size();

  // Started again with the input still lost: the unit must end on its slate.
  auto& second = node.StartAgent();
  EXPECT_TRUE(Eventually([&] {
    return node.UnitFfmpeg("a").find("color=c=blue") != std::string::npos;
  })) << "the agent holds slate, the unit runs live\n"
      << second.Stderr();

  // The input returns: live again, the slate argv gone.
  input.Set(true);
  EXPECT_TRUE(Eventually([&] {
    return !fs::exists(eff) && node.UnitFfmpeg("a").find("testsrc") != std::string::npos;
  })) << second.Stderr();
  // Beyond the one restart onto the slate, and the one back to live.
  const std::string calls = node.SystemctlCalls().substr(callsAtCrash);
  const int restarts = testsupport::CountOf(calls, "restart ") - 2;
  EXPECT_LE(restarts, 0) << calls;
  Figure("agent kill -9 between slate argv and restart", HasFailure() ? 0 : 1, 0, restarts);
}

}  // namespace
}  // namespace quorvex::fault
