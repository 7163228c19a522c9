#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "base/timers.h"
#include "execx/phases.h"
#include "execx/run.h"
#include "execx/runner.h"
#include "execx/sampler.h"
#include "execx/slots.h"
#include "support/tempdir.h"

namespace quorvex::execx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using RunFunc = std::function<Outcome(const base::Context&, base::Clock::duration,
                                      const std::vector<std::string>&)>;

// The outcome of one run on a runner of its own, waited for.
Outcome onRunner(const base::Context& ctx, base::Clock::duration limit,
                 const std::vector<std::string>& argv) {
  auto r = Runner::New().value();
  std::promise<Outcome> got;
  r->Start(ctx, limit, argv, [&](Outcome o) { got.set_value(std::move(o)); });
  return got.get_future().get();
}

// Every case holds for the blocking run and for the runner alike.
class Bounded : public ::testing::TestWithParam<RunFunc> {};

INSTANTIATE_TEST_SUITE_P(Ways, Bounded, ::testing::Values(RunFunc(RunBounded), RunFunc(onRunner)),
                         [](const auto& info) {
                           return info.index == 0 ? "RunBounded" : "Runner";
                         });

TEST_P(Bounded, Outcomes) {
  struct {
    std::string name;
    std::vector<std::string> argv;
    std::string output;
    std::string err;  // "" when ok
    bool started = true;
  } cases[] = {
      {"combined_in_order",
       {"sh", "-c", "echo one; echo two >&2; echo three"},
       "one\ntwo\nthree\n",
       ""},
      {"nonzero_keeps_output", {"sh", "-c", "echo partial; exit 3"}, "partial\n", "exit status 3"},
      {"killed_at_limit",
       {"sh", "-c", "echo started; exec sleep 30"},
       "started\n",
       "signal: killed"},
      // The child closes its output and lives on: the run waits for its exit.
      {"output_closed_early",
       {"sh", "-c", "echo early; exec >&- 2>&-; sleep 0.2; exit 4"},
       "early\n",
       "exit status 4"},
      {"empty_argv", {}, "", "execx: empty command", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = GetParam()(base::Context::Background(), 1s, c.argv);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.err.ok() ? "" : o.err.message(), c.err);
    EXPECT_EQ(o.started, c.started);
  }
}

// A program that cannot be run at all is told apart from one that ran and
// failed: missing, not executable, or not on the path.
TEST_P(Bounded, ProgramThatCannotStart) {
  testsupport::TempDir dir;
  const std::string plain = dir.Write("not-executable", "#!/bin/sh\necho ran\n");
  for (const std::string prog : {"/nonexistent/tsp", plain.c_str(), "quorvex-no-such-tool"}) {
    SCOPED_TRACE(prog);
    auto o = GetParam()(base::Context::Background(), 1s, {prog, "-I", "ip"});
    ASSERT_FALSE(o.err.ok());
    EXPECT_FALSE(o.started);
    EXPECT_THAT(o.err.message(), ::testing::HasSubstr(prog));
  }
}

// A context that has already ended cuts the run short; it is no failure
// to start the program.
TEST_P(Bounded, ContextEndedBeforeTheStart) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto o = GetParam()(ctx, 1s, {"/nonexistent/tsp"});
  EXPECT_FALSE(o.err.ok());
  EXPECT_TRUE(o.started);
}

TEST_P(Bounded, ContextEndKills) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto o = GetParam()(ctx, 1h, {"sleep", "30"});
  EXPECT_EQ(o.err.message(), "signal: killed");
}

// Gone, or a zombie waiting for init: either way it holds no pipe.
bool processGone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

bool awaitGone(const std::string& pid) {
  for (int i = 0; i < 1000; i++) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(std::stoi(pid), SIGKILL);
  return false;
}

// A grandchild that keeps the output pipe open dies with the command at the
// limit, whether its parent still waits for it or has already left.
TEST_P(Bounded, LimitKillsTheWholeCommandTree) {
  struct {
    std::string name;
    std::string script;
  } cases[] = {
      {"parent_waits", "sleep 30 & echo $!; wait"},
      {"parent_gone", "sleep 30 & echo $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = GetParam()(base::Context::Background(), 300ms, {"sh", "-c", c.script});
    ASSERT_FALSE(o.output.empty());
    std::string pid = o.output.substr(0, o.output.find('\n'));
    EXPECT_TRUE(awaitGone(pid)) << "grandchild " << pid << " outlived the limit";
  }
}

// Many runs at once on one runner, each with its own output and status; one
// flooding its pipe neither starves them nor keeps more than the limit.
TEST(Runner, ManyRunsAtOnce) {
  auto r = Runner::New().value();
  constexpr int kRuns = 64;
  std::mutex mu;
  std::vector<std::optional<Outcome>> got(kRuns);
  std::promise<void> all;
  int left = kRuns;
  auto record = [&](int i) {
    return [&, i](Outcome o) {
      std::lock_guard lk(mu);
      got[i] = std::move(o);
      if (--left == 0) all.set_value();
    };
  };
  std::promise<Outcome> flood;
  r->Start(base::Context::Background(), 2s, {"yes"},
           [&](Outcome o) { flood.set_value(std::move(o)); });
  for (int i = 0; i < kRuns; i++) {
    r->Start(base::Context::Background(), 10s,
             {"sh", "-c", "sleep 0.1; echo run $0; exit $(($0 % 3))", std::to_string(i)},
             record(i));
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  for (int i = 0; i < kRuns; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]->output, "run " + std::to_string(i) + "\n");
    EXPECT_EQ(got[i]->err.ok() ? "" : got[i]->err.message(),
              i % 3 == 0 ? "" : "exit status " + std::to_string(i % 3));
  }
  auto f = flood.get_future().get();
  EXPECT_EQ(f.err.message(), "signal: killed");
  EXPECT_EQ(f.output.size(), std::size_t{1} << 20);
  EXPECT_EQ(r->Running(), 0u);
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A tool that exits leaves nothing running: what it started in the
// background goes with it.
TEST(Runner, ExitEndsWhatTheToolLeftInItsGroup) {
  auto o =
      onRunner(base::Context::Background(), 10s, {"sh", "-c", "sleep 30 >/dev/null & echo $!"});
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  std::string pid = o.output.substr(0, o.output.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(awaitGone(pid)) << "background child " << pid << " outlived its tool";
}

// The runner's end kills and reaps what still runs, calls nobody and keeps
// no descriptor of it.
TEST(Runner, EndKillsWhatRuns) {
  const std::size_t before = openDescriptors();
  auto r = Runner::New().value();
  std::atomic<int> called = 0;
  char tmpl[] = "/tmp/execx-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string pidFile = std::string(tmpl) + "/pid";
  r->Start(
      base::Context::Background(), 1h,
      {"sh", "-c",
       "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile + " && exec sleep 30"},
      [&](Outcome) { called++; });
  std::string pid;
  for (int i = 0; i < 1000 && pid.empty(); i++) {
    std::ifstream in(pidFile);
    std::getline(in, pid);
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty());
  r.reset();
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(called.load(), 0);
  EXPECT_EQ(openDescriptors(), before);
  std::filesystem::remove_all(tmpl);
}

// A sample function whose samples the test finishes by hand, recording
// when each started.
class HeldSamples {
 public:
  explicit HeldSamples(base::ManualClock& clk) : clk_(clk) {}
  SampleFunc Func() {
    return [this](const base::Context&, std::function<void()> finished) {
      std::lock_guard lk(mu_);
      starts_.push_back(clk_.Now() - origin_);
      open_.push_back(std::move(finished));
      cv_.notify_all();
    };
  }
  // Finishes the sample in progress, here.
  void Finish() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      ASSERT_FALSE(open_.empty());
      f = std::move(open_.back());
      open_.pop_back();
    }
    f();
  }
  // Waits until n samples have started (a tick runs on the timers' thread).
  bool AwaitStarts(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return starts_.size() >= n; });
  }
  std::vector<base::Clock::duration> Starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  base::ManualClock& clk_;
  base::Clock::time_point origin_ = clk_.Now();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Clock::duration> starts_;
  std::vector<std::function<void()>> open_;
};

// At once; then on the grid of the period at the monitor's phase (the
// manual clock starts at a whole hour, on every phase-0 grid); ticks missed
// during a long sample collapse into one taken at its end; never two at a
// time; the end waits for the sample in progress.
TEST(Sampling, PacesOnItsPhaseAndEnds) {
  struct {
    double phase;
    std::vector<base::Clock::duration> starts;  // the first at once
  } cases[] = {
      {0, {0s, 10s, 35s, 40s}},
      {0.25, {0s, 12500ms, 37500ms, 42500ms}},
      {0.95, {0s, 9500ms, 34500ms, 39500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    base::ManualClock clk;
    base::Timers timers(clk);
    HeldSamples held(clk);
    std::atomic<int> ends = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    StartSampling(ctx, timers, 10s, c.phase, held.Func(), [&] { ends++; });
    ASSERT_THAT(held.Starts(), ::testing::ElementsAre(0s));
    clk.Advance(3s);
    held.Finish();  // the first grid instant after 3 s is next
    EXPECT_EQ(timers.Pending(), 1u);
    clk.Advance(c.starts[1] - 3s);
    ASSERT_TRUE(held.AwaitStarts(2));
    clk.Advance(25s);  // two ticks fall due meanwhile
    EXPECT_EQ(held.Starts().size(), 2u) << "a tick started a sample while one was in progress";
    held.Finish();  // the collapsed tick: a sample at once
    ASSERT_EQ(held.Starts().size(), 3u);
    held.Finish();
    clk.Advance(c.starts[3] - c.starts[2]);  // back on the grid
    ASSERT_TRUE(held.AwaitStarts(4));
    cancel();
    EXPECT_EQ(ends.load(), 0) << "ended while a sample was in progress";
    held.Finish();
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(held.Starts(), c.starts);
    EXPECT_EQ(timers.Pending(), 0u);
  }
}

// However many monitors come and go, their phases stay spread: no slot of
// a hundredth of the interval holds more than twice its share.
TEST(Phases, StaySpreadAsMonitorsComeAndGo) {
  Phases p;
  std::vector<double> taken;
  auto crowdedSlot = [&] {
    std::vector<int> slots(100);
    for (double f : taken) slots.at(static_cast<std::size_t>(f * 100))++;
    return *std::max_element(slots.begin(), slots.end());
  };
  for (int i = 0; i < 200; ++i) taken.push_back(p.Take());
  EXPECT_EQ(taken.front(), 0);
  for (double f : taken) ASSERT_TRUE(f >= 0 && f < 1) << f;
  EXPECT_LE(crowdedSlot(), 4);  // the mean is 2
  // A third go; as many come back: they fill the gaps left.
  for (int i = 0; i < 200; i += 3) p.Give(taken[i]);
  std::vector<double> kept;
  for (int i = 0; i < 200; ++i) {
    if (i % 3 != 0) kept.push_back(taken[i]);
  }
  taken = kept;
  while (taken.size() < 200) taken.push_back(p.Take());
  EXPECT_LE(crowdedSlot(), 4);
}

// The cap: a run waits for a slot until its deadline, in the order it came;
// a released slot goes to the first waiter; the end of its context or of the
// slots gives up the wait.
TEST(Slots, WaitUntilTheDeadlineInOrder) {
  base::ManualClock clk;
  base::Timers timers(clk);
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string name) {
    return [&, name](bool got) {
      std::lock_guard lk(mu);
      events.push_back(name + (got ? " got" : " gave up"));
    };
  };
  auto seen = [&] {
    std::lock_guard lk(mu);
    return events;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    Slots slots(timers, 2);
    const auto t0 = clk.Now();
    slots.Acquire(ctx, t0 + 2s, record("a"));
    slots.Acquire(ctx, t0 + 2s, record("b"));
    slots.Acquire(ctx, t0 + 2s, record("c"));  // waits
    slots.Acquire(ctx, t0 + 5s, record("d"));  // waits longer
    auto [dctx, dcancel] = base::WithCancel(ctx);
    slots.Acquire(dctx, t0 + 5s, record("e"));  // waits, then its context ends
    EXPECT_EQ(slots.InUse(), 2u);
    EXPECT_THAT(seen(), ElementsAre("a got", "b got"));
    dcancel();
    clk.Advance(2s);
    for (int i = 0; i < 2000 && seen().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(seen(), ElementsAre("a got", "b got", "e gave up", "c gave up"));
    slots.Release();  // to d, the first still waiting
    EXPECT_EQ(seen().back(), "d got");
    EXPECT_EQ(slots.InUse(), 2u);
    slots.Release();
    slots.Release();
    EXPECT_EQ(slots.InUse(), 0u);
    slots.Acquire(ctx, t0, record("f"));  // a free slot needs no time
    EXPECT_EQ(seen().back(), "f got");
    slots.Acquire(ctx, t0 + 1h, record("g"));
    slots.Acquire(ctx, t0 + 1h, record("h"));  // waits until the slots end
  }
  EXPECT_EQ(seen().back(), "h gave up");
  EXPECT_EQ(timers.Pending(), 0u);
}

// Ended while waiting for a tick: the end comes at once and the tick is
// dropped; ended before the start: one sample, then the end.
TEST(Sampling, EndsWhenIdleOrAlreadyEnded) {
  for (bool endedFirst : {false, true}) {
    SCOPED_TRACE(endedFirst ? "ended before the start" : "idle");
    base::ManualClock clk;
    base::Timers timers(clk);
    HeldSamples held(clk);
    std::atomic<int> ends = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (endedFirst) cancel();
    StartSampling(ctx, timers, 0s, 0, held.Func(), [&] { ends++; });
    held.Finish();
    EXPECT_EQ(ends.load(), endedFirst ? 1 : 0);
    cancel();
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(timers.Pending(), 0u);
    clk.Advance(1h);
    EXPECT_EQ(held.Starts().size(), 1u);
  }
}

TEST(WindowSeconds, WholeSecondsAtLeastOne) {
  EXPECT_EQ(WindowSeconds(500ms), 1);
  EXPECT_EQ(WindowSeconds(0ms), 1);
  EXPECT_EQ(WindowSeconds(2900ms), 2);
  EXPECT_EQ(WindowSeconds(10s), 10);
}

}  // namespace
}  // namespace quorvex::execx
