// The agent's boot, documents and settings, its loop on a manual clock, and
// the reports it composes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "contract/reports.h"
#include "fakes.h"

namespace quorvex::agent::fakes {
namespace {

void setJitterOf(Harness& h, config::Duration j) {
  auto c = Harness::runtime();
  c.SlateAfterJitter = j;
  h.agent->SetRuntime(c);
}

// Runs the agent in a thread of its own until stopped.
class Running {
 public:
  explicit Running(Harness& h) : h_(h) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { result_ = h_.agent->Run(ctx_); });
  }
  ~Running() { stop(); }
  // The main loop and the health, re-pull and input-watch tasks all wait.
  void idle() { h_.clock.AwaitWaiters(4); }
  base::Status stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Harness& h_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Status result_;
};

TEST(BootTest, ControlPlaneDownWithoutCacheStartsEmptyAndStopsNothing) {
  Harness h;
  h.units->active = {"old"};
  {
    Running r(h);
    r.idle();
    ASSERT_TRUE(Eventually([&] { return h.units->listCount() >= 1; }, kTaskWait));
    EXPECT_TRUE(r.stop());
  }
  EXPECT_THAT(h.units->takeCalls(), IsEmpty());
  EXPECT_EQ(h.lines->count("boot pull desired failed (dial tcp: connection refused) — holding "
                           "from local cache"),
            1);
  EXPECT_EQ(h.cp->capsPosts(), 1u) << "capabilities are published at start";
}

TEST(BootTest, CacheBootStartsCachedChannelsAndStopsStrangersOnlyAfterAPull) {
  Harness h;
  ASSERT_TRUE(h.cache->Save(document({pipeline("a", 1)})));
  h.units->active = {"stranger"};
  Running r(h);
  r.idle();
  ASSERT_TRUE(Eventually([&] { return h.units->listCount() >= 1; }, kTaskWait));
  EXPECT_THAT(h.units->takeCalls(), ElementsAre("reset-failed a", "start a"));
  auto [desired, authoritative] = h.peer().snapshot();
  EXPECT_FALSE(authoritative);

  // The control plane comes back; the first re-pull is one interval after start.
  h.cp->serve(document({pipeline("a", 1)}));
  h.clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return h.units->listCount() >= 2; }, kTaskWait));
  r.idle();
  EXPECT_TRUE(Eventually([&] { return !h.units->takeCalls().empty(); }, kTaskWait));
  EXPECT_EQ(h.units->active, std::set<std::string>{"a"}) << "the stranger is stopped";
}

TEST(BootTest, CorruptCacheIsLoggedAndTheAgentRuns) {
  Harness h;
  std::ofstream(h.dir / "desired.json") << "{not json";
  h.peer().bootLoadDesired(base::Context::Background());
  EXPECT_EQ(h.lines->count("desired cache load: "), 1);
  EXPECT_TRUE(h.peer().snapshot().first.empty());
}

TEST(IngestTest, AuthoritativeDocumentsAreCachedAsReceived) {
  Harness h;
  auto d = document({pipeline("a", 1), pipeline("b", 2)});
  h.peer().ingest(d, false);
  auto none = h.cache->Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "a cached document is not written back";

  h.peer().ingest(d, true);
  auto saved = h.cache->Load();
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ(**saved, d);

  // Two pipelines with one slug: the later wins.
  auto dup = pipeline("a", 9);
  d.pipelines->push_back(dup);
  h.peer().ingest(d, true);
  EXPECT_EQ(h.peer().snapshot().first.at("a").generation, 9);
}

// A cache that cannot be written (read-only or full disk) fails every
// re-pull: said once per streak, with the recovery, not once a re-pull.
TEST(IngestTest, CacheSaveFailureIsLoggedOncePerStreak) {
  Harness h;
  auto readFile = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto d = document({pipeline("a", 1)});
  h.peer().ingest(d, true);
  const std::string good = readFile(h.dir / "desired.json");
  // A directory in the way of the new file's rename.
  fs::remove(h.dir / "desired.json");
  fs::create_directories(h.dir / "desired.json");
  for (int i = 0; i < 3; ++i) h.peer().ingest(d, true);
  EXPECT_EQ(h.lines->count("desired cache save: "), 1);
  fs::remove(h.dir / "desired.json");
  h.peer().ingest(d, true);
  EXPECT_EQ(h.lines->count("desired cache save recovered"), 1);
  EXPECT_EQ(readFile(h.dir / "desired.json"), good);
  fs::remove(h.dir / "desired.json");
  fs::create_directories(h.dir / "desired.json");
  h.peer().ingest(d, true);
  EXPECT_EQ(h.lines->count("desired cache save: "), 2) << "a new streak is said again";
}

TEST(IngestTest, PipelinesWhoseNamesCannotBeFileNamesAreSkipped) {
  Harness h;
  std::vector<contract::Pipeline> ps;
  // ':' and '+' are refused too: no unit of theirs could ever be started.
  for (const char* slug : {"", ".", "..", "a/b", "-x", "a*", "a b", "a:b", "a+b"}) {
    auto p = pipeline("ok", 1);
    p.slug = slug;
    p.id = "id-ok";
    ps.push_back(p);
  }
  auto badID = pipeline("good-slug", 1);
  badID.id = "../etc";
  ps.push_back(badID);
  auto nul = pipeline("ok", 1);
  nul.id = std::string("a\0b", 3);
  ps.push_back(nul);
  ps.push_back(pipeline("fine", 1));

  h.peer().ingest(document(ps), true);
  auto [m, auth] = h.peer().snapshot();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("fine"));
  EXPECT_EQ(h.lines->count("skip pipeline id "), 11);
  EXPECT_EQ(h.lines->count(R"(skip pipeline id "../etc" slug "good-slug": invalid pipeline id)"),
            1);
}

TEST(SettingsTest, AppliedLineOnlyOnChangeWithGoStyleDurations) {
  Harness h;
  contract::Settings s;
  s.agent_interval_seconds = 60;
  s.health_interval_seconds = 0;  // keeps 5s
  s.slate_after_jitter_ms = 1500;
  h.peer().applySettings(s);
  EXPECT_THAT(h.lines->take(), ElementsAre("t 1970/01/01 00:00:00 settings applied: agent=1m0s "
                                           "health=5s repull=1m0s jitter=1.5s "
                                           "nvenc_passthrough=false\n"));
  h.peer().applySettings(s);
  h.peer().applySettings(std::nullopt);
  EXPECT_THAT(h.lines->take(), IsEmpty()) << "nothing changed";
  EXPECT_EQ(h.agent->Runtime().AgentInterval, 60s);
  // What the monitors, previews and start gate read: the same settings.
  EXPECT_EQ(h.settings->Get().AgentInterval, 60s);
  EXPECT_EQ(h.settings->Get().SlateAfterJitter, 1500ms);

  // A re-pulled identical document still rewrites the cache.
  auto d = document({}, s);
  h.peer().ingest(d, true);
  fs::remove(h.dir / "desired.json");
  h.peer().ingest(d, true);
  EXPECT_TRUE(fs::exists(h.dir / "desired.json"));
  EXPECT_THAT(h.lines->take(), IsEmpty());
}

TEST(SettingsTest, PassthroughFlipPostsCapabilitiesOnceMore) {
  Harness h;
  contract::Cap nv{"nvenc", "RTX", 3, true, {"h264"}, {"b_frames"}};
  contract::Cap qsv{"qsv", "", 0, true, {"h264"}, {}};
  h.prober->caps = {nv, qsv};

  contract::Settings s;
  s.slate_after_jitter_ms = 5;  // some other change: no post
  h.peer().applySettings(s);
  s.nvenc_cuda_passthrough_ok = true;
  h.peer().applySettings(s);
  s.preview.max_concurrent = 7;
  h.peer().applySettings(s);
  ASSERT_TRUE(Eventually([&] { return h.cp->capsPosts() >= 1; }, kTaskWait));
  s.nvenc_cuda_passthrough_ok = false;  // turning it off is a change too
  h.peer().applySettings(s);
  ASSERT_TRUE(Eventually([&] { return h.cp->capsPosts() >= 2; }, kTaskWait));
  h.agent.reset();  // joins the posts' tasks
  ASSERT_EQ(h.cp->caps.size(), 2u);
  EXPECT_THAT(h.cp->caps[1].caps[0].encoder_features, ElementsAre("b_frames"));
  const auto& r = h.cp->caps[0];
  EXPECT_EQ(r.node_id, "n1");
  ASSERT_EQ(r.caps.size(), 2u);
  EXPECT_THAT(r.caps[0].encoder_features, ElementsAre("b_frames", "nvenc_cuda_passthrough_ok"));
  EXPECT_THAT(r.caps[1].encoder_features, IsEmpty());
  EXPECT_THAT(contract::ToJSON(r), HasSubstr(R"("backend":"qsv")"));
}

TEST(LoopTest, NewReconcileIntervalTakesEffectAtOnceAndZeroKeepsIt) {
  Harness h;
  h.cp->serve(document({pipeline("a", 1)}));
  Running r(h);
  r.idle();
  ASSERT_TRUE(Eventually([&] { return h.units->listCount() == 1; }, kTaskWait));
  EXPECT_EQ(h.peer().tickerPeriod(Task::Loop), 5s);

  contract::Settings s;
  s.agent_interval_seconds = 10;
  s.desired_repull_interval_seconds = 3600;
  h.agent->ApplyDesired(document({pipeline("a", 1)}, s));  // one kick
  ASSERT_TRUE(Eventually([&] { return h.units->listCount() == 2; }, kTaskWait));
  EXPECT_EQ(h.peer().tickerPeriod(Task::Loop), 10s);
  EXPECT_EQ(h.peer().tickerPeriod(Task::Repull), 3600s);

  s.agent_interval_seconds = 0;
  h.peer().applySettings(s);
  EXPECT_EQ(h.peer().tickerPeriod(Task::Loop), 10s) << "0 keeps the interval";

  r.idle();
  h.clock.Advance(5s);  // the old interval passes without a reconcile
  r.idle();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.units->listCount(), 2);
  h.clock.Advance(5s);
  EXPECT_TRUE(Eventually([&] { return h.units->listCount() == 3; }, kTaskWait));
  EXPECT_TRUE(r.stop());
}

// Pushes racing each other and the start of Run: whichever lands last, the
// tickers and the slate jitter follow the runtime configuration.
TEST(LoopTest, ConcurrentSettingsLeaveTickersAndJitterInStepWithTheConfiguration) {
  auto settingsOf = [](int k) {
    contract::Settings s;
    s.agent_interval_seconds = 10 + k;
    s.health_interval_seconds = 20 + k;
    s.desired_repull_interval_seconds = 30 + k;
    s.slate_after_jitter_ms = 1000 + k;
    return s;
  };
  Harness ref(false);  // the jitter offset each configuration should give
  auto inStep = [&ref](Harness& h) {
    const auto c = h.agent->Runtime();
    setJitterOf(ref, c.SlateAfterJitter);
    return h.peer().tickerPeriod(Task::Loop) == c.AgentInterval &&
           h.peer().tickerPeriod(Task::Health) == c.HealthInterval &&
           h.peer().tickerPeriod(Task::Repull) == c.RepullInterval &&
           h.peer().jitterOffset("news") == ref.peer().jitterOffset("news");
  };
  std::vector<std::string> out;
  {
    // Two pushes at once, many times over, on one running agent.
    Harness h(false);
    h.cp->serve(document({}));
    Running r(h);
    r.idle();
    for (int round = 0; round < 400; round++) {
      std::atomic<int> ready{0};
      auto push = [&](int k) {
        ready++;
        while (ready < 2) {
        }
        h.peer().ingest(document({}, settingsOf(k)), false);
      };
      std::thread a(push, 2 * round), b(push, 2 * round + 1);
      a.join();
      b.join();
      if (!inStep(h)) out.push_back(fmt::format("pushes, round {}", round));
    }
  }
  // A push landing while Run creates its tickers.
  for (int round = 0; round < 60; round++) {
    Harness h(false);
    h.cp->serve(document({}));
    std::atomic<bool> go{false};
    std::thread push([&] {
      while (!go) {
      }
      h.agent->ApplyDesired(document({}, settingsOf(round)));
    });
    Running r(h);
    go = true;
    push.join();
    r.idle();
    if (!inStep(h)) out.push_back(fmt::format("boot, round {}", round));
  }
  EXPECT_THAT(out, IsEmpty());
}

// Restarted monitors end: changing a monitor setting over and over leaves
// one monitor per pipeline, and every replaced one has returned.
TEST(LoopTest, RestartedMonitorsDoNotPileUp) {
  Harness h;
  h.peer().ingest(document({pipeline("a", 1)}), true);
  base::Context ctx = base::Context::Background();
  for (int i = 1; i <= 30; i++) {
    contract::Settings s;
    s.ts_monitor.interval_seconds = i;
    h.peer().applySettings(s);
    h.peer().reconcile(ctx);
    // The new monitor has started and the replaced one has returned.
    ASSERT_TRUE(Eventually(
        [&] { return h.monitors.startsOf("pl-a") == i && h.monitors.running == 1; }, kTaskWait))
        << "restart " << i;
  }
}

TEST(LoopTest, TwoPushesLeaveAtMostOnePendingKick) {
  Harness h;
  h.agent->ApplyDesired(document({pipeline("a", 1)}));
  h.agent->ApplyDesired(document({pipeline("a", 2)}));
  EXPECT_FALSE(h.peer().sendKick()) << "one kick is already pending";
  Running r(h);
  ASSERT_TRUE(Eventually([&] { return h.units->listCount() >= 2; }, kTaskWait));
  r.idle();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.units->listCount(), 2) << "the start pass and one kicked pass";
  EXPECT_TRUE(r.stop());
}

TEST(LoopTest, CancelEndsRunAndEveryTaskItStarted) {
  Harness h;
  h.cp->serve(document({pipeline("a", 1), pipeline("b", 1)}));
  Running r(h);
  r.idle();
  ASSERT_TRUE(Eventually([&] { return h.monitors.running == 2; }, kTaskWait));
  EXPECT_TRUE(r.stop());
  EXPECT_EQ(h.monitors.running, 0) << "Run returned with monitors still running";
  EXPECT_EQ(h.clock.Waiters(), 0u) << "a periodic task outlived Run";
}

// Health composition over real telemetry files.
TEST(HealthTest, StreamsAsReported) {
  Harness h;
  h.prober->health.cpu_count = 4;
  h.prober->health.ts = 1700000000;
  auto write = [&](std::string id, std::string state, std::string tail, std::string input) {
    contract::Telemetry t;
    t.pipeline_id = id;
    t.state = std::move(state);
    t.log_tail = std::move(tail);
    t.active_input = std::move(input);
    ASSERT_TRUE(h.streams->store().WriteHealth(id, t));
  };
  std::string longTail(6000, 'a');
  longTail += std::string(4000, 'b');
  write("s1-slate-running", "running", "noise", "");
  write("s2-live-running", "running", "", "backup");
  write("s3-nomode-running", "running", "", "");
  write("s4-slate-failed", "failed", longTail, "");
  h.peer().setMode("s1-slate-running", "s1-slate-running", kModeSlate);
  h.peer().setMode("s2-live-running", "s2-live-running", kModeLive);
  h.peer().setMode("s4-slate-failed", "s4-slate-failed", kModeSlate);

  h.peer().publishHealth(base::Context::Background());
  ASSERT_EQ(h.cp->health.size(), 1u);
  const auto& r = h.cp->health[0];
  EXPECT_EQ(r.node_id, "n1");
  EXPECT_EQ(r.image_version, "1.2.3");
  EXPECT_EQ(r.node, h.prober->health);
  ASSERT_EQ(r.streams.size(), 4u);
  struct Want {
    const char* state;
    std::size_t tail;
    const char* input;
  } want[] = {{"degraded", 0, "primary"},
              {"running", 0, "backup"},
              {"running", 0, "primary"},
              {"failed", 4096, "primary"}};
  for (std::size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(r.streams[i].pipeline_id);
    EXPECT_EQ(r.streams[i].state, want[i].state);
    EXPECT_EQ(r.streams[i].log_tail.size(), want[i].tail);
    EXPECT_EQ(r.streams[i].active_input, want[i].input);
  }
  EXPECT_EQ(r.streams[3].log_tail, longTail.substr(longTail.size() - 4096));
  EXPECT_EQ(h.streams->store().LoadHealth("s1-slate-running")->log_tail, "noise")
      << "stored files are not changed";
  EXPECT_THAT(contract::ToJSON(r), ::testing::Not(HasSubstr(R"("log_tail":"noise")")));
}

TEST(HealthTest, NoStreamsIsNullAndStillSentEveryIntervalFailuresLogged) {
  Harness h;
  h.cp->failHealth = true;
  h.cp->serve(document({}));
  Running r(h);
  ASSERT_TRUE(Eventually([&] { return h.cp->healthPosts() == 1; }, kTaskWait));
  r.idle();
  h.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return h.cp->healthPosts() == 2; }, kTaskWait));
  // A control plane that stays down is one line, however many posts fail;
  // the first success says how many did.
  r.idle();
  {
    std::lock_guard lk(h.cp->mu);
    h.cp->failHealth = false;
  }
  h.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return h.cp->healthPosts() == 3; }, kTaskWait));
  // The line is written after the post returns, and only if the run goes on.
  ASSERT_TRUE(Eventually(
      [&] { return h.lines->count("publish health: posted again after 2 failed posts") == 1; },
      kTaskWait));
  EXPECT_TRUE(r.stop());
  std::lock_guard lk(h.cp->mu);
  EXPECT_THAT(contract::ToJSON(h.cp->health[1]), HasSubstr(R"("streams":null)"));
  EXPECT_EQ(h.lines->count("publish health: cp down"), 1);
}

// A post cut short because the run is ending is no failure worth a line.
TEST(HealthTest, PostCutShortByTheEndOfTheRunIsNotLogged) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  h.peer().publishHealth(ctx);
  ASSERT_EQ(h.cp->healthPosts(), 1u);
  EXPECT_EQ(h.lines->count("publish health"), 0);
}

}  // namespace
}  // namespace quorvex::agent::fakes
