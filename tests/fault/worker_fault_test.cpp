// Channel workers die by kill -9: one holding the node's only start-gate
// slot (the slot must free and the waiting worker start), and the ffmpeg
// under a worker (the worker reports "failed" and its unit is started
// again).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "document.h"
#include "support/node_harness.h"

namespace quorvex::fault {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ReadText;

TEST(WorkerFault, KillNineOfAWorkerHoldingTheStartGateSlotLetsTheNextOneStart) {
  testsupport::Node node("worker-gate");
  // One slot, held for ten minutes after each start: only the kill frees it.
  Settings s;
  s.extra = R"(,"worker_start_concurrency":1,"worker_start_ramp_ms":600000)";
  ASSERT_NE(node.StartCP(Document(Channels(2), s)), 0);
  node.StartAgent();
  std::string holder, waiter;
  ASSERT_TRUE(Eventually([&] {
    if (!node.UnitPid("ch0") || !node.UnitPid("ch1")) return false;
    bool a = !node.UnitFfmpeg("ch0").empty(), b = !node.UnitFfmpeg("ch1").empty();
    holder = a ? "ch0" : "ch1";
    waiter = a ? "ch1" : "ch0";
    return a != b;
  })) << node.AgentLogs();
  // Both asked for the slot; one waits for it.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(node.UnitFfmpeg(waiter).empty()) << "two workers started on one slot";

  const pid_t worker = testsupport::ProcessInGroup(node.UnitPid(holder), "quorvex-node").first;
  ASSERT_NE(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !node.UnitFfmpeg(waiter).empty(); }, 40s))
      << "the killed worker's slot never freed\n"
      << ReadText(node.dir / ("units/quorvex-ffmpeg@" + waiter + ".service.log"));
  // The killed channel is started again, and waits for the slot in turn.
  EXPECT_TRUE(Eventually([&] {
    return node.UnitPid(holder) != 0 &&
           testsupport::ProcessInGroup(node.UnitPid(holder), "quorvex-node").first != 0;
  })) << node.AgentLogs();
  Figure("worker kill -9 holding the start-gate slot", HasFailure() ? 0 : 1, 0, 1);
}

TEST(WorkerFault, KillNineOfFfmpegUnderAWorkerIsReportedFailedAndRestarted) {
  testsupport::Node node("worker-ffmpeg");
  ASSERT_NE(node.StartCP(Document(Channels(1))), 0);
  node.StartAgent();
  ASSERT_TRUE(Eventually([&] { return !node.UnitFfmpeg("ch0").empty(); })) << node.AgentLogs();
  const pid_t unit = node.UnitPid("ch0");
  const pid_t ffmpeg = testsupport::ProcessInGroup(unit, "ffmpeg").first;
  ASSERT_EQ(::kill(ffmpeg, SIGKILL), 0);

  // The worker's last record says "failed", and its run ends in failure.
  bool sawFailed = false;
  EXPECT_TRUE(Eventually([&] {
    sawFailed =
        sawFailed || ReadText(node.dir / "health/pl-ch0.health.json").find(R"("state":"failed")") !=
                         std::string::npos;
    return sawFailed && node.UnitPid("ch0") != unit && !node.UnitFfmpeg("ch0").empty();
  })) << "failed seen: "
      << sawFailed << "\n"
      << ReadText(node.dir / "units/quorvex-ffmpeg@ch0.service.log") << node.AgentLogs();
  EXPECT_NE(ReadText(node.dir / "units/quorvex-ffmpeg@ch0.service.log").find("worker exited: "),
            std::string::npos);
  const pid_t again = node.UnitPid("ch0");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(node.UnitPid("ch0"), again) << "the channel kept restarting";
  Figure("ffmpeg kill -9 under a worker", HasFailure() ? 0 : 1, 0, 1);
}

}  // namespace
}  // namespace quorvex::fault
