// Run with stand-in stores and real short children.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fakes.h"
#include "ffmpeg/process.h"
#include "support/locked.h"
#include "worker/worker.h"

namespace quorvex::worker {
namespace {

using namespace std::chrono_literals;
using testing::SteppedClock;

// Load hands back whatever the test last put in result, so one fake covers a load error, an empty
// cache and a full document.
struct FakeDesired final : DesiredLoader {
  base::Result<std::optional<contract::Desired>> result;
  base::Result<std::optional<contract::Desired>> Load() const override { return result; }
};

// Stands for the store of replacement command lines. It keeps each slug it was asked for, so a
// test can check both the key and the number of lookups.
struct FakeEffective final : EffectiveLoader {
  base::Result<std::optional<effstore::Effective>> result{std::nullopt};
  mutable std::vector<std::string> asked;
  base::Result<std::optional<effstore::Effective>> Load(std::string_view slug) const override {
    asked.emplace_back(slug);
    return result;
  }
};

// Counts slots taken and given back. The release closure holds its own share of the released
// counter, so running it is valid even after the gate object is gone.
struct FakeGate final : StartGate {
  std::optional<base::Error> fail;  // returned instead of a slot
  mutable std::atomic<int> acquired{0};
  std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
  base::Result<Release> Acquire(const base::Context&) const override {
    ++acquired;
    // The call has been counted by now, so acquired includes attempts that end in this error.
    if (fail) return base::Fail(*fail);
    return Release([r = released] { ++*r; });
  }
};

// Written to from the thread that start() launches while the test thread reads, hence the lock
// around each access and accessors that return copies. Attempts and keys count every write, while
// written() has only those that succeeded.
class RecordingSink final : public HealthSink {
 public:
  // Decides the outcome of the n-th write (1-based); empty: all succeed.
  std::function<base::Status(int n)> outcome;

  base::Status WriteHealth(std::string_view key, const contract::Telemetry& t) override {
    std::lock_guard lk(mu_);
    ++attempts_;
    keys_.emplace_back(key);
    if (outcome) {
      // The callback runs with mu_ held, so it must not call this sink's accessors: the mutex is
      // not recursive and the thread would block on itself.
      if (auto st = outcome(attempts_); !st) return st;
    }
    written_.push_back(t);
    return {};
  }
  base::Status ClearHealth(std::string_view key) override {
    std::lock_guard lk(mu_);
    cleared_.emplace_back(key);
    // Failing on every call lets each test that ends with a removal also show that this error does
    // not reach the result of Run.
    return base::Fail(base::Error("clear fails and is ignored"));
  }
  std::vector<contract::Telemetry> written() const { return testsupport::Locked(mu_, written_); }
  std::vector<std::string> cleared() const { return testsupport::Locked(mu_, cleared_); }
  int attempts() const { return testsupport::Locked(mu_, attempts_); }
  std::vector<std::string> keys() const { return testsupport::Locked(mu_, keys_); }

 private:
  mutable std::mutex mu_;
  int attempts_ = 0;
  std::vector<std::string> keys_;
  std::vector<contract::Telemetry> written_;
  std::vector<std::string> cleared_;
};

// Log messages without prefix and time.
class LogLines {
 public:
  base::Logger Logger() {
    return base::Logger(
        "W ",
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          // The literal serves only for its length, 22 characters. A line shorter than that would
          // make substr throw, so the logger's prefix above and this literal have to change
          // together.
          std::string s(line.substr(std::string_view("W 2006/01/02 15:04:05 ").size()));
          if (!s.empty() && s.back() == '\n') s.pop_back();
          lines_.push_back(s);
        },
        [] { return std::chrono::system_clock::now(); });
  }
  std::vector<std::string> lines() const { return testsupport::Locked(mu_, lines_); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The script is one argv element, so it reaches the shell unsplit and needs no extra quoting.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Builds a document with two pipelines. The one no test asks for comes first and exits with 9, so
// a lookup that simply took the first entry would show up as a wrong exit code.
contract::Desired desiredWith(std::optional<std::vector<std::string>> argv) {
  contract::Pipeline p;
  p.id = "pl-7";
  p.slug = "news";
  p.argv = std::move(argv);
  // This 500 is the output bitrate the heartbeat test expects while the child reports no progress.
  p.renditions = std::vector<contract::Rendition>{{std::nullopt, 500}};
  contract::Pipeline other;
  other.id = "pl-8";
  other.slug = "sport";
  other.argv = sh("exit 9");
  contract::Desired d;
  d.node_id = "some-other-node";  // never compared
  d.pipelines = std::vector<contract::Pipeline>{other, p};
  return d;
}

class RunTest : public ::testing::Test {
 protected:
  // The defaults describe a run that succeeds: a child that exits with 0, no gate and the stepped
  // clock. Each test changes only what it is about.
  void SetUp() override {
    desired_.result = std::optional<contract::Desired>(desiredWith(sh("exit 0")));
    opts_.NodeID = "n1";
    opts_.Slug = "news";
    opts_.GraceSeconds = 15;
    opts_.Logger = log_.Logger();
    opts_.Time = &clock_;
  }

  void setArgv(std::optional<std::vector<std::string>> argv) {
    desired_.result = std::optional<contract::Desired>(desiredWith(std::move(argv)));
  }

  // Runs the worker on its own thread so that the test can step the clock or cancel meanwhile.
  // Only the pointer eff is copied, so the loader must live until the run has ended. The future is
  // shared because tick() polls the same run whose result the test collects.
  std::shared_future<base::Status> start(const base::Context& ctx,
                                         const EffectiveLoader* eff = nullptr) {
    running_ = std::async(std::launch::async, [this, ctx, eff] {
                 return worker::Run(ctx, desired_, sink_, eff, opts_);
               }).share();
    return running_;
  }

  base::Status run(const EffectiveLoader* eff = nullptr) {
    return start(base::Context::Background(), eff).get();
  }

  // Once the run waits on the clock (so the start time and the first record
  // use the clock as it was), moves it one second and waits until the run
  // has handled the tick and waits again (true) or has ended (false).
  bool tick() {
    // The predicate tells the clock whether to go on waiting for the run. Without it, a step taken
    // as the run ends would wait for a waiter that does not come back.
    return clock_.Step(1s, [this] { return running_.wait_for(0s) != std::future_status::ready; });
  }

  FakeDesired desired_;
  RecordingSink sink_;
  LogLines log_;
  SteppedClock clock_{base::WallClock::time_point(std::chrono::seconds(1700005000))};
  std::shared_future<base::Status> running_;
  Options opts_;
};

// Maps a result to one number: 0 for success, the child's code for an ExitError, and -999 for any
// other error, so that a failure before the child ran is not mistaken for an exit code.
int exitCode(const base::Status& st) {
  if (st) return 0;
  const auto* e = st.error().As<ffmpeg::ExitError>();
  return e != nullptr ? e->Code : -999;
}

// Each case must fail before a slot is taken or a record written. The slug is compared exactly, so
// "News" does not find "news", and an absent argv and an empty one give the same message.
TEST_F(RunTest, LookupAndArgvErrorsTouchNothing) {
  const base::Error loadErr("nodestore: parse: broken");
  struct Case {
    const char* name;
    base::Result<std::optional<contract::Desired>> load;
    std::string slug;
    std::string want;
  };
  contract::Desired noPipelines;
  noPipelines.node_id = "n1";
  const Case cases[] = {
      {"load error", base::Fail(loadErr), "news", "nodestore: parse: broken"},
      {"nothing cached", std::optional<contract::Desired>(), "news",
       "worker: no desired state for node n1"},
      {"null pipelines", std::optional<contract::Desired>(noPipelines), "news",
       "worker: pipeline news not in node n1 desired state"},
      {"slug differs in case", std::optional<contract::Desired>(desiredWith(sh("exit 0"))), "News",
       "worker: pipeline News not in node n1 desired state"},
      {"absent argv", std::optional<contract::Desired>(desiredWith(std::nullopt)), "news",
       "worker: pipeline news has no argv in desired state"},
      {"empty argv", std::optional<contract::Desired>(desiredWith(std::vector<std::string>{})),
       "news", "worker: pipeline news has no argv in desired state"},
  };
  // One gate serves all the cases, so the zero checked at the end covers every run together.
  FakeGate gate;
  opts_.Gate = &gate;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desired_.result = c.load;
    opts_.Slug = c.slug;
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  desired_.result = base::Fail(loadErr);
  // Equal text alone would also hold for a new error with the same words, so this compares with
  // the original error itself.
  EXPECT_TRUE(run().error().Is(loadErr));  // passed on as it came
  EXPECT_EQ(sink_.attempts(), 0);
  EXPECT_TRUE(sink_.cleared().empty());
  EXPECT_EQ(gate.acquired.load(), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RunTest, LookupTakesTheFirstExactSlug) {
  auto d = desiredWith(sh("exit 0"));
  // The list becomes pl-8, pl-7, second. The last two share the slug "news", and the earlier one
  // must win.
  auto dup = (*d.pipelines)[1];
  dup.id = "second";
  d.pipelines->push_back(dup);
  desired_.result = std::optional<contract::Desired>(d);
  auto p = lookup(desired_, "n1", "news");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "pl-7");
}

// The exit code tells which command line ran: 3 is the live one, 4 the slate.
TEST_F(RunTest, EffectiveArgvChoosesTheCommandLine) {
  const auto live = sh("exit 3");
  const auto slate = sh("exit 4");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> liveArgv;
    bool withLoader;
    base::Result<std::optional<effstore::Effective>> eff;
    int wantCode;
    std::vector<std::string> wantLog;
  };
  const base::Error corrupt("effstore: parse news: json: unexpected end of input");
  // A record replaces the live argv only when its own argv is not empty. A missing, empty or
  // unreadable record leaves the live one in use, and only the unreadable one is logged. The last
  // case shows that an empty live argv is no error when a record supplies the command.
  const Case cases[] = {
      {"no loader", live, false, std::nullopt, 3, {}},
      {"no record", live, true, std::nullopt, 3, {}},
      {"record with empty argv",
       live,
       true,
       std::optional(effstore::Effective{"slate", {}}),
       3,
       {}},
      {"corrupt record",
       live,
       true,
       base::Fail(corrupt),
       3,
       {"effective argv unreadable (effstore: parse news: json: unexpected end of input) — "
        "falling back to LIVE argv"}},
      {"slate record", live, true, std::optional(effstore::Effective{"slate", slate}), 4, {}},
      {"mode is not looked at",
       live,
       true,
       std::optional(effstore::Effective{"live", slate}),
       4,
       {}},
      {"empty live argv, slate present",
       std::vector<std::string>{},
       true,
       std::optional(effstore::Effective{"slate", slate}),
       4,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps earlier lines out of the comparison. The logger points into
    // it, so the run has to end within the iteration, which run() ensures by waiting for the
    // result.
    LogLines log;
    opts_.Logger = log.Logger();
    setArgv(c.liveArgv);
    FakeEffective eff;
    eff.result = c.eff;
    auto st = run(c.withLoader ? &eff : nullptr);
    EXPECT_EQ(exitCode(st), c.wantCode);
    EXPECT_EQ(log.lines(), c.wantLog);
    if (c.withLoader) {
      // Exactly one lookup, by slug and not by pipeline id.
      EXPECT_EQ(eff.asked, std::vector<std::string>{"news"});
    }
  }
}

TEST_F(RunTest, CleanEndRemovesTheRecord) {
  // The child exits without the test stepping the clock, so no heartbeat falls due and the
  // progress it prints appears in no record.
  setArgv(sh("printf 'out_time_us=1000000\\ntotal_size=2000\\n'; exit 0"));
  auto st = run();
  EXPECT_TRUE(st) << st.error().message();
  auto w = sink_.written();
  ASSERT_EQ(w.size(), 1u);  // the record written right after the start
  EXPECT_EQ(w[0].state, "running");
  EXPECT_EQ(w[0].pipeline_id, "pl-7");
  EXPECT_GT(w[0].pid, 0);
  EXPECT_EQ(w[0].uptime_seconds, 0);
  EXPECT_EQ(w[0].ts, 1700005000);
  // Records are keyed by the pipeline's id, whereas the lookup went by slug.
  EXPECT_EQ(sink_.keys(), std::vector<std::string>{"pl-7"});
  EXPECT_EQ(sink_.cleared(), std::vector<std::string>{"pl-7"});  // its error is ignored
}

TEST_F(RunTest, FailureLeavesOneFailedRecordWithTheTail) {
  // About 9 KiB of numbered lines on stderr, then exit 1.
  setArgv(
      sh("i=0; while [ $i -lt 300 ]; do echo \"[error] line $i of the log tail\" >&2; "
         "i=$((i+1)); done; exit 1"));
  std::string all;
  for (int i = 0; i < 300; ++i) all += fmt::format("[error] line {} of the log tail\n", i);
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffmpeg exited with code 1");
  EXPECT_EQ(exitCode(st), 1);
  auto w = sink_.written();
  // One record from the start and one from the failure. The second replaces the state under the
  // same key and keeps the pid of the child that died.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].state, "running");
  EXPECT_EQ(w[0].log_tail, "");
  EXPECT_EQ(w[1].state, "failed");
  EXPECT_EQ(w[1].log_tail.size(), 4096u);
  EXPECT_EQ(w[1].log_tail, all.substr(all.size() - 4096));
  EXPECT_EQ(w[1].pid, w[0].pid);
  // Unlike a clean end, a failure leaves its record in place; removing it would take the state and
  // the tail with it.
  EXPECT_TRUE(sink_.cleared().empty());
  // The unit's journal gets ffmpeg's last 20 lines in one entry (the text
  // path shows its newlines escaped).
  std::string lines = "ffmpeg's last lines:";
  for (int i = 280; i < 300; ++i) lines += fmt::format("\\n[error] line {} of the log tail", i);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{lines});
}

// A worker stopped on purpose, or one whose ffmpeg printed nothing, adds no
// lines of ffmpeg's to its journal.
TEST_F(RunTest, FailureWithoutOutputLogsNoLines) {
  // Output made of line ends alone counts as no output, so not even the heading of the tail entry
  // is logged.
  setArgv(sh("printf '\\r\\n\\n' >&2; exit 1"));
  ASSERT_FALSE(run());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RunTest, HeartbeatsFollowTheTickAndTheInjectedClocks) {
  opts_.GraceSeconds = 3;
  setArgv(std::vector<std::string>{"sleep", "30"});  // prints no progress at all
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = start(ctx);
  // tick() returns only once the run has handled the step, so five ticks add exactly five records
  // to the one written at the start.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tick());
  auto w = sink_.written();
  ASSERT_EQ(w.size(), 6u);
  for (std::size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w[i].uptime_seconds, static_cast<std::int64_t>(i));
    EXPECT_EQ(w[i].ts, 1700005000 + static_cast<std::int64_t>(i));
    // With a grace of 3, the records at uptime 0, 1 and 2 show no stall and those at 3, 4 and 5
    // do.
    EXPECT_EQ(w[i].input.video_stall, i >= 3);  // no out time once the grace is over
    EXPECT_EQ(w[i].output_bitrate_kbps, 500);   // the caps' estimate
  }
  cancel();
  auto st = fut.get();
  ASSERT_FALSE(st);
  // A child killed by the stop has no exit code of its own and is reported as -1.
  EXPECT_EQ(st.error().message(), "ffmpeg exited with code -1");
}

TEST_F(RunTest, StopWritesNothingMoreAndRemovesTheRecord) {
  // A grandchild keeps the pipes open for a moment after the child is
  // killed, so the loop is still ticking while the context has ended.
  setArgv(sh("(sleep 3) & exec sleep 30"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = start(ctx);
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());
  const int before = sink_.attempts();
  // One write at the start and one for each of the two ticks.
  EXPECT_EQ(before, 3);
  cancel();
  int handled = 0;
  while (tick()) ++handled;
  // Without this check the unchanged write count below would prove nothing, since the loop might
  // have ended before seeing a tick.
  EXPECT_GT(handled, 0);  // ticks reached the loop after the stop
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(exitCode(st), -1);
  EXPECT_EQ(sink_.attempts(), before);
  // The result is an error here too, but because the context was cancelled the record is removed
  // instead of being marked failed.
  EXPECT_EQ(sink_.cleared(), std::vector<std::string>{"pl-7"});
  for (const auto& t : sink_.written()) EXPECT_EQ(t.state, "running");
}

TEST_F(RunTest, WriteFailuresAreLoggedOncePerStreak) {
  setArgv(std::vector<std::string>{"sleep", "30"});
  // Writes 1-10 fail, 11-12 succeed, 13 fails, 14 succeeds.
  sink_.outcome = [](int n) -> base::Status {
    if (n <= 10 || n == 13)
      return base::Fail(base::Error("open x.health.json.tmp: Not a directory"));
    return {};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = start(ctx);
  // The start makes write 1 and the 13 ticks make writes 2 to 14. Log lines are due only where the
  // outcome changes: at writes 1, 11, 13 and 14.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(tick());
  cancel();
  (void)fut.get();
  EXPECT_EQ(sink_.attempts(), 14);
  const std::string failed =
      "health write failed (stream will drop from node report): open x.health.json.tmp: Not a "
      "directory";
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{failed, "health write recovered", failed,
                                                    "health write recovered"}));
}

TEST_F(RunTest, GateSlotIsHeldForTheRamp) {
  setArgv(std::vector<std::string>{"sleep", "30"});
  struct Case {
    const char* name;
    std::chrono::milliseconds ramp;
    // Steps the clock while the worker runs and checks the slot meanwhile.
    std::function<void(const FakeGate&)> whileRunning;
  };
  // The three cases cover who gives the slot back: the end of the run, the ramp timer, or the
  // start itself when there is no ramp.
  const Case cases[] = {
      {"ramp longer than the run: held until the stop", std::chrono::hours(1),
       [this](const FakeGate& gate) {
         clock_.AwaitWaiters(2);  // the ramp and the heartbeat loop
         EXPECT_EQ(gate.acquired.load(), 1);
         EXPECT_EQ(gate.released->load(), 0);
       }},
      {"ramp over while running: released once", 10s,
       [this](const FakeGate& gate) {
         clock_.AwaitWaiters(2);
         // The ramp is 10 s, so 9 s must not release the slot and one more second must. Waiting
         // for both waiters in between makes sure that each has seen the first step before the
         // second is made.
         clock_.Advance(9s);
         clock_.AwaitWaiters(2);  // both wait again: 9 s is not the ramp yet
         EXPECT_EQ(gate.released->load(), 0);
         clock_.Advance(1s);
         // The release happens on another thread at some moment after the clock moves, so this
         // polls in real time. The deadline only keeps a missing release from hanging the test;
         // the check after the loop decides.
         for (auto deadline = base::Clock::now() + 10s;
              gate.released->load() == 0 && base::Clock::now() < deadline;) {
           std::this_thread::sleep_for(1ms);
         }
         EXPECT_EQ(gate.released->load(), 1);
       }},
      {"no ramp: released right after the start", 0ms,
       [this](const FakeGate& gate) {
         // With no ramp only the heartbeat loop waits on the clock, and by then the slot must
         // already be back.
         clock_.AwaitWaiters(1);
         EXPECT_EQ(gate.released->load(), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGate gate;
    opts_.Gate = &gate;
    opts_.StartRamp = c.ramp;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto fut = start(ctx);
    c.whileRunning(gate);
    // The child must still be alive here; otherwise a release seen above could have come from the
    // end of the run.
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);  // still running
    cancel();
    (void)fut.get();
    // In the first case the stop itself causes the release; in the other two the end of the run
    // must not add a second one.
    EXPECT_EQ(gate.released->load(), 1);  // once, whenever the ramp ended
  }
}

TEST_F(RunTest, StartFailureReleasesTheSlotAtOnce) {
  FakeGate gate;
  opts_.Gate = &gate;
  // Nobody steps the clock in this test, so a run that waited out the ramp after a failed start
  // would not return.
  opts_.StartRamp = std::chrono::hours(1);
  setArgv(std::vector<std::string>{"/nonexistent/ffmpeg", "-i", "x"});
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("worker: start ffmpeg: start /nonexistent/ffmpeg"))
      << st.error().message();
  EXPECT_EQ(gate.released->load(), 1);
  EXPECT_EQ(sink_.attempts(), 0);
  EXPECT_TRUE(sink_.cleared().empty());
}

// The child would exit with 0, so the gate's own error coming back, with no health write, shows
// that the run ended at the gate.
TEST_F(RunTest, GateErrorIsReturnedAsItCame) {
  FakeGate gate;
  gate.fail = base::ErrCanceled();
  opts_.Gate = &gate;
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  EXPECT_EQ(sink_.attempts(), 0);
  EXPECT_TRUE(sink_.cleared().empty());
}

// Without a gate the caller still gets a callable release, so it needs no special case, and
// calling it twice is harmless.
TEST(AcquireGate, WithoutAGateReleaseDoesNothing) {
  auto r = acquireGate(base::Context::Background(), nullptr);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  (*r)();
  (*r)();
}

}  // namespace
}  // namespace quorvex::worker
