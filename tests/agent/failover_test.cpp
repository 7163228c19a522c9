// Channel failover on a manual clock, over real effective-argv and telemetry
// files: the rules that judge an input, every transition between live, slate
// and off-air with its timing, failures that must be retried, an agent
// restart while slated, and the tracker running against reconciliation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <thread>

#include "../sdnotify/manager_socket.h"
#include "fakes.h"

namespace quorvex::agent::fakes {
namespace {

using Calls = std::vector<std::string>;
using Argv = std::vector<std::string>;

// The slate command line that channelOf() gives a pipeline. The tests compare it with what the
// moves carry, what the effective file holds and what the channel state remembers, so a test of a
// changed slate needs an argv that differs from this one.
const Argv kSlate = {"ffmpeg", "-loop", "1", "-i", "slate.png"};

// Builds on pipeline() and adds what the tracker needs. The id comes out as "pl-" plus the slug,
// which the helpers below rely on. A slateAfter of 0 does not mean at once but the default of 5 s,
// while a stopAfter of 0 means the channel stays on its slate with no time limit.
contract::Pipeline channelOf(const std::string& slug, std::int64_t slateAfter = 0,
                             std::int64_t stopAfter = 0) {
  auto p = pipeline(slug, 1);
  p.slate.argv = kSlate;
  p.thresholds.slate_after_seconds = slateAfter;
  p.thresholds.stop_after_seconds = stopAfter;
  return p;
}

// Starts from Harness::runtime(), not from the agent's present configuration, so settings applied
// earlier are overwritten. Call it before ingesting a document with settings, and again after
// RestartAgent().
void setJitter(Harness& h, config::Duration j) {
  auto c = Harness::runtime();
  c.SlateAfterJitter = j;
  h.agent->SetRuntime(c);
}

// Input samples as the input monitor writes them.
contract::TsAnalyze goodSample() {
  return {.pat_present = true, .pmt_present = true, .bitrate_kbps = 3000, .pid = 7};
}
// The measured bitrate of 0 is what makes this a loss. The PAT and PMT flags are left unset, and
// an unset field does not count against an input.
contract::TsAnalyze lostSample() { return {.bitrate_kbps = 0, .pid = 7}; }

// A test states the desired pipelines with want(), writes the files that the input monitor and the
// worker would write with sample() and worker(), then runs the tracker by hand with pass(). No
// agent thread runs here and time moves only through h.clock.Advance(), so a test decides exactly
// which instant a pass sees.
class TrackTest : public ::testing::Test {
 protected:
  Harness h;
  base::Context ctx = base::Context::Background();

  // The tests state the jitter they use; none unless they do.
  void SetUp() override { jitter(0ms); }
  void jitter(config::Duration j) { setJitter(h, j); }
  // Replaces the whole desired document, so a test that adds a channel must list the earlier ones
  // again. The false marks the document as not authoritative, and it is therefore not written to
  // the agent's cache.
  void want(std::vector<contract::Pipeline> ps) { h.peer().ingest(document(std::move(ps)), false); }
  // Runs one tracker pass and drains the recorded unit commands. Commands issued before the pass
  // and not yet taken, such as those of a reconcile, would show up in the result, so tests that
  // reconcile first call takeCalls() themselves.
  Calls pass() {
    h.peer().watchInputsOnce(ctx);
    return h.units->takeCalls();
  }
  // Samples carry whole seconds. Rounding down keeps a stamp from lying ahead of the clock: at 5.5
  // s it gives 5.
  std::int64_t unixNow() const {
    return std::chrono::floor<std::chrono::seconds>(h.clock.WallNow().time_since_epoch()).count();
  }
  // A sample stamped now unless it carries a time of its own.
  void sample(const std::string& slug, contract::TsAnalyze s) {
    if (s.ts == 0) s.ts = unixNow();
    // A failed assertion in a helper returns from the helper alone; the calling test runs on,
    // though it is marked as failed. The same holds for worker() and slateNow().
    ASSERT_TRUE(h.streams->store().WriteTs("pl-" + slug, s));
  }
  // Writes the worker's record, stamped now. The stall flag counts only with the state "running".
  // The uptime tells the tracker when this worker started, which decides whether an unstalled
  // worker ends a loss: one that started after the loss began does not.
  void worker(const std::string& slug, std::string_view state, bool stall,
              std::int64_t uptime = 0) {
    contract::Telemetry t{
        .pipeline_id = "pl-" + slug, .pid = 9, .ts = unixNow(), .state = std::string(state)};
    t.input.video_stall = stall;
    t.uptime_seconds = uptime;
    ASSERT_TRUE(h.streams->store().WriteHealth("pl-" + slug, t));
  }
  // Reads the tracker's own state, which is keyed by slug. The text for a missing channel lets a
  // comparison fail with a readable message instead of dereferencing an empty optional.
  std::string mode(const std::string& slug) const {
    auto s = h.peer().channelState(slug);
    return s ? s->mode : "(none)";
  }
  // Reads the modes kept for reporting, which are keyed by pipeline id. They are checked beside
  // mode() because the two maps must change together when a channel switches, is cleared or gets a
  // new pipeline id.
  std::string reported(const std::string& slug) const {
    auto m = h.peer().modesByID();
    auto it = m.find("pl-" + slug);
    return it == m.end() ? "(none)" : it->second;
  }
  // Keeps a failed load apart from an absent record. Both come back as nullopt, but the failure is
  // also recorded against the test, so a check that no record exists cannot pass because the file
  // was unreadable.
  std::optional<effstore::Effective> effective(const std::string& slug) {
    auto r = h.eff->Load(slug);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // Replaces the effective directory with a file, so every write fails.
  void breakEffDir() {
    // The records in the directory are lost as well. mendEffDir() brings back an empty directory,
    // so a test that needs the earlier record afterwards has to write it again.
    fs::remove_all(h.dir / "effective");
    std::ofstream(h.dir / "effective") << "x";
  }
  void mendEffDir() {
    fs::remove(h.dir / "effective");
    fs::create_directories(h.dir / "effective");
  }
  // Drives a live channel to slate through a lost input: the pass that sees
  // the loss, then the one at the threshold.
  void slateNow(const std::string& slug, base::Clock::duration threshold = 5s) {
    // The channel must be live with no loss begun, and the threshold must equal its slate_after
    // plus its jitter offset: 5 s by default, 5220 ms for slug a with 3 s of jitter. The lost
    // sample stays on disk, so later passes see no recovery until the test writes another one.
    sample(slug, lostSample());
    ASSERT_THAT(pass(), IsEmpty());
    h.clock.Advance(threshold);
    ASSERT_THAT(pass(), ElementsAre("reset-failed " + slug, "restart " + slug));
    ASSERT_EQ(mode(slug), "slate");
  }
};

TEST(TrackRules, SampleHealthArgvEqualityAndJitter) {
  struct SampleCase {
    const char* name;
    contract::TsAnalyze s;
    bool healthy;
  };
  // A field that was not measured is no evidence against the input. Only a flag that is present
  // and false, or a measured bitrate of 0 or less, makes the reading unhealthy; 1 kbps is already
  // enough.
  const SampleCase samples[] = {
      {"all measured", goodSample(), true},
      {"only pid and ts", {.pid = 7, .ts = 1}, true},
      {"no PAT", {.pat_present = false, .pmt_present = true, .bitrate_kbps = 3000}, false},
      {"no PMT", {.pat_present = true, .pmt_present = false, .bitrate_kbps = 3000}, false},
      {"bitrate 0", {.bitrate_kbps = 0}, false},
      {"negative bitrate", {.bitrate_kbps = -1}, false},
      {"bitrate 1", {.bitrate_kbps = 1}, true},
  };
  for (const auto& c : samples) EXPECT_EQ(tsReadingHealthy(c.s), c.healthy) << c.name;

  EXPECT_TRUE(equalArgv({}, {}));
  EXPECT_TRUE(equalArgv({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(equalArgv({"a", "b"}, {"a"}));
  EXPECT_FALSE(equalArgv({"a"}, {"a", ""}));
  EXPECT_FALSE(equalArgv({"a", "b"}, {"a", "c"}));

  // The offset depends on the slug, so channels that lose the same source need not switch
  // together, and it is the same at each call. In these rows it stays below the jitter, which is
  // why 1 ms of jitter gives 0, and a jitter of 0 or less gives none.
  struct JitterCase {
    const char* slug;
    config::Duration jitter;
    std::chrono::milliseconds offset;
  };
  // Other tests build on the same figures: 220 ms for slug a and 2077 ms for slug b at 3 s of
  // jitter. A change in how the offset is derived means changing those tests too.
  const JitterCase jitters[] = {
      {"a", 3s, 220ms}, {"b", 3s, 2077ms}, {"news-1", 3s, 480ms}, {"a", 7ms, 5ms},
      {"a", 0ms, 0ms},  {"a", -3s, 0ms},   {"a", 1ms, 0ms},
  };
  for (const auto& c : jitters) {
    Harness h;
    setJitter(h, c.jitter);
    EXPECT_EQ(h.peer().jitterOffset(c.slug), c.offset) << c.slug << " " << c.jitter.count();
    auto p = channelOf(c.slug, 2);
    // The offset is added to whichever base applies. For slug b with 3 s of jitter, a threshold of
    // 2 s gives 4077 ms, and a threshold of 0 or -2 falls back to 5 s and gives 7077 ms.
    EXPECT_EQ(h.peer().slateAfter(p), 2s + c.offset) << c.slug;
    p.thresholds.slate_after_seconds = 0;
    EXPECT_EQ(h.peer().slateAfter(p), 5s + c.offset) << "0 means 5 s";
    p.thresholds.slate_after_seconds = -2;
    EXPECT_EQ(h.peer().slateAfter(p), 5s + c.offset) << "less than 0 means 5 s";
  }
}

// Every combination of what the input monitor and the worker last wrote.
TEST_F(TrackTest, LossRuleOverInputSampleAndWorkerRecord) {
  struct Input {
    const char* name;
    std::optional<contract::TsAnalyze> s;  // nullopt: no file
    const char* raw;                       // written verbatim when set
    bool healthy;
  };
  // A file that is absent or cannot be decoded counts as healthy: the tracker takes a channel off
  // its live input on evidence of a loss, not on a lack of evidence.
  const Input inputs[] = {
      {"no sample", std::nullopt, nullptr, true},
      {"good", goodSample(), nullptr, true},
      {"only pid and ts", contract::TsAnalyze{.pid = 7, .ts = 5}, nullptr, true},
      {"bitrate 0", lostSample(), nullptr, false},
      {"no PAT", contract::TsAnalyze{.pat_present = false}, nullptr, false},
      {"undecodable file", std::nullopt, "{\"pat_present\":", true},
  };
  struct Worker {
    const char* name;
    const char* state;  // nullptr: no record
    bool stall;
    bool stalled;
  };
  // The stall flag is believed only from a worker that says it is running. In a failed or degraded
  // record it is ignored, and the sample alone decides.
  const Worker workers[] = {
      {"no record", nullptr, false, false},
      {"running", "running", false, false},
      {"running, stalled", "running", true, true},
      {"failed, stall flag", "failed", true, false},
      {"degraded, stall flag", "degraded", true, false},
  };
  auto p = channelOf("a");
  // Shares the id, and so the files, with p and differs in the input kind alone. Whatever the
  // files say, its result must be false, which shows that the kind is checked apart from the
  // readings.
  auto other = p;
  other.input.kind = "srt";
  // Both files are cleared before each pair, because a row that stands for an absent file writes
  // nothing and would otherwise be judged on what the previous pair left behind.
  for (const auto& in : inputs) {
    for (const auto& w : workers) {
      (void)h.streams->store().ClearTs("pl-a");
      (void)h.streams->store().ClearHealth("pl-a");
      if (in.s) sample("a", *in.s);
      if (in.raw) std::ofstream(h.dir / "health" / "pl-a.ts.json") << in.raw;
      if (w.state) worker("a", w.state, w.stall);
      // Either source is enough to call the input lost, so a good sample does not outweigh a
      // stalled worker, nor a running worker a lost sample.
      const bool lost = w.stalled || !in.healthy;
      EXPECT_EQ(h.peer().liveInputLost(p), lost) << in.name << " / " << w.name;
      EXPECT_FALSE(h.peer().liveInputLost(other)) << in.name << " / " << w.name;
    }
  }
}

// When a lost input takes a channel to its slate; decided by judge alone,
// then carried out by whole passes.
struct SlateEntryCase {
  const char* name;
  std::string slug;
  std::int64_t slateAfter;
  config::Duration jitter;
  std::vector<bool> lost;  // per pass, 1 s apart
  int slatePass;           // -1: never
};
// Passes come at 0, 1, 2 s and so on, and the loss starts at the first lost pass. A threshold of
// 2.220 s is thus met at pass 3, and one of 3.077 s at pass 4. In the restarted count the new loss
// starts at pass 3, so 2 s later is pass 5. The flapping row has no loss longer than 1 s. In the
// last row adding the jitter to the largest threshold must not wrap round to a small or negative
// time.
const SlateEntryCase kSlateEntries[] = {
    {"default threshold", "a", 0, 0ms, std::vector<bool>(8, true), 5},
    {"negative threshold means 5 s", "a", -3, 0ms, std::vector<bool>(8, true), 5},
    {"2 s plus 220 ms of jitter", "a", 2, 3s, std::vector<bool>(6, true), 3},
    {"1 s plus 2077 ms of jitter", "b", 1, 3s, std::vector<bool>(6, true), 4},
    {"a healthy pass restarts the count",
     "a",
     2,
     0ms,
     {true, true, false, true, true, true, true},
     5},
    {"flapping never lasts", "a", 2, 0ms, {true, true, false, true, true, false, true}, -1},
    {"largest threshold", "a", INT64_MAX, 3s, std::vector<bool>(4, true), -1},
};

TEST(TrackJudge, GoesToSlateAtTheFirstTickAtOrAfterLossStartPlusThreshold) {
  for (const auto& c : kSlateEntries) {
    SCOPED_TRACE(c.name);
    const auto p = channelOf(c.slug, c.slateAfter);
    const PipelineMap desired{{c.slug, p}};
    std::map<std::string, ChannelState> states{
        {c.slug, ChannelState{.id = p.id, .mode = "live", .slateArgv = {}}}};
    // Must not be zero: a default time_point means that a streak has not begun, so a loss starting
    // at zero could not be told from no loss.
    const base::Clock::time_point start{100s};
    int slatedAt = -1;
    // Ends at the first transition. judge only decides and leaves the mode at live, so without a
    // pass to carry the move out, the loss would still be due on the next round.
    for (std::size_t i = 0; i < c.lost.size() && slatedAt < 0; i++) {
      const auto now = start + static_cast<int>(i) * 1s;
      const std::map<std::string, InputReading> readings{
          {c.slug, {.ts = c.lost[i] ? lostSample() : goodSample()}}};
      // The loss of a live channel is timed on now alone, so wallNow and the samples' own stamps
      // can stay at zero here.
      auto v = judge(
          {.now = now, .wallNow = {}, .jitter = c.jitter, .desired = desired, .readings = readings},
          states);
      // The start of the loss lives in the states that judge returns. Feeding them into the next
      // call is what lets the loss grow from pass to pass.
      states = std::move(v.states);
      EXPECT_EQ(states.at(c.slug).mode, "live") << "judge changes no mode";
      if (c.lost[i]) {
        EXPECT_NE(states.at(c.slug).unhealthySince, base::Clock::time_point{}) << "pass " << i;
      } else {
        EXPECT_EQ(states.at(c.slug).unhealthySince, base::Clock::time_point{}) << "pass " << i;
      }
      if (v.transitions.empty()) continue;
      ASSERT_EQ(v.transitions.size(), 1u);
      EXPECT_EQ(v.transitions[0].move, Move::ToSlate);
      EXPECT_EQ(v.transitions[0].id, "pl-" + c.slug);
      EXPECT_EQ(v.transitions[0].slateArgv, kSlate);
      slatedAt = static_cast<int>(i);
    }
    EXPECT_EQ(slatedAt, c.slatePass);
  }
}

// One pass over one channel: the move it decides on and the streaks it
// leaves. Times are seconds on the pass's clock, whose wall clock reads the
// same; 0 is a streak not begun.
struct OnePass {
  // The defaults describe a channel with nothing read, no streak, no move expected and both
  // streaks clear afterwards. A row therefore names only what departs from that, and a streak
  // given as input but not in the "After" fields is expected to be reset.
  const char* name = "";
  std::string_view mode = {};
  std::optional<contract::TsAnalyze> ts = std::nullopt;  // nothing read
  bool stalled = false;
  int slateSince = 0, unhealthySince = 0, healthySince = 0;
  bool restartOwed = false;
  Argv slateArgv = {};                      // the one the channel runs
  std::optional<Move> move = std::nullopt;  // none
  int unhealthyAfter = 0, healthyAfter = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OnePass. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const OnePass& c, std::ostream* os) { *os << c.name; }

// Gives a sample a time of its own, which matters for a channel on slate: a sample stamped before
// the slate began is no sign of recovery.
contract::TsAnalyze at(contract::TsAnalyze s, std::int64_t ts) {
  s.ts = ts;
  return s;
}

class TrackJudgeTest : public ::testing::TestWithParam<OnePass> {};

TEST_P(TrackJudgeTest, OnePass) {
  const auto& c = GetParam();
  constexpr int kNow = 1000;
  // Thresholds of 5 s to slate and 60 s to off-air. With the pass at 1000, a loss that began at
  // 995 is just due and one from 996 is not; a slate that began at 940 is just due to stop and one
  // from 941 is not.
  auto p = channelOf("a", 5, 60);
  const auto tp = [](int secs) {
    return secs == 0 ? base::Clock::time_point{}
                     : base::Clock::time_point{std::chrono::seconds(secs)};
  };
  ChannelState s{.id = "pl-a", .mode = std::string(c.mode), .slateArgv = c.slateArgv};
  s.slateSince = tp(c.slateSince);
  s.unhealthySince = tp(c.unhealthySince);
  s.healthySince = tp(c.healthySince);
  s.restartOwed = c.restartOwed;
  const PipelineMap desired{{"a", p}};
  const std::map<std::string, InputReading> readings{
      {"a", {.ts = c.ts, .workerStalled = c.stalled}}};
  // Both clocks read 1000 so that the slate's start, kept on the pass's clock, can be set against
  // a sample's stamp, which is wall time. With no jitter, a recovery acts in the pass that first
  // sees it.
  auto v = judge({.now = tp(kNow),
                  .wallNow = base::WallClock::time_point{std::chrono::seconds(kNow)},
                  .jitter = {},
                  .desired = desired,
                  .readings = readings},
                 {{"a", s}});
  if (c.move) {
    ASSERT_EQ(v.transitions.size(), 1u);
    EXPECT_EQ(v.transitions[0].move, *c.move);
    EXPECT_EQ(v.transitions[0].slug, "a");
    // A move onto a slate carries the argv that has to be written. The other moves lead away from
    // it or leave it as it is, and carry an empty one.
    const bool toSlate = *c.move == Move::ToSlate || *c.move == Move::RefreshSlate;
    EXPECT_EQ(v.transitions[0].slateArgv, toSlate ? kSlate : Argv{});
  } else {
    EXPECT_THAT(v.transitions, IsEmpty());
  }
  const auto& after = v.states.at("a");
  EXPECT_EQ(after.mode, c.mode) << "modes change only when a move is carried out";
  EXPECT_EQ(after.unhealthySince, tp(c.unhealthyAfter));
  EXPECT_EQ(after.healthySince, tp(c.healthyAfter));
  EXPECT_FALSE(after.restartOwed) << "an owed restart is settled once";
}

const auto kLost = lostSample();
const auto kGood = goodSample();
// The rows also fix which rule wins. An owed restart comes before a loss that is already due, and
// a changed slate argv comes before a recovery: that row has a good sample, yet its healthy streak
// does not even begin. A sample that is too old, or none at all, breaks off a healthy streak begun
// at 990 instead of letting it run on.
INSTANTIATE_TEST_SUITE_P(
    Moves, TrackJudgeTest,
    ::testing::Values(
        OnePass{.name = "live loss begins", .mode = kModeLive, .ts = kLost, .unhealthyAfter = 1000},
        OnePass{.name = "live loss under the threshold",
                .mode = kModeLive,
                .ts = kLost,
                .unhealthySince = 996,
                .unhealthyAfter = 996},
        OnePass{.name = "live loss at the threshold",
                .mode = kModeLive,
                .ts = kLost,
                .unhealthySince = 995,
                .move = Move::ToSlate,
                .unhealthyAfter = 995},
        OnePass{.name = "stalled worker with no sample",
                .mode = kModeLive,
                .stalled = true,
                .unhealthySince = 995,
                .move = Move::ToSlate,
                .unhealthyAfter = 995},
        OnePass{
            .name = "no sample is a healthy live input", .mode = kModeLive, .unhealthySince = 995},
        OnePass{.name = "healthy live input ends the loss",
                .mode = kModeLive,
                .ts = kGood,
                .unhealthySince = 995},
        OnePass{.name = "owed restart first, whatever the input",
                .mode = kModeLive,
                .ts = kLost,
                .unhealthySince = 995,
                .restartOwed = true,
                .move = Move::SettleRestart,
                .unhealthyAfter = 995},
        OnePass{.name = "slate argv changed",
                .mode = kModeSlate,
                .ts = at(kGood, 1000),
                .slateSince = 900,
                .slateArgv = {"old"},
                .move = Move::RefreshSlate},
        OnePass{.name = "recovery after the slate began",
                .mode = kModeSlate,
                .ts = at(kGood, 950),
                .slateSince = 900,
                .slateArgv = kSlate,
                .move = Move::ToLive,
                .healthyAfter = 1000},
        OnePass{.name = "sample from before the slate",
                .mode = kModeSlate,
                .ts = at(kGood, 959),
                .slateSince = 960,
                .healthySince = 990,
                .slateArgv = kSlate},
        OnePass{.name = "slate past stop_after",
                .mode = kModeSlate,
                .ts = at(kLost, 1000),
                .slateSince = 940,
                .slateArgv = kSlate,
                .move = Move::ToStopped},
        OnePass{.name = "slate just under stop_after",
                .mode = kModeSlate,
                .ts = at(kLost, 1000),
                .slateSince = 941,
                .slateArgv = kSlate},
        OnePass{.name = "off-air input back",
                .mode = kModeStopped,
                .ts = at(kGood, 1000),
                .slateSince = 900,
                .move = Move::StoppedToLive,
                .healthyAfter = 1000},
        OnePass{.name = "off-air with nothing read",
                .mode = kModeStopped,
                .slateSince = 900,
                .healthySince = 990}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and wants them
      // unique, so two rows whose names differ only in punctuation would clash.
      std::string n;
      for (char ch : std::string_view(info.param.name)) n += std::isalnum(ch) ? ch : '_';
      return n;
    });

TEST(TrackJudge, NoSlateToGoToAndStoppedPipelines) {
  auto bare = channelOf("bare");
  bare.slate.argv.reset();
  auto halted = channelOf("halt");
  halted.command = "stop";
  const PipelineMap desired{{"bare", bare}, {"halt", halted}};
  const base::Clock::time_point now{1000s};
  std::map<std::string, ChannelState> states;
  for (const auto& [slug, p] : desired) {
    states[slug] = ChannelState{.id = p.id, .mode = "live", .slateArgv = {}};
    // The loss is 10 s old, past the default 5 s, so both channels would be due for a move if they
    // were judged. That leaves the stop command as the one reason why "halt" gets none.
    states[slug].unhealthySince = now - 10s;
  }
  const std::map<std::string, InputReading> readings{{"bare", {.ts = lostSample()}},
                                                     {"halt", {.ts = lostSample()}}};
  auto v = judge(
      {.now = now, .wallNow = {}, .jitter = {}, .desired = desired, .readings = readings}, states);
  ASSERT_EQ(v.transitions.size(), 1u) << "a stopped pipeline is not judged";
  EXPECT_EQ(v.transitions[0].slug, "bare");
  EXPECT_EQ(v.transitions[0].move, Move::HoldLive);
  EXPECT_EQ(v.states.at("bare").unhealthySince, now - 10s) << "the loss keeps counting";
}

TEST_F(TrackTest, GoesToSlateAtTheFirstTickAtOrAfterLossStartPlusThreshold) {
  for (const auto& c : kSlateEntries) {
    SCOPED_TRACE(c.name);
    // Each case needs its own clock, files and channel state, since the loss is measured from the
    // first pass of the case. The fixture's harness would carry them over from the case before.
    Harness r;
    setJitter(r, c.jitter);
    r.peer().ingest(document({channelOf(c.slug, c.slateAfter)}), false);
    const std::string id = "pl-" + c.slug;
    int slatedAt = -1;
    for (std::size_t i = 0; i < c.lost.size(); i++) {
      if (i > 0) r.clock.Advance(1s);
      auto s = c.lost[i] ? lostSample() : goodSample();
      s.ts = std::chrono::floor<std::chrono::seconds>(r.clock.WallNow().time_since_epoch()).count();
      ASSERT_TRUE(r.streams->store().WriteTs(id, s));
      r.peer().watchInputsOnce(ctx);
      auto calls = r.units->takeCalls();
      // Unlike the test of judge alone, the loop runs on after the switch. Passes that still see a
      // lost input while on slate must issue no further commands, which the other branch checks.
      if (slatedAt < 0 && r.peer().channelState(c.slug)->mode == "slate") {
        slatedAt = static_cast<int>(i);
        EXPECT_THAT(calls, ElementsAre("reset-failed " + c.slug, "restart " + c.slug));
      } else {
        EXPECT_THAT(calls, IsEmpty()) << "pass " << i;
      }
    }
    EXPECT_EQ(slatedAt, c.slatePass);
    if (c.slatePass < 0) {
      EXPECT_EQ(r.peer().modesByID()[id], "live");
      EXPECT_FALSE(*r.eff->Load(c.slug));
      continue;
    }
    auto rec = r.eff->Load(c.slug);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ(**rec, (effstore::Effective{"slate", kSlate}));
    EXPECT_EQ(r.peer().modesByID()[id], "slate");
    EXPECT_EQ(r.lines->count("channel " + c.slug + " → slate (input lost)"), 1);
    auto st = r.peer().channelState(c.slug);
    EXPECT_EQ(st->slateArgv, kSlate);
    const auto passesSince = static_cast<int>(c.lost.size()) - 1 - c.slatePass;
    // The clock stands at the last pass, so the entry is found by counting back. In the default
    // case there are 8 passes, the last is number 7 and the switch came at 5, so the slate began 2
    // s ago.
    EXPECT_EQ(st->slateSince, r.clock.Now() - passesSince * 1s);
  }
}

// In the journal, the tracker's and reconciliation's lines about a channel
// carry that channel's fields, and lines about the node none.
TEST_F(TrackTest, ChannelLinesCarryTheirJournalFields) {
  testing::ManagerSocket journald(testing::tempSocketPath());
  // The socket's address is put in place before the restart so that the new agent starts with it.
  // The jitter is set again because that configuration was given to the agent now gone.
  h.journal = journald.addr();
  h.RestartAgent();
  jitter(0ms);
  contract::Settings settings;  // a line about the node: "settings applied"
  // Must differ from the interval in force, 5 s, because the settings line is written only when
  // something changes.
  settings.agent_interval_seconds = 7;
  h.peer().ingest(document({channelOf("a", 1), channelOf("b", 1)}, settings), false);
  for (int i = 0; i < 2; i++) {
    if (i > 0) h.clock.Advance(1s);
    sample("a", lostSample());
    sample("b", goodSample());
    pass();
  }
  ASSERT_EQ(mode("a"), "slate");
  // Makes reconciliation, and not the tracker, write the line about channel b, so one journal
  // holds channel lines from both.
  h.units->failing = {"start b"};
  h.peer().reconcile(ctx);

  const std::vector<std::string> entries = journald.drain();
  // The fields from MESSAGE on of the one entry whose message has text.
  auto fieldsOf = [&](std::string_view text) {
    std::vector<std::string> found;
    for (const auto& e : entries) {
      // Cuts away the fields ahead of MESSAGE. The comparison then covers the message and
      // everything after it to the end of the entry, so an extra field there would fail the test
      // as well.
      if (e.find(text) != std::string::npos) found.push_back(e.substr(e.find("\nMESSAGE=")));
    }
    EXPECT_EQ(found.size(), 1u) << text;
    return found.empty() ? std::string() : found[0];
  };
  EXPECT_EQ(fieldsOf("channel a → slate (input lost)"),
            "\nMESSAGE=t 1970/01/01 00:00:00 channel a → slate (input lost)\n"
            "QUORVEX_CHANNEL=a\nQUORVEX_PIPELINE=pl-a\n");
  EXPECT_EQ(fieldsOf("unit b: exit status 1"),
            "\nMESSAGE=t 1970/01/01 00:00:00 unit b: exit status 1\n"
            "QUORVEX_CHANNEL=b\nQUORVEX_PIPELINE=pl-b\n");
  EXPECT_EQ(fieldsOf("settings applied").find("QUORVEX_"), std::string::npos);
  EXPECT_THAT(h.lines->take(), IsEmpty()) << "the journal took every line";
}

TEST_F(TrackTest, InputsOtherThanUdpTsAndStoppedPipelinesAreNeverJudged) {
  std::vector<contract::Pipeline> ps;
  // The empty kind and "UDP_TS" show that the kind is matched exactly, case included, and that an
  // unset kind is not taken for a default.
  for (const char* kind : {"srt", "", "UDP_TS", "rtmp"}) {
    auto p = channelOf(fmt::format("k{}", ps.size()), 1);
    p.input.kind = kind;
    ps.push_back(p);
  }
  auto stopped = channelOf("halt", 1);
  stopped.command = "stop";
  ps.push_back(stopped);
  want(ps);
  for (const auto& p : ps) {
    sample(p.slug, lostSample());
    // With a lost sample and a stalled running worker both on disk, each of these channels would
    // be lost by either rule. Twenty passes, 5 s apart, go far beyond the 1 s threshold.
    worker(p.slug, "running", true);
  }
  for (int i = 0; i < 20; i++) {
    EXPECT_THAT(pass(), IsEmpty());
    h.clock.Advance(5s);
  }
  for (const auto& p : ps) {
    if (p.command == "stop") {
      EXPECT_EQ(mode(p.slug), "(none)") << "a stopped pipeline gets no state";
      EXPECT_EQ(reported(p.slug), "(none)");
    } else {
      EXPECT_EQ(mode(p.slug), "live") << p.input.kind;
      EXPECT_EQ(reported(p.slug), "live") << "every looked-up channel is reported";
    }
  }
}

TEST_F(TrackTest, NoSlateArgvHoldsLiveAndSaysSoOnEveryPass) {
  auto p = channelOf("a", 2);
  p.slate.argv.reset();
  want({p});
  sample("a", lostSample());
  for (int i = 0; i < 5; i++) {
    EXPECT_THAT(pass(), IsEmpty());
    h.clock.Advance(1s);
  }
  // Passes at 2, 3 and 4 s are at or past the threshold.
  EXPECT_EQ(h.lines->count("channel a degraded but no slate argv — holding live"), 3);
  EXPECT_EQ(mode("a"), "live");
  EXPECT_FALSE(effective("a"));

  // An empty list is no slate either.
  p.slate.argv = Argv{};
  want({p});
  EXPECT_THAT(pass(), IsEmpty());
  // The fourth line comes from the pass at 5 s. It appears at once because a new document for the
  // same pipeline does not restart the loss.
  EXPECT_EQ(h.lines->count("holding live"), 4);
}

TEST_F(TrackTest, EffectiveWriteFailureIsRetriedNextPassWithTheLossStillMeasured) {
  want({channelOf("a", 2)});
  sample("a", lostSample());
  EXPECT_THAT(pass(), IsEmpty());
  // Broken only after the first pass, because that pass reads the channel's effective file to
  // learn which mode it is in.
  breakEffDir();
  h.clock.Advance(2s);
  EXPECT_THAT(pass(), IsEmpty()) << "no restart without the slate argv on disk";
  EXPECT_EQ(h.lines->count("effstore write a: "), 1);
  EXPECT_EQ(mode("a"), "live");
  h.clock.Advance(1s);
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(h.lines->count("effstore write a: "), 2);

  mendEffDir();
  h.clock.Advance(1s);
  // The loss began at 0 and was due at 2 s. The attempts at 2 and 3 s failed on the file, so the
  // one at 4 s goes through without a fresh wait. The argv is written before the unit is
  // restarted; the other order could bring the worker back on its live command line.
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"))
      << "the loss kept counting from its first pass";
  EXPECT_EQ(mode("a"), "slate");
  EXPECT_EQ(effective("a"), (effstore::Effective{"slate", kSlate}));
}

TEST_F(TrackTest, UnitCommandFailures) {
  want({channelOf("a", 1, 3)});
  // The two kinds of failure are handled differently. A failed restart still leaves the channel in
  // its new mode, as the slate argv is already on disk. A failed stop leaves mode and file
  // untouched, so the next pass, finding the slate still overdue, tries again.
  h.units->failing = {"reset-failed a", "restart a"};
  slateNow("a", 1s);
  EXPECT_EQ(h.lines->count("restart a: exit status 1"), 1);
  EXPECT_EQ(h.lines->count("reset-failed"), 0) << "reset errors are ignored";
  EXPECT_EQ(reported("a"), "slate") << "the mode changes even when the restart fails";

  h.units->failing = {"stop a"};
  h.clock.Advance(3s);
  EXPECT_THAT(pass(), ElementsAre("stop a"));
  EXPECT_EQ(h.lines->count("stop a (off-air): exit status 1"), 1);
  h.clock.Advance(1s);
  EXPECT_THAT(pass(), ElementsAre("stop a")) << "retried on every pass";
  EXPECT_EQ(mode("a"), "slate");
  EXPECT_TRUE(effective("a")) << "nothing changes until the stop succeeds";

  h.units->failing.clear();
  h.clock.Advance(1s);
  EXPECT_THAT(pass(), ElementsAre("stop a"));
  EXPECT_EQ(mode("a"), "stopped");
  EXPECT_FALSE(effective("a"));
}

TEST_F(TrackTest, RecoverySampleMustPostdateTheSlateEntry) {
  want({channelOf("a")});
  h.clock.Advance(500ms);  // the slate starts inside a wall second
  slateNow("a");
  // The slate begins half-way through a second, and this rounds down to the start of that second.
  // A sample with the same stamp is accepted although the entry lies half a second later; one
  // stamped a second earlier is refused.
  const auto entered = unixNow();
  sample("a", contract::TsAnalyze{.pat_present = true, .pid = 7, .ts = entered - 1});
  h.clock.Advance(1s);
  EXPECT_THAT(pass(), IsEmpty()) << "a sample from before the slate is no recovery";
  EXPECT_EQ(mode("a"), "slate");

  // The way back behaves like the way in: the restart fails and is logged, yet the channel counts
  // as live and its effective record is gone.
  h.units->failing = {"restart a"};
  sample("a", contract::TsAnalyze{.pat_present = true, .pid = 7, .ts = entered});
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"))
      << "with no jitter the first recovered pass acts";
  EXPECT_EQ(h.lines->count("channel a → live (input recovered)"), 1);
  EXPECT_EQ(h.lines->count("restart a: exit status 1"), 1);
  EXPECT_EQ(mode("a"), "live");
  EXPECT_EQ(reported("a"), "live");
  EXPECT_FALSE(effective("a"));
  auto st = h.peer().channelState("a");
  EXPECT_EQ(st->slateArgv, kSlate) << "kept for the record";
}

// The channel's own return to live holds its input (so no exclusive
// sample takes the port its ffmpeg is about to bind) before the restart;
// a switch to the slate, which frees the port, holds nothing.
TEST_F(TrackTest, ReturnToLiveHoldsTheInputBeforeTheRestart) {
  want({channelOf("a")});
  slateNow("a");
  EXPECT_THAT(h.holds, IsEmpty());
  sample("a", goodSample());
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"));
  // The passes inside slateNow() have drained the command list, so a count of 0 means the hold was
  // taken before this pass's reset-failed as well as before its restart.
  EXPECT_THAT(h.holds, ElementsAre("pl-a after 0 commands"));
}

// A sample that measured nothing (a unicast port the channel holds, say) is
// no reading: it neither loses a live input nor recovers a slated one, and
// the worker's stall flag still judges the channel.
TEST_F(TrackTest, NotSampledIsNeitherLossNorRecovery) {
  want({channelOf("a")});
  worker("a", contract::kStateRunning, false);
  sample("a", contract::TsAnalyze{.pid = 7, .not_sampled = "port_held"});
  EXPECT_THAT(pass(), IsEmpty());
  // Far beyond the 5 s threshold, so if the unmeasured sample had begun a loss, the next pass
  // would switch the channel.
  h.clock.Advance(60s);
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(mode("a"), "live");

  worker("a", contract::kStateRunning, true);
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(5s);
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a")) << "the stall still counts";
  ASSERT_EQ(mode("a"), "slate");

  // The channel has no stop_after, so the 60 s that follow can end in a return to live or in
  // nothing, and only the latter is right.
  sample("a", contract::TsAnalyze{.pid = 7, .not_sampled = "tool_refused"});
  h.clock.Advance(60s);
  EXPECT_THAT(pass(), IsEmpty()) << "nothing measured is no recovery";
  EXPECT_EQ(mode("a"), "slate");
}

// A worker that keeps dying on a dead unicast input holds its port between
// deaths: the loss its free moments showed goes on counting through the
// samples that measured nothing, until the slate; a worker running since
// before a loss began, unstalled, ends it.
TEST_F(TrackTest, LossGoesOnThroughNotSampledWhileTheWorkerKeepsRestarting) {
  const contract::TsAnalyze held{.pid = 7, .not_sampled = "port_held"};
  want({channelOf("a")});
  fs::remove(h.dir / "health/pl-a.health.json");
  sample("a", lostSample());  // the worker down, the port free
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(2s);
  // Written at 2 s with an uptime of 1 s, so this worker started at 1 s, after the loss that began
  // at 0. Its running without a stall therefore proves nothing about the input, and the loss goes
  // on to 5 s.
  worker("a", contract::kStateRunning, false, 1);  // restarted after the loss began
  sample("a", held);
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(2s);
  fs::remove(h.dir / "health/pl-a.health.json");  // died again
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(1s);
  sample("a", lostSample());
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a")) << "the loss lasted 5 s";
  EXPECT_EQ(mode("a"), "slate");

  // On another channel a stall hiccup starts a loss; its worker, running
  // for an hour and no longer stalled, ends it.
  want({channelOf("a"), channelOf("b")});
  worker("b", contract::kStateRunning, true, 3600);
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(1s);
  // An uptime of 3601 s puts the worker's start long before the loss seen a second ago. It has
  // lived through that loss and is not stalled, so the loss is over even though the sample
  // measured nothing.
  worker("b", contract::kStateRunning, false, 3601);
  sample("b", held);
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(10s);
  // This stall comes 11 s after the first one. Had the first loss been kept, the pass would find
  // it past 5 s and switch; instead a new loss begins here.
  worker("b", contract::kStateRunning, true, 3611);
  EXPECT_THAT(pass(), IsEmpty()) << "a loss from before the worker's good run was kept";
  EXPECT_EQ(mode("b"), "live");
}

// The loss a stall began reaches the slate through samples that never
// measured anything: the worker dies and comes back on its dead input, its
// ffmpeg holding the port whenever a sample looks.
TEST_F(TrackTest, LossBegunByAStallReachesTheSlateThroughNotSampled) {
  const contract::TsAnalyze held{.pid = 7, .not_sampled = "port_held"};
  want({channelOf("a")});
  worker("a", contract::kStateRunning, true, 600);  // stalled: the input just stopped
  sample("a", held);
  EXPECT_THAT(pass(), IsEmpty());
  // The passes at 1 and 3 s find no worker record, those at 2 and 4 s a worker with an uptime of 1
  // s. Both of those workers started after the loss at 0, so neither ends it, and the pass at 5 s
  // finds it due.
  for (int i = 0; i < 4; ++i) {
    h.clock.Advance(1s);
    if (i % 2 == 0) {
      fs::remove(h.dir / "health/pl-a.health.json");  // its ffmpeg timed out
    } else {
      worker("a", contract::kStateRunning, false, 1);  // restarted, waiting for input
    }
    EXPECT_THAT(pass(), IsEmpty()) << i;
  }
  h.clock.Advance(1s);
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a")) << "the loss lasted 5 s";
  EXPECT_EQ(mode("a"), "slate");
}

TEST_F(TrackTest, RecoveryMustLastTheJitterOffset) {
  jitter(3s);  // slug a: 220 ms
  want({channelOf("a")});
  slateNow("a", 5220ms);
  sample("a", goodSample());
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(200ms);
  EXPECT_THAT(pass(), IsEmpty());

  // The good streak is 210 ms old when the pass sees the loss, just short of the 220 ms it needs.
  // Had the streak survived, the pass 219 ms after the next good sample would have returned the
  // channel to live.
  sample("a", lostSample());  // the recovery breaks off
  h.clock.Advance(10ms);
  EXPECT_THAT(pass(), IsEmpty());

  sample("a", goodSample());
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(219ms);
  EXPECT_THAT(pass(), IsEmpty()) << "counted from the new start, not the first";
  h.clock.Advance(1ms);
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"));
  EXPECT_EQ(mode("a"), "live");
}

TEST_F(TrackTest, EffectiveRemoveFailureOnRecoveryIsLoggedAndTheChannelGoesLive) {
  want({channelOf("a")});
  slateNow("a");
  // Removing the slate record must fail here. Unlike the failed write on the way to the slate,
  // this does not hold the switch back: the restart is still issued.
  breakEffDir();
  sample("a", goodSample());
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"));
  EXPECT_EQ(h.lines->count("effstore remove a: "), 1);
  EXPECT_EQ(mode("a"), "live");
}

TEST_F(TrackTest, SlateArgvRefreshedWhileSlatedKeepsTheStopTimer) {
  auto p = channelOf("a", 0, 10);
  want({p});
  slateNow("a");
  const auto entered = h.peer().channelState("a")->slateSince;

  h.clock.Advance(4s);
  const Argv newer = {"ffmpeg", "-i", "new-slate.png"};
  p.slate.argv = newer;
  want({p});
  // While the refresh fails, the state keeps the old argv. That difference from the desired one is
  // what makes the next pass try again.
  breakEffDir();
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(h.lines->count("effstore refresh a: "), 1);
  EXPECT_EQ(h.peer().channelState("a")->slateArgv, kSlate);
  mendEffDir();
  // The mended directory is empty, so the record the channel had is put back before the refresh
  // that is expected to replace it.
  ASSERT_TRUE(h.eff->Write("a", {"slate", kSlate}));

  sample("a", goodSample());  // a refresh pass does nothing else
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"));
  EXPECT_EQ(h.lines->count("channel a slate argv refreshed (desired changed while slated)"), 1);
  EXPECT_EQ(effective("a"), (effstore::Effective{"slate", newer}));
  EXPECT_EQ(mode("a"), "slate");
  auto st = h.peer().channelState("a");
  EXPECT_EQ(st->slateArgv, newer);
  EXPECT_EQ(st->slateSince, entered);

  // Takes back the good sample, which would otherwise return the channel to live on the next pass,
  // now that no refresh stands before it.
  sample("a", lostSample());
  p.slate.argv.reset();  // no slate argv wanted: nothing to refresh to
  want({p});
  EXPECT_THAT(pass(), IsEmpty());
  // The entry was 4 s ago, so this pass comes at 9.9 s and the following one at 10 s. Had the
  // refresh restarted the timer, no stop would be due at that point.
  h.clock.Advance(5900ms);
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(100ms);  // 10 s after the first entry
  EXPECT_THAT(pass(), ElementsAre("stop a"));
  EXPECT_EQ(mode("a"), "stopped");
}

TEST_F(TrackTest, SlatedChannelStopsOnlyWhenStopAfterIsSet) {
  struct Case {
    std::int64_t stopAfter;
    config::Duration jitter;
    std::optional<base::Clock::duration> stopsAt;  // after the slate entry
  };
  // A stop_after of 0 or less sets no limit, and the largest value must not overflow when the
  // jitter offset is added. With 3 s of jitter the offset of 220 ms applies to this wait too,
  // giving 3220 ms.
  const Case cases[] = {{0, 0ms, std::nullopt},
                        {-1, 0ms, std::nullopt},
                        {INT64_MAX, 3s, std::nullopt},
                        {3, 0ms, 3s},
                        {3, 3s, 3220ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAfter);
    Harness r;
    setJitter(r, c.jitter);
    r.peer().ingest(document({channelOf("a", 1, c.stopAfter)}), false);
    ASSERT_TRUE(r.streams->store().WriteTs("pl-a", lostSample()));
    r.peer().watchInputsOnce(ctx);
    r.clock.Advance(1s + r.peer().jitterOffset("a"));
    r.peer().watchInputsOnce(ctx);
    ASSERT_EQ(r.peer().channelState("a")->mode, "slate");
    r.units->takeCalls();
    const auto entered = r.clock.Now();
    // The cases that never stop are checked an hour after the entry, again with a pass 1 ms before
    // and one on the hour.
    const auto last = c.stopsAt.value_or(3600s);
    // One pass just before the time, one at it.
    r.clock.Advance(entered + last - 1ms - r.clock.Now());
    r.peer().watchInputsOnce(ctx);
    EXPECT_THAT(r.units->takeCalls(), IsEmpty()) << "1 ms early";
    r.clock.Advance(1ms);
    r.peer().watchInputsOnce(ctx);
    if (!c.stopsAt) {
      EXPECT_THAT(r.units->takeCalls(), IsEmpty());
      EXPECT_EQ(r.peer().channelState("a")->mode, "slate");
      continue;
    }
    EXPECT_THAT(r.units->takeCalls(), ElementsAre("stop a"));
    EXPECT_EQ(r.peer().channelState("a")->mode, "stopped");
  }
}

TEST_F(TrackTest, OffAirAndBackThroughAKickAndReconciliation) {
  want({channelOf("a", 1, 3)});
  // Starts the unit and records generation 1 as applied. That record matters later: going off-air
  // drops it, so reconciliation has to start the channel again even though its generation has not
  // changed.
  h.peer().reconcile(ctx);
  EXPECT_THAT(h.units->takeCalls(), ElementsAre("reset-failed a", "start a"));
  ASSERT_EQ(h.peer().appliedGeneration("a"), 1);

  slateNow("a", 1s);
  const auto entered = h.peer().channelState("a")->slateSince;
  h.clock.Advance(3s);
  EXPECT_THAT(pass(), ElementsAre("stop a"));
  EXPECT_EQ(h.lines->count("channel a → stopped (input dead past stop_after — off-air)"), 1);
  EXPECT_EQ(mode("a"), "stopped");
  EXPECT_EQ(reported("a"), "stopped");
  EXPECT_TRUE(h.peer().channelStopped("a"));
  EXPECT_FALSE(effective("a"));
  EXPECT_EQ(h.peer().appliedGeneration("a"), std::nullopt);
  auto st = h.peer().channelState("a");
  EXPECT_TRUE(st->slateArgv.empty());
  EXPECT_EQ(st->slateSince, entered) << "kept while stopped";

  // The pipeline is still desired, its unit is down and no generation is recorded as applied. The
  // off-air hold is all that keeps this from being a start.
  h.peer().reconcile(ctx);
  EXPECT_THAT(h.units->takeCalls(), IsEmpty()) << "reconciliation leaves it off-air";

  h.clock.Advance(30s);
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(mode("a"), "stopped") << "a lost input keeps it off-air";

  sample("a", goodSample());
  EXPECT_THAT(pass(), IsEmpty()) << "the tracker starts nothing itself";
  EXPECT_EQ(h.lines->count("channel a → live (input recovered after off-air)"), 1);
  EXPECT_EQ(mode("a"), "live");
  EXPECT_EQ(reported("a"), "live");
  // sendKick() returns false when a kick is already waiting, so this shows that the recovery left
  // one. The tracker lifts the hold and kicks; starting the unit is left to the reconcile below.
  EXPECT_FALSE(h.peer().sendKick()) << "a kick is pending for reconciliation";

  h.peer().reconcile(ctx);
  EXPECT_THAT(h.units->takeCalls(), ElementsAre("reset-failed a", "start a"));
  EXPECT_FALSE(effective("a")) << "the worker comes back with the live argv";
}

TEST_F(TrackTest, StoppedRecoveryMustLastTheJitterOffset) {
  jitter(3s);
  want({channelOf("a", 1, 1)});
  // With 3 s of jitter, 220 ms is added to each wait in this test: 1220 ms until the slate,
  // another 1220 ms until the stop, and 220 ms of good input before the return.
  slateNow("a", 1220ms);
  h.clock.Advance(1220ms);
  EXPECT_THAT(pass(), ElementsAre("stop a"));
  sample("a", goodSample());
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(219ms);
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(mode("a"), "stopped");
  h.clock.Advance(1ms);
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(mode("a"), "live");
}

TEST_F(TrackTest, AgentRestartWhileSlatedRestoresSlateFromTheEffectiveFile) {
  // Three things a new agent may find on disk: a slate record, a record with another mode, and a
  // file that cannot be decoded. Only the first restores the slate; the last is logged and the
  // channel taken as live.
  ASSERT_TRUE(h.eff->Write("a", {"slate", kSlate}));
  ASSERT_TRUE(h.eff->Write("b", {"", {"ffmpeg", "-i", "other"}}));  // not a slate record
  std::ofstream(h.dir / "effective" / "c.eff.json") << "{\"mode\":";
  h.clock.Advance(10s);
  want({channelOf("a", 0, 5), channelOf("b"), channelOf("c")});
  sample("a", contract::TsAnalyze{.pat_present = true, .ts = unixNow() - 1});

  // The pass adopts the slate without a restart, since nothing is owed to the unit. The file does
  // not say when the slate began, so stop_after is counted from this pass and the channel gets its
  // full 5 s again.
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(mode("a"), "slate");
  EXPECT_EQ(reported("a"), "slate");
  EXPECT_EQ(mode("b"), "live");
  EXPECT_EQ(mode("c"), "live");
  EXPECT_EQ(h.lines->count("effstore load c: "), 1);
  EXPECT_EQ(h.lines->count("— assuming live"), 1);
  auto st = h.peer().channelState("a");
  EXPECT_EQ(st->slateArgv, kSlate);
  EXPECT_EQ(st->slateSince, h.clock.Now()) << "the stop timer starts at this pass";

  h.clock.Advance(4999ms);
  EXPECT_THAT(pass(), IsEmpty()) << "an old sample is no recovery";
  h.clock.Advance(1ms);
  EXPECT_THAT(pass(), ElementsAre("stop a"));
}

// The agent ends after writing a channel's slate argv and before its unit
// restarted onto it (a kill -9 between the two; a failed restart leaves the
// same files): the next agent restarts that unit once, so that it runs what
// its record says. A channel whose switch was whole is not restarted.
TEST_F(TrackTest, SwitchCutShortByTheAgentsEndIsFinishedByTheNextAgent) {
  want({channelOf("a"), channelOf("b")});
  h.units->failing = {"restart a"};
  slateNow("a");
  h.units->failing.clear();
  slateNow("b");

  // The in-memory states end with the old agent, while the files stay. What the new agent knows
  // about the restart that failed for a, and about the whole switch of b, must come from disk.
  h.RestartAgent();
  jitter(0ms);
  want({channelOf("a"), channelOf("b")});
  EXPECT_THAT(pass(), ElementsAre("reset-failed a", "restart a"));
  EXPECT_EQ(mode("a"), "slate");
  EXPECT_EQ(mode("b"), "slate");
  EXPECT_THAT(pass(), IsEmpty()) << "the owed restart is paid once";

  // A further agent must not restart a again: that the debt was paid has to be on disk too, not
  // just in the memory of the agent that paid it.
  h.RestartAgent();
  jitter(0ms);
  want({channelOf("a"), channelOf("b")});
  EXPECT_THAT(pass(), IsEmpty()) << "an agent restart after whole switches restarts nothing";
}

TEST_F(TrackTest, RestoredSlateWithoutUdpTsLeavesOnlyByStopAfter) {
  ASSERT_TRUE(h.eff->Write("a", {"slate", kSlate}));
  auto p = channelOf("a", 0, 3);
  // An input of this kind is judged neither lost nor recovered. The restored slate has no way back
  // through its samples, and the stop timer, due 3 s after the first pass, is the only rule that
  // still applies.
  p.input.kind = "srt";
  want({p});
  sample("a", goodSample());
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(mode("a"), "slate");
  for (int i = 0; i < 2; i++) {
    h.clock.Advance(1s);
    sample("a", goodSample());
    EXPECT_THAT(pass(), IsEmpty()) << "a healthy sample does not bring it back";
  }
  h.clock.Advance(1s);
  EXPECT_THAT(pass(), ElementsAre("stop a"));
  for (int i = 0; i < 5; i++) {
    h.clock.Advance(10s);
    sample("a", goodSample());
    EXPECT_THAT(pass(), IsEmpty());
  }
  EXPECT_EQ(mode("a"), "stopped");
}

TEST_F(TrackTest, ManyChannelsChangeInOnePass) {
  std::vector<contract::Pipeline> ps;
  for (int i = 0; i < 12; i++) ps.push_back(channelOf(fmt::format("ch{:02}", i), 1));
  want(ps);
  for (const auto& p : ps) sample(p.slug, lostSample());
  EXPECT_THAT(pass(), IsEmpty());
  h.clock.Advance(1s);
  auto calls = pass();
  // Two commands, reset-failed and restart, for each of the 12 channels. The test counts them and
  // does not fix an order between channels.
  EXPECT_EQ(calls.size(), 24u);
  for (const auto& p : ps) {
    EXPECT_EQ(mode(p.slug), "slate") << p.slug;
    EXPECT_EQ(effective(p.slug), (effstore::Effective{"slate", kSlate})) << p.slug;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart " + p.slug), 1) << p.slug;
  }
}

TEST_F(TrackTest, ClearedChannelStartsAfreshFromItsFiles) {
  auto p = channelOf("a");
  want({p});
  slateNow("a");
  p.command = "stop";
  want({p});
  // Reconciling a stopped pipeline clears the tracker's state, the reported mode and the effective
  // file together. If the file stayed, the first pass after the pipeline's return would restore
  // the slate from it.
  h.peer().reconcile(ctx);
  EXPECT_EQ(mode("a"), "(none)");
  EXPECT_EQ(reported("a"), "(none)");
  EXPECT_FALSE(effective("a"));

  p.command = "";
  want({p});
  h.units->takeCalls();
  // The lost sample is still on disk, so this pass begins a new loss, which needs its full 5 s
  // before anything happens.
  EXPECT_THAT(pass(), IsEmpty());
  EXPECT_EQ(mode("a"), "live") << "nothing on disk says slate any more";
}

// The mode shown for a pipeline id is that pipeline's: a new pipeline on a
// slug takes the channel's mode with no history, and the old id goes.
TEST_F(TrackTest, NewPipelineOnASlugStartsItsModeHistoryAfresh) {
  want({channelOf("a")});
  slateNow("a");
  ASSERT_EQ(h.peer().failover().ModesByID().at("pl-a").transitions, 1u);
  // Moves the clock so that a time carried over from the old pipeline would differ from the one
  // expected for the new id.
  h.clock.Advance(7s);
  auto p = channelOf("a");
  p.id = "pl-a2";
  // The slug, and with it the unit and its slate, stay the same. The sample files go by pipeline
  // id, so nothing has been read for the new one and no recovery can interfere.
  want({p});
  EXPECT_THAT(pass(), IsEmpty());
  const auto modes = h.peer().failover().ModesByID();
  EXPECT_FALSE(modes.contains("pl-a"));
  ASSERT_TRUE(modes.contains("pl-a2"));
  EXPECT_EQ(modes.at("pl-a2").mode, "slate");
  EXPECT_EQ(modes.at("pl-a2").transitions, 0u);
  EXPECT_EQ(modes.at("pl-a2").since, h.clock.Now());
}

// An off-air channel's unit is inactive, so removing the channel stops
// nothing; its hold must go all the same, or the channel never comes back.
TEST_F(TrackTest, RemovedWhileOffAirLosesItsHold) {
  const auto p = channelOf("a", 1, 3);
  h.peer().ingest(document({p}), true);
  h.peer().reconcile(ctx);
  h.units->takeCalls();
  slateNow("a", 1s);
  h.clock.Advance(3s);
  ASSERT_THAT(pass(), ElementsAre("stop a"));
  ASSERT_TRUE(h.peer().channelStopped("a"));

  h.peer().ingest(document({}), true);
  h.peer().reconcile(ctx);
  EXPECT_THAT(h.units->takeCalls(), IsEmpty()) << "no unit is touched";
  EXPECT_EQ(mode("a"), "(none)");
  EXPECT_EQ(reported("a"), "(none)");

  h.peer().ingest(document({p}), true);
  // The start proves that the hold went with the removed channel. Had it outlived the removal,
  // reconciliation would leave the unit alone here, as it does for any channel held off-air.
  h.peer().reconcile(ctx);
  EXPECT_THAT(h.units->takeCalls(), ElementsAre("reset-failed a", "start a"));
}

// A tracker pass judges the document of its own time: a pass that waited
// for the lock while reconciliation cleared a channel must not bring the
// cleared channel's state back.
TEST(TrackConcurrency, PassWaitingForTheLockSeesTheDocumentReconciliationActedOn) {
  Harness h;
  setJitter(h, 0ms);
  base::Context ctx = base::Context::Background();
  auto live = document({channelOf("a")});
  auto stoppedA = channelOf("a");
  stoppedA.command = "stop";
  auto stopped = document({stoppedA});
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread tracker([&] {
    while (!done) {
      h.peer().watchInputsOnce(ctx);
      passes++;
    }
  });
  int revived = 0;
  for (int round = 0; round < 300; round++) {
    h.peer().ingest(live, false);
    h.peer().reconcile(ctx);
    h.peer().ingest(stopped, false);
    h.peer().reconcile(ctx);  // clears the channel
    // Two whole tracker passes after the clearing one.
    const int seen = passes;
    while (passes < seen + 2) std::this_thread::yield();
    // The wait above is for two passes, not one: the first to finish may have begun before the
    // channel was cleared, but the second began after it. A state found now was therefore put back
    // after the clearing or survived it.
    revived += h.peer().channelState("a").has_value();
  }
  done = true;
  tracker.join();
  EXPECT_EQ(revived, 0) << "rounds in which a cleared channel came back";
}

// Tracker, reconciliation, pushes and a flapping input at once. Run under
// ThreadSanitizer; the unit fake checks every start against the tracker's
// off-air hold.
TEST(TrackConcurrency, TrackerAndReconciliationNeverDisagreeOnAnOffAirChannel) {
  Harness h;
  base::Context ctx = base::Context::Background();
  std::atomic<int> heldButStarted{0};
  h.units->onCall = [&](const std::string& call) {
    // Matches plain starts only, as "restart" and "reset-failed" do not begin with "start ". The 6
    // skips that word and its space and leaves the slug.
    if (call.starts_with("start ") && h.peer().channelStopped(call.substr(6))) heldButStarted++;
    // Widen the gaps where an unguarded pass would interleave: between
    // reconciliation's look at a channel and its start, and between the
    // tracker's unit stop and its off-air mark.
    if (call.starts_with("reset-failed ") || call.starts_with("stop ")) {
      std::this_thread::sleep_for(200us);
    }
  };
  auto docOf = [](int gen) {
    std::vector<contract::Pipeline> ps;
    for (int i = 0; i < 6; i++) {
      auto p = channelOf(fmt::format("c{}", i), 1, 2);
      p.generation = gen;
      // Brings both ways of clearing a channel into the race: c5 is stopped at generations 3, 6, 9
      // and so on, and c4 is missing at 4, 8, 12. The pushes between them bring the channels back.
      if (i == 5 && gen % 3 == 0) p.command = "stop";
      if (i == 4 && gen % 4 == 0) continue;  // removed now and then
      ps.push_back(p);
    }
    return document(ps);
  };
  h.agent->ApplyDesired(docOf(1));

  std::atomic<bool> done{false};
  std::atomic<int> stoppedSeen{0};
  std::atomic<int> heldButActive{0};
  std::atomic<int> trackerPasses{0};
  std::thread tracker([&] {
    while (!done) {
      h.peer().watchInputsOnce(ctx);
      ++trackerPasses;
      // Between passes only reconciliation acts, and it never starts a
      // channel held off-air: a held channel's unit is inactive.
      for (int i = 0; i < 6; i++) {
        auto slug = fmt::format("c{}", i);
        if (!h.peer().channelStopped(slug)) continue;
        stoppedSeen++;
        std::lock_guard lk(h.units->mu);
        heldButActive += h.units->active.contains(slug);
      }
    }
  });
  std::thread reconciler([&] {
    while (!done) h.peer().reconcile(ctx);
  });
  std::thread pusher([&] {
    for (int gen = 2; !done; gen++) {
      h.agent->ApplyDesired(docOf(gen));
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int step = 0; step < 300; step++) {
    // Steps are 500 ms of manual time and come in groups of seven: two groups lost, one good. That
    // makes 7 s of loss, against 1 s to the slate and 2 s more to off-air, each plus jitter,
    // followed by 3.5 s of good input.
    const bool lost = (step / 7) % 3 != 2;  // long losses, short recoveries
    for (int i = 0; i < 6; i++) {
      auto s = lost ? lostSample() : goodSample();
      s.ts = std::chrono::floor<std::chrono::seconds>(h.clock.WallNow().time_since_epoch()).count();
      ASSERT_TRUE(h.streams->store().WriteTs(fmt::format("pl-c{}", i), s));
    }
    const int seen = trackerPasses;
    h.clock.Advance(500ms);
    // A whole tracker pass sees every step, however slow the machine: a
    // long loss then always reaches off-air within its window.
    while (trackerPasses < seen + 2) std::this_thread::sleep_for(100us);
  }
  done = true;
  tracker.join();
  reconciler.join();
  pusher.join();

  EXPECT_EQ(heldButStarted, 0);
  EXPECT_EQ(heldButActive, 0);
  EXPECT_GT(stoppedSeen, 0) << "the run never took a channel off-air; the check proved nothing";
  // With the threads joined, one last reconcile settles the units against the final document.
  // After it, a channel that is still held must have an inactive unit.
  h.peer().reconcile(ctx);
  std::lock_guard lk(h.units->mu);
  for (int i = 0; i < 6; i++) {
    auto slug = fmt::format("c{}", i);
    if (h.peer().channelStopped(slug)) {
      EXPECT_FALSE(h.units->active.contains(slug)) << slug;
    }
  }
}

// The agent's own input-watch task drives a channel to slate and back on
// the manual clock, and the health report shows it degraded meanwhile.
TEST(TrackRun, InputWatchTaskSlatesAndRecovers) {
  Harness h;
  setJitter(h, 0ms);
  h.cp->serve(document({channelOf("a", 2)}));
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  std::thread run([&] { (void)h.agent->Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return h.units->listCount() >= 1; }, kTaskWait));
  // The main loop and the health, re-pull and input-watch tasks are all asleep on the clock.
  // Advancing before that could miss a task that has not begun to wait, so the wait is repeated
  // before the later advances.
  h.clock.AwaitWaiters(4);
  // Drops the start commands of the boot, so that the later checks see the tracker's commands
  // alone.
  h.units->takeCalls();

  auto write = [&](contract::TsAnalyze s) {
    s.ts = std::chrono::floor<std::chrono::seconds>(h.clock.WallNow().time_since_epoch()).count();
    ASSERT_TRUE(h.streams->store().WriteTs("pl-a", s));
  };
  // The health report is made from telemetry files, so without this record the channel would not
  // appear in it. The state is "running" because that is what a channel on slate reports as
  // "degraded".
  contract::Telemetry t{.pipeline_id = "pl-a", .pid = 9, .ts = 1, .state = "running"};
  ASSERT_TRUE(h.streams->store().WriteHealth("pl-a", t));
  write(lostSample());
  h.clock.Advance(1s);  // the tick that first sees the loss
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = h.peer().channelState("a");
        return s && s->unhealthySince != base::Clock::time_point{};
      },
      kTaskWait));
  const auto lossSeen = h.peer().channelState("a")->unhealthySince;
  h.clock.AwaitWaiters(4);
  // One jump across two of the task's 1 s periods, which leaves a single tick to handle. The pass
  // it causes reads the clock 2 s after the loss was seen, exactly the threshold, so the
  // difference checked below is 2 s.
  h.clock.Advance(2s);  // one pending tick: the pass at 2 s after the loss
  ASSERT_TRUE(Eventually([&] { return h.peer().modesByID()["pl-a"] == "slate"; }, kTaskWait));
  EXPECT_EQ(h.peer().channelState("a")->slateSince - lossSeen, 2s);
  auto calls = h.units->takeCalls();
  EXPECT_THAT(calls, ElementsAre("reset-failed a", "restart a"));

  h.peer().publishHealth(ctx);
  {
    // The agent's own health task runs in another thread and may add a report at the same time,
    // hence the lock and the look at the latest report.
    std::lock_guard lk(h.cp->mu);
    ASSERT_FALSE(h.cp->health.empty());
    const auto& r = h.cp->health.back();
    ASSERT_EQ(r.streams.size(), 1u);
    EXPECT_EQ(r.streams[0].state, "degraded");
  }

  h.clock.AwaitWaiters(4);
  write(goodSample());
  // With no jitter, the one pass this tick causes is enough to return to live.
  h.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return h.peer().modesByID()["pl-a"] == "live"; }, kTaskWait));
  EXPECT_THAT(h.units->takeCalls(), ElementsAre("reset-failed a", "restart a"));
  EXPECT_FALSE(*h.eff->Load("a"));
  // Run returns only once its context has ended, so the cancel has to come before the join.
  cancel();
  run.join();
}

}  // namespace
}  // namespace quorvex::agent::fakes
