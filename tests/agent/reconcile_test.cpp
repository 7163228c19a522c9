// One reconcile pass at a time, driven by hand: the decisions per channel,
// what survives failures, and the monitor tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fakes.h"

namespace quorvex::agent::fakes {
namespace {

using Calls = std::vector<std::string>;

// Each test sets the fake units, hands over a document with want() and runs single passes by hand.
// No agent task runs in between, so state changes only through the test's own steps.
class ReconcileTest : public ::testing::Test {
 protected:
  Harness h;
  base::Context ctx = base::Context::Background();

  // With authoritative true the document counts as the control plane's own word; false stands for
  // one read from the cache.
  void want(std::vector<contract::Pipeline> ps, bool authoritative = true) {
    h.peer().ingest(document(std::move(ps)), authoritative);
  }
  // takeCalls empties the log, so each result covers this pass alone. It also sorts, so
  // "reset-failed a" ahead of "restart a" in an expectation is alphabetical and proves nothing
  // about the order of issue.
  Calls pass() {
    h.peer().reconcile(ctx);
    return h.units->takeCalls();
  }
};

TEST_F(ReconcileTest, RestartedAgentAdoptsRunningUnitsAndRestartsOnlyOnANewGeneration) {
  std::vector<contract::Pipeline> ps;
  for (int i = 0; i < 20; i++) {
    ps.push_back(pipeline(fmt::format("ch{:02}", i), 3));
    h.units->active.insert(ps.back().slug);
  }
  want(ps);
  EXPECT_THAT(pass(), IsEmpty()) << "adoption touches no unit";
  for (const auto& p : ps) EXPECT_EQ(h.peer().appliedGeneration(p.slug), 3) << p.slug;

  // Index 7 is ch07, as the slugs were numbered from ch00; the other 19 stay at generation 3 and
  // must get no command.
  ps[7].generation = 4;
  want(ps);
  EXPECT_THAT(pass(), ElementsAre("reset-failed ch07", "restart ch07"));
  EXPECT_EQ(h.peer().appliedGeneration("ch07"), 4);
  EXPECT_THAT(pass(), IsEmpty()) << "a second pass does nothing";
}

TEST_F(ReconcileTest, FailedUnitCommandsAreRetriedOnTheNextPass) {
  h.units->active.insert("a");
  want({pipeline("a", 1), pipeline("b", 1)});
  EXPECT_THAT(pass(), ElementsAre("reset-failed b", "start b"));

  want({pipeline("a", 2), pipeline("b", 1)});
  h.units->failing = {"restart a"};
  // The fake put b in the active set when its start succeeded, so it has to be taken out by hand
  // for the next pass to see an inactive unit.
  h.units->active.erase("b");  // b keeps failing after its start
  h.units->failing.insert("start b");
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "reset-failed b", "restart a", "start b"));
  EXPECT_EQ(h.lines->count("unit a: exit status 1"), 1);
  EXPECT_EQ(h.lines->count("unit b: exit status 1"), 1);
  EXPECT_EQ(h.peer().appliedGeneration("a"), 1) << "nothing recorded for a failed restart";

  // Nothing was recorded or became active, so the same differences remain: a is applied at 1 but
  // wanted at 2, and b is still inactive.
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "reset-failed b", "restart a", "start b"));
  h.units->failing.clear();
  // The fake logs a call before deciding whether it fails, so the successful retry shows the same
  // four commands; only the state afterwards differs.
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "reset-failed b", "restart a", "start b"));
  EXPECT_EQ(h.peer().appliedGeneration("a"), 2);
  EXPECT_THAT(pass(), IsEmpty());
}

TEST_F(ReconcileTest, StopCommandStopsAndForgetsTheChannel) {
  auto slate = effstore::Effective{"slate", {"ffmpeg", "slate"}};
  // Both channels get an effective argv and a failover state, but only "on" has an active unit.
  // This shows that forgetting a channel does not depend on a stop command being sent.
  for (const char* s : {"on", "off"}) {
    ASSERT_TRUE(h.eff->Write(s, slate));
    h.peer().putChannel(
        s, ChannelState{.id = std::string("pl-") + s, .mode = "slate", .slateArgv = {}});
    h.peer().setMode(s, std::string("pl-") + s, kModeSlate);
  }
  h.units->active.insert("on");
  want({pipeline("on", 1)});
  EXPECT_THAT(pass(), IsEmpty());  // adopted
  ASSERT_EQ(h.peer().appliedGeneration("on"), 1);

  auto on = pipeline("on", 1), off = pipeline("off", 1);
  on.command = off.command = "stop";
  want({on, off});
  EXPECT_THAT(pass(), ElementsAre("stop on")) << "an inactive unit gets no command";
  EXPECT_EQ(h.peer().appliedGeneration("on"), std::nullopt);
  for (const char* s : {"on", "off"}) {
    // Load nests two answers: the outer one says the read worked, the inner one whether an argv is
    // stored. Removal means a good read that finds nothing.
    auto loaded = h.eff->Load(s);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value()) << s << ": effective argv removed";
  }
  EXPECT_TRUE(h.peer().modesByID().empty());
  EXPECT_THAT(pass(), IsEmpty());
}

// Every start or restart of a channel holds its input first; a stopped
// channel gets no monitors (it reports no samples, and its checks would
// take slots from channels on air), and a channel started again gets them.
TEST_F(ReconcileTest, StartsHoldTheInputAndStoppedChannelsHaveNoMonitors) {
  want({pipeline("a", 1)});
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "start a"));
  want({pipeline("a", 2)});
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"));
  // The log is emptied after each pass, so both holds count from zero. A hold made between
  // reset-failed and start would read "after 1 commands".
  EXPECT_THAT(h.holds, ElementsAre("pl-a after 0 commands", "pl-a after 0 commands"));
  // The restart for generation 2 left the running monitor alone, hence one start over two passes.
  EXPECT_EQ(h.monitors.startsOf("pl-a"), 1);
  EXPECT_EQ(h.monitors.running.load(), 1);

  // The generation stays at 2, so the command alone causes the stop.
  auto stopped = pipeline("a", 2);
  stopped.command = "stop";
  want({stopped});
  EXPECT_THAT(pass(), ElementsAre("stop a"));
  EXPECT_EQ(h.monitors.running.load(), 0) << "the stopped channel's monitors ended";
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(h.monitors.startsOf("pl-a"), 1) << "none started for a stopped channel";

  want({pipeline("a", 2)});
  // The unit is inactive after the stop, so it is started, not restarted, although generation 2
  // had been applied before.
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "start a"));
  EXPECT_EQ(h.monitors.startsOf("pl-a"), 2);
  EXPECT_EQ(h.holds.size(), 3u);
}

TEST_F(ReconcileTest, UndesiredActiveUnitsStopOnlyOnTheControlPlanesWord) {
  h.units->active = {"keep", "gone"};
  want({pipeline("keep", 1)}, /*authoritative=*/false);
  EXPECT_THAT(pass(), IsEmpty()) << "a cached document stops nothing";

  // The same pipelines again; only the authoritative flag differs from the pass that stopped
  // nothing.
  want({pipeline("keep", 1)}, /*authoritative=*/true);
  h.units->failing = {"stop gone"};
  ASSERT_TRUE(h.eff->Write("gone", effstore::Effective{"slate", {"x"}}));
  EXPECT_THAT(pass(), ElementsAre("stop gone"));
  EXPECT_EQ(h.lines->count("stop gone: exit status 1"), 1);
  auto loaded = h.eff->Load("gone");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value()) << "forgotten even when the stop failed";
}

TEST_F(ReconcileTest, ListingFailureTouchesNothingAndIsLoggedOncePerStreak) {
  const std::string line =
      "reconcile: list active units: exit status 1: Failed to connect to bus: No such file or "
      "directory";
  want({pipeline("a", 1)});
  h.units->failList = true;
  h.units->listError = "exit status 1: Failed to connect to bus: No such file or directory";
  for (int i = 0; i < 3; i++) EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(h.lines->count(line), 1) << "one line for the whole streak";
  // Channel a is wanted, yet has no monitor: a pass that cannot list the units ends before the
  // monitors are brought in line.
  EXPECT_THAT(h.peer().monitorIDs(), IsEmpty()) << "monitors are not synchronised either";

  h.units->failList = false;
  // A successful listing ends the streak, and the start that was held back is made now.
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "start a"));
  h.units->failList = true;
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(h.lines->count(line), 2) << "a new streak after a success is logged again";
}

TEST_F(ReconcileTest, ListingCutShortByTheAgentsEndIsNotLogged) {
  want({pipeline("a", 1)});
  h.units->failList = true;
  h.units->listError = "signal: killed";
  // The context is cancelled before the pass, and the fake still returns its error whatever the
  // context says. The pass therefore has to look at its own context to tell an ending agent from a
  // failed listing.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  h.peer().reconcile(ended);
  EXPECT_THAT(h.units->takeCalls(), IsEmpty());
  EXPECT_EQ(h.lines->count("reconcile: list active units: signal: killed"), 0);
}

TEST_F(ReconcileTest, ChannelHeldOffAirIsNotStarted) {
  h.peer().putChannel(
      "a", ChannelState{.id = "pl-a", .mode = std::string(kModeStopped), .slateArgv = {}});
  want({pipeline("a", 1), pipeline("b", 1)});
  // Both units are inactive and wanted; b's start shows that the pass ran and that only the stored
  // mode kept a down.
  EXPECT_THAT(pass(), ElementsAre("reset-failed b", "start b"));
}

TEST_F(ReconcileTest, MissingAssetKeepsTheRunningUnitAtItsGeneration) {
  // The asset's content and digest; the server behind the URL refuses.
  const std::string content = "hello\n";
  const contract::Asset asset{"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03",
                              "txt", "http://127.0.0.1:1/slate.txt"};
  h.units->active.insert("a");
  want({pipeline("a", 1)});
  EXPECT_THAT(pass(), IsEmpty());

  auto next = pipeline("a", 2);
  next.assets = std::vector<contract::Asset>{asset};
  want({next});
  // The fetch fails before any unit command, so the old process stays up and generation 1 stays
  // recorded, which makes the next pass try again.
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(h.lines->count("assets a: assets: fetch " + asset.sha), 1);
  EXPECT_EQ(h.peer().appliedGeneration("a"), 1);

  fs::create_directories(h.dir / "assets");
  // The materializer's directory holds files named by digest and extension, so this one satisfies
  // the asset without a fetch. The temporary stream closes at the end of the statement, so the
  // content is on disk before the pass.
  std::ofstream(h.dir / "assets" / (asset.sha + ".txt")) << content;
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"));
  EXPECT_EQ(h.peer().appliedGeneration("a"), 2);
}

TEST_F(ReconcileTest, MonitorsFollowPipelineIDsAndRestartOnMonitorSettingsOnly) {
  contract::Settings s;  // the monitor settings stay as these from here on
  h.peer().applySettings(s);
  auto a = pipeline("a", 1), b = pipeline("b", 1);
  want({a, b});
  pass();
  ASSERT_TRUE(Eventually([&] { return h.monitors.running == 2; }, kTaskWait));
  EXPECT_THAT(h.peer().monitorIDs(), ElementsAre("pl-a", "pl-b"));
  // The first monitors' contexts: a restart cancels them within the pass.
  std::map<std::string, base::Context> first;
  {
    std::lock_guard lk(h.monitors.mu);
    // A copy is needed because a restarted monitor overwrites its entry in latest; the copied
    // contexts still tell whether the first monitors were cancelled.
    first = h.monitors.latest;
  }
  auto ended = [&](const std::string& id) { return first.at(id).Done(); };

  // A new input URL or slug under the same id keeps the monitor.
  a.input.url = "udp://239.0.0.9:5000";
  auto renamed = b;
  // Only the slug changes; the id stays "pl-b", and monitors are keyed by id.
  renamed.slug = "b2";
  want({a, renamed});
  pass();
  EXPECT_FALSE(ended("pl-a"));
  EXPECT_FALSE(ended("pl-b"));

  s.preview.ttl_seconds = 99;  // not a monitor setting
  h.peer().applySettings(s);
  pass();
  EXPECT_FALSE(ended("pl-a"));

  s.ts_monitor.interval_seconds = 30;
  h.peer().applySettings(s);
  pass();
  EXPECT_TRUE(ended("pl-a"));
  EXPECT_TRUE(ended("pl-b"));
  ASSERT_TRUE(Eventually(
      [&] { return h.monitors.startsOf("pl-a") == 2 && h.monitors.startsOf("pl-b") == 2; },
      kTaskWait));
  {
    std::lock_guard lk(h.monitors.mu);
    // The URL changed several passes ago without a restart; the monitor receives it only now, with
    // the restart the settings caused.
    EXPECT_EQ(h.monitors.urls["pl-a"], "udp://239.0.0.9:5000");
  }
  ASSERT_TRUE(Eventually([&] { return h.monitors.running == 2; }, kTaskWait));
  // Checked again once both run, to catch a surplus third start.
  EXPECT_EQ(h.monitors.startsOf("pl-a"), 2);

  want({a});
  pass();
  EXPECT_TRUE(ended("pl-b"));
  {
    std::lock_guard lk(h.monitors.mu);
    // Dropping b must not disturb a: the context of a's second monitor is still live.
    EXPECT_FALSE(h.monitors.latest.at("pl-a").Done());
  }
  ASSERT_TRUE(Eventually([&] { return h.monitors.running == 1; }, kTaskWait));
  EXPECT_THAT(h.peer().monitorIDs(), ElementsAre("pl-a"));
}

TEST(ReconcileMonitorsOff, NoMonitorFunctionStartsNothing) {
  Harness h(/*withMonitors=*/false);
  h.peer().ingest(document({pipeline("a", 1)}), true);
  h.peer().reconcile(base::Context::Background());
  EXPECT_THAT(h.peer().monitorIDs(), IsEmpty());
}

}  // namespace
}  // namespace quorvex::agent::fakes
