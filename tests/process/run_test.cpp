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

#include "process/run.h"
#include "process/runner.h"
#include "support/tempdir.h"

namespace quorvex::process {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using RunFunc = std::function<Outcome(const base::Context&, base::Clock::duration,
                                      const std::vector<std::string>&)>;

Outcome onThisThread(const base::Context& ctx, base::Clock::duration limit,
                     const std::vector<std::string>& argv) {
  return RunBounded(ctx, limit, argv);
}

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

INSTANTIATE_TEST_SUITE_P(Ways, Bounded, ::testing::Values(RunFunc(onThisThread), RunFunc(onRunner)),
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
      {"empty_argv", {}, "", "process: empty command", false},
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

// A probe reads only what the program answers: its diagnostics go where
// ours go and cannot spoil the answer.
TEST(RunBounded, StdoutAloneKeepsStandardErrorOut) {
  auto o = RunBounded(base::Context::Background(), 10s,
                      {"sh", "-c", "echo answer; echo noise >&2; echo more"}, Output::Stdout);
  EXPECT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.output, "answer\nmore\n");
}

}  // namespace
}  // namespace quorvex::process
