#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "execx/run.h"

namespace quorvex::execx {
namespace {

using namespace std::chrono_literals;

TEST(RunBounded, Outcomes) {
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
      {"empty_argv", {}, "", "execx: empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunBounded(base::Context::Background(), 1s, c.argv);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.err.ok() ? "" : o.err.message(), c.err);
  }
}

TEST(RunBounded, MissingProgram) {
  auto o = RunBounded(base::Context::Background(), 1s, {"/nonexistent/tsp", "-I", "ip"});
  ASSERT_FALSE(o.err.ok());
  EXPECT_THAT(o.err.message(), ::testing::HasSubstr("/nonexistent/tsp"));
}

TEST(RunBounded, ContextEndKills) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto o = RunBounded(ctx, 1h, {"sleep", "30"});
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

// A grandchild that keeps the output pipe open dies with the command at the
// limit, whether its parent still waits for it or has already left.
TEST(RunBounded, LimitKillsTheWholeCommandTree) {
  struct {
    std::string name;
    std::string script;
  } cases[] = {
      {"parent_waits", "sleep 30 & echo $!; wait"},
      {"parent_gone", "sleep 30 & echo $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunBounded(base::Context::Background(), 300ms, {"sh", "-c", c.script});
    ASSERT_FALSE(o.output.empty());
    std::string pid = o.output.substr(0, o.output.find('\n'));
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; i++) {
      gone = processGone(pid);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "grandchild " << pid << " outlived the limit";
    if (!gone) ::kill(std::stoi(pid), SIGKILL);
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
