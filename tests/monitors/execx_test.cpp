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
#include "execx/run.h"
#include "execx/runner.h"
#include "execx/sampler.h"

namespace quorvex::execx {
namespace {

using namespace std::chrono_literals;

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
      {"empty_argv", {}, "", "execx: empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = GetParam()(base::Context::Background(), 1s, c.argv);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.err.ok() ? "" : o.err.message(), c.err);
  }
}

TEST_P(Bounded, MissingProgram) {
  auto o = GetParam()(base::Context::Background(), 1s, {"/nonexistent/tsp", "-I", "ip"});
  ASSERT_FALSE(o.err.ok());
  EXPECT_THAT(o.err.message(), ::testing::HasSubstr("/nonexistent/tsp"));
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

// The runner's end kills and reaps what still runs, and calls nobody.
TEST(Runner, EndKillsWhatRuns) {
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

// At once; then on the grid of the first sample's end; ticks missed during
// a long sample collapse into one taken at its end; never two at a time;
// the end waits for the sample in progress.
TEST(Sampling, PacesAndEnds) {
  base::ManualClock clk;
  base::Timers timers(clk);
  HeldSamples held(clk);
  std::atomic<int> ends = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StartSampling(ctx, timers, 10s, held.Func(), [&] { ends++; });
  ASSERT_THAT(held.Starts(), ::testing::ElementsAre(0s));
  clk.Advance(3s);
  held.Finish();  // the grid: 13 s, 23 s, ...
  EXPECT_EQ(timers.Pending(), 1u);
  clk.Advance(10s);
  ASSERT_TRUE(held.AwaitStarts(2));
  clk.Advance(25s);  // 38 s: the ticks of 23 s and 33 s fall due meanwhile
  EXPECT_EQ(held.Starts().size(), 2u) << "a tick started a sample while one was in progress";
  held.Finish();  // the collapsed tick: a sample at once
  ASSERT_EQ(held.Starts().size(), 3u);
  held.Finish();
  clk.Advance(5s);  // 43 s, on the grid
  ASSERT_TRUE(held.AwaitStarts(4));
  cancel();
  EXPECT_EQ(ends.load(), 0) << "ended while a sample was in progress";
  held.Finish();
  EXPECT_EQ(ends.load(), 1);
  EXPECT_THAT(held.Starts(), ::testing::ElementsAre(0s, 13s, 38s, 43s));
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
    StartSampling(ctx, timers, 0s, held.Func(), [&] { ends++; });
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
