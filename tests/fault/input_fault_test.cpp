// A udp_ts input flaps: lost for three slate thresholds, back for three,
// again and again. Each flap may cost the channel its switch to the slate
// and its switch back, never more; no restart storm; the channel ends live.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "document.h"
#include "input_samples.h"
#include "support/node_harness.h"

namespace quorvex::fault {
namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Eventually;

TEST(InputFault, FlappingInputCostsAtMostTwoRestartsPerFlapAndEndsLive) {
  // Slate after 1 s stands for the default 5 s; 3 s lost / 3 s back for the
  // field's 6 s / 6 s.
  constexpr int kFlaps = 5;
  constexpr auto kHalf = 3s;
  testsupport::Node node("input-flap");
  node.UseSleepingWorkers();
  node.WrapSystemctl();
  Channel a;
  a.udpInput = "udp://127.0.0.1:9";
  a.slateAfter = 1;
  ASSERT_NE(node.StartCP(Document({{"a", a}})), 0);
  InputSamples input(node.dir / "health/pl-a.ts.json");
  auto& agent = node.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node.UnitPid("a") != 0; })) << agent.Stderr();
  const auto eff = node.dir / "state/effective/a.eff.json";
  const std::size_t callsBefore = node.SystemctlCalls().size();
  int slated = 0;
  for (int flap = 0; flap < kFlaps; ++flap) {
    input.Set(false);
    std::this_thread::sleep_for(kHalf);
    slated += std::filesystem::exists(eff);
    input.Set(true);
    std::this_thread::sleep_for(kHalf);
  }
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(eff); })) << agent.Stderr();
  EXPECT_NE(node.UnitPid("a"), 0);
  std::this_thread::sleep_for(2s);
  const std::string calls = node.SystemctlCalls().substr(callsBefore);
  // "start" and "restart" alike.
  const int restarts = CountOf(calls, "start quorvex-ffmpeg@a");
  const int toSlate = CountOf(agent.Stderr(), "channel a → slate (input lost)");
  const int toLive = CountOf(agent.Stderr(), "channel a → live (input recovered)");
  EXPECT_GE(slated, kFlaps - 1) << "the losses did not reach the slate";
  EXPECT_LE(restarts, 2 * kFlaps) << calls;
  EXPECT_EQ(restarts, toSlate + toLive) << "restarts beyond the switches\n" << calls;
  EXPECT_EQ(toSlate, toLive) << "the channel did not end live";
  fmt::print(
      "input flapping: {} flaps of {} s lost / {} s back, {} to slate, {} back live, {} "
      "unit restarts ({:.1f} per flap)\n",
      kFlaps, kHalf.count(), kHalf.count(), toSlate, toLive, restarts, double(restarts) / kFlaps);
  Figure("udp_ts input flapping", slated, 0, restarts - toSlate - toLive);
}

}  // namespace
}  // namespace quorvex::fault
