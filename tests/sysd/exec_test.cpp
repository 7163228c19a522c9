// Exec against the systemctl and sudo stand-ins, and against small stubs that
// record their arguments or fail on purpose. Each test gets its own PATH:
// <tmp>/stubs, then <build>/standins, then the inherited one.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/subprocess.h"
#include "support/eventually.h"
#include "support/tempdir.h"
#include "sysd/systemctl.h"

namespace quorvex::sysd {
namespace {

namespace fs = std::filesystem;
using base::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::Eventually;
using testsupport::ReadText;

void writeScript(const fs::path& p, const std::string& body) {
  // The unnamed stream closes at the end of this statement. The script must be fully written and
  // closed before a test runs it, as Linux refuses to execute a file still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// Alive and not a zombie (the stand-in's processes are not our children).
bool alive(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  // The state letter stands two places after the last ')': in "7 (sh) S 1" the parenthesis is at 5
  // and the S at 7. The size check covers a line cut short.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The fake worker: records its pid and arguments, and a SIGTERM, in the
// directory it finds in its environment (passed through sudo and systemctl).
constexpr const char* kFakeNode = R"(out=$QUORVEX_FAKE_OUT
case $2 in
crash*) echo boom >&2; exit 1 ;;
stubborn*) trap '' TERM; echo $$ >"$out/$2.tmp"; mv "$out/$2.tmp" "$out/$2.started"; while :; do sleep 1; done ;;
esac
trap 'echo term >"$out/$2.term"; exit 0' TERM
sleep 600 &
echo $! >"$out/$2.child"
echo "$$ $*" >"$out/$2.tmp" && mv "$out/$2.tmp" "$out/$2.started"
wait
)";

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int seq = 0;
    // The pid keeps test binaries running at the same time apart, and seq keeps the tests within
    // one binary apart, as in sysd_test.4711.0 and sysd_test.4711.1.
    dir_ = fs::temp_directory_path() / fmt::format("sysd_test.{}.{}", ::getpid(), seq++);
    for (auto sub : {"stubs", "bin", "state", "out", "empty"}) fs::create_directories(dir_ / sub);
    writeScript(dir_ / "bin" / "fake-node", kFakeNode);
    std::string path =
        fmt::format("{}:{}/standins:{}", (dir_ / "stubs").string(), QUORVEX_BINARY_DIR,
                    std::getenv("PATH") ? std::getenv("PATH") : "");
    setEnv("PATH", path);
    setEnv("QUORVEX_STANDIN_STATE_DIR", (dir_ / "state").string());
    setEnv("QUORVEX_STANDIN_NODE_BIN", (dir_ / "bin" / "fake-node").string());
    setEnv("QUORVEX_STANDIN_STOP_TIMEOUT_MS", "5000");
    setEnv("QUORVEX_STANDIN_SUDO_DENY", "");
    setEnv("QUORVEX_FAKE_OUT", (dir_ / "out").string());
  }

  void TearDown() override {
    // Whatever a failed test left running: every unit is a process group.
    for (const auto& e : fs::directory_iterator(dir_ / "state")) {
      if (e.path().extension() != ".pid") continue;
      // Stays 0 when the file holds no number. The check below is vital: kill(-0) would signal the
      // test's own process group and kill(-1) every process it may signal.
      pid_t group = 0;
      std::ifstream(e.path()) >> group;
      if (group > 1) ::kill(-group, SIGKILL);
    }
    // Names that had no value before the test are unset rather than set to an empty string.
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }

  void setEnv(const std::string& name, const std::string& value) {
    // Only the first change of a name is recorded, so a test may set PATH many times and TearDown
    // still restores the value from before SetUp. The old value is copied before setenv replaces
    // it.
    if (std::none_of(saved_.begin(), saved_.end(), [&](auto& s) { return s.first == name; })) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void stub(const std::string& name, const std::string& body) {
    writeScript(dir_ / "stubs" / name, body);
  }

  fs::path out(const std::string& name) const { return dir_ / "out" / name; }

  // The pid a fake worker recorded once it has started.
  pid_t workerPid(const std::string& slug) {
    pid_t pid = 0;
    // The fake worker writes a .tmp file and renames it, so once .started exists its text is
    // complete. The pid comes first in it, whatever follows. If the file never appears, the test
    // is marked failed and pid stays 0.
    EXPECT_TRUE(Eventually([&] { return fs::exists(out(slug + ".started")); })) << slug;
    std::ifstream(out(slug + ".started")) >> pid;
    return pid;
  }

  std::vector<std::string> active() {
    auto slugs = exec_.ActiveSlugs(Context::Background());
    EXPECT_TRUE(slugs.has_value()) << slugs.error().message();
    // After a failed listing the test goes on with an empty list, but the expectation above has
    // already marked it failed.
    return slugs.value_or(std::vector<std::string>{});
  }

  fs::path dir_;
  Exec exec_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ExecTest, StartRestartStopThroughStandins) {
  auto ctx = Context::Background();
  ASSERT_TRUE(exec_.Start(ctx, "news").has_value());
  EXPECT_THAT(active(), ElementsAre("news"));
  pid_t first = workerPid("news");
  // The worker records "$$ $*", so this checks the arguments it was started with: ffmpeg, then the
  // slug.
  EXPECT_THAT(ReadText(out("news.started")), ::testing::EndsWith(" ffmpeg news\n"));

  // Starting an active unit changes nothing.
  ASSERT_TRUE(exec_.Start(ctx, "news").has_value());
  EXPECT_THAT(active(), ElementsAre("news"));
  EXPECT_TRUE(alive(first));

  // Without this, workerPid below could find the first worker's file at once and return the old
  // pid.
  fs::remove(out("news.started"));
  ASSERT_TRUE(exec_.Restart(ctx, "news").has_value());
  // Checked without Eventually on purpose: by the time Restart returns, the old worker must have
  // handled the signal and ended.
  EXPECT_TRUE(fs::exists(out("news.term"))) << "restart stops the old worker with SIGTERM first";
  EXPECT_FALSE(alive(first));
  pid_t second = workerPid("news");
  EXPECT_NE(second, first);
  EXPECT_THAT(active(), ElementsAre("news"));

  // Clears the mark left by the restart, so that finding it again proves Stop sent its own
  // SIGTERM.
  fs::remove(out("news.term"));
  ASSERT_TRUE(exec_.Stop(ctx, "news").has_value());
  EXPECT_TRUE(fs::exists(out("news.term"))) << "stop returns once the worker has ended";
  EXPECT_FALSE(alive(second));
  EXPECT_THAT(active(), IsEmpty());
  // Stopping a stopped unit is not an error.
  EXPECT_TRUE(exec_.Stop(ctx, "news").has_value());
}

// As with the channel units' KillMode=mixed: what the worker started ends
// with the unit, whether the worker was stopped (it leaves its child behind
// on SIGTERM) or killed outright.
TEST_F(ExecTest, WhatTheWorkerLeftEndsWithTheUnit) {
  auto ctx = Context::Background();
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "worker killed with SIGKILL" : "unit stopped");
    // Removes the first round's record so that the second round waits for its own worker; in the
    // first round there is nothing to remove.
    fs::remove(out("news.started"));
    ASSERT_TRUE(exec_.Start(ctx, "news").has_value());
    pid_t worker = workerPid("news");
    pid_t child = 0;
    // Can be read without waiting: the worker writes .child before it renames .started into place,
    // and workerPid has seen the latter.
    std::ifstream(out("news.child")) >> child;
    ASSERT_GT(child, 0);
    if (killed) {
      ::kill(worker, SIGKILL);
    } else {
      ASSERT_TRUE(exec_.Stop(ctx, "news").has_value());
    }
    // Needs Eventually because in the SIGKILL round no call has waited for the unit to end; the
    // clean-up happens in the background.
    EXPECT_TRUE(Eventually([&] { return !alive(child); })) << "the worker's child " << child;
    EXPECT_TRUE(Eventually([&] { return active().empty(); }));
    (void)exec_.ResetFailed(ctx, "news");
  }
}

TEST_F(ExecTest, StopKillsAWorkerThatIgnoresSigterm) {
  setEnv("QUORVEX_STANDIN_STOP_TIMEOUT_MS", "100");
  auto ctx = Context::Background();
  ASSERT_TRUE(exec_.Start(ctx, "stubborn").has_value());
  pid_t pid = workerPid("stubborn");
  ASSERT_TRUE(exec_.Stop(ctx, "stubborn").has_value());
  // Stop must return only after the forced kill has taken effect, hence no polling here.
  EXPECT_FALSE(alive(pid));
  EXPECT_THAT(active(), IsEmpty());
}

TEST_F(ExecTest, ParallelOperations) {
  auto ctx = Context::Background();
  const std::vector<std::string> slugs = {"a", "b", "c", "d"};
  // Runs op for all slugs at once on the one shared exec_. The jthreads join when tasks goes out
  // of scope, so each returns only after every operation has finished and active() sees the final
  // state.
  auto each = [&](auto op) {
    std::vector<std::jthread> tasks;
    for (const auto& s : slugs) {
      tasks.emplace_back([&, s] { EXPECT_TRUE(op(s).has_value()) << s; });
    }
  };
  each([&](const std::string& s) { return exec_.Start(ctx, s); });
  EXPECT_THAT(active(), UnorderedElementsAre("a", "b", "c", "d"));
  each([&](const std::string& s) { return exec_.Stop(ctx, s); });
  EXPECT_THAT(active(), IsEmpty());
}

TEST_F(ExecTest, CrashedWorkerIsFailedUntilReset) {
  auto ctx = Context::Background();
  // Asks systemctl directly, since ActiveSlugs lists active units only. An error's text is
  // returned in place of the output, so that the comparison below shows it.
  auto failedUnits = [&] {
    process::SpawnOptions o;
    o.argv = {"systemctl",   "list-units", "quorvex-ffmpeg@*", "--state=failed",
              "--no-legend", "--plain",    "--no-pager"};
    auto c = process::Capture(ctx, o);
    return c ? c->out : c.error().message();
  };
  // Start succeeds although the worker exits with 1 straight away: it reports that the unit was
  // started, not how the worker fared. The failure therefore has to be polled for.
  ASSERT_TRUE(exec_.Start(ctx, "crash").has_value());
  EXPECT_TRUE(Eventually([&] { return !failedUnits().empty(); }));
  EXPECT_EQ(failedUnits(), "quorvex-ffmpeg@crash.service loaded failed failed Channel crash\n");
  EXPECT_THAT(active(), IsEmpty());
  // What the worker wrote to standard error ends up in the unit's log in the state directory.
  EXPECT_EQ(ReadText(dir_ / "state" / "quorvex-ffmpeg@crash.service.log"), "boom\n");
  ASSERT_TRUE(exec_.ResetFailed(ctx, "crash").has_value());
  EXPECT_EQ(failedUnits(), "");
}

TEST_F(ExecTest, ChangesRunSudoSystemctlVerbUnit) {
  // Writes one argument per line and runs nothing, so the expected text below shows the exact
  // split into arguments, and no worker starts.
  stub("sudo", "printf '%s\\n' \"$@\" >\"$QUORVEX_FAKE_OUT/sudo.args\"\n");
  auto ctx = Context::Background();
  struct Case {
    std::string verb;
    std::function<base::Status()> op;
  } cases[] = {
      {"start", [&] { return exec_.Start(ctx, "news"); }},
      {"stop", [&] { return exec_.Stop(ctx, "news"); }},
      {"restart", [&] { return exec_.Restart(ctx, "news"); }},
      {"reset-failed", [&] { return exec_.ResetFailed(ctx, "news"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    // A call that never reached sudo would otherwise pass on the record of the case before it.
    fs::remove(out("sudo.args"));
    ASSERT_TRUE(c.op().has_value());
    EXPECT_EQ(ReadText(out("sudo.args")),
              "-n\nsystemctl\n" + c.verb + "\nquorvex-ffmpeg@news.service\n");
  }
}

TEST_F(ExecTest, ListingArgumentsReachSystemctlUnexpanded) {
  // A file that the pattern would match if a shell were involved.
  std::ofstream(dir_ / "quorvex-ffmpeg@decoy");
  fs::path cwd = fs::current_path();
  // The pattern can only match the decoy from inside its directory.
  fs::current_path(dir_);
  // Besides recording its arguments, the stub prints units out of alphabetical order, one with
  // extra blanks and one with a hyphen in its slug, plus a line on standard error. The list must
  // keep the printed order and leave the noise out.
  stub("systemctl",
       "printf '%s\\n' \"$@\" >\"$QUORVEX_FAKE_OUT/systemctl.args\"\n"
       "echo 'quorvex-ffmpeg@sport-hd.service loaded active running Channel sport-hd'\n"
       "echo 'quorvex-ffmpeg@news.service     loaded active running Channel news'\n"
       "echo 'warning: noise on stderr' >&2\n");
  auto slugs = exec_.ActiveSlugs(Context::Background());
  // Goes back before any assertion, because a failing ASSERT leaves the test at once and TearDown
  // then deletes the directory the process would still be in.
  fs::current_path(cwd);
  ASSERT_TRUE(slugs.has_value()) << slugs.error().message();
  EXPECT_THAT(*slugs, ElementsAre("sport-hd", "news"));
  EXPECT_EQ(ReadText(out("systemctl.args")),
            "list-units\nquorvex-ffmpeg@*\n--state=active\n--no-legend\n--plain\n--no-pager\n");
}

TEST_F(ExecTest, ErrorsAsTheProgramsReportThem) {
  auto ctx = Context::Background();
  // Each case arranges one way to fail, then compares the whole message. A code of -1 stands for
  // death by a signal and is checked like the others; 0 skips the check, as for a program that
  // could not be started.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool listing;  // ActiveSlugs, else Start("news")
    std::string text;
    int code;  // exit code in the detail; 0 when there is none
  } cases[] = {
      {"sudo refused", [&] { setEnv("QUORVEX_STANDIN_SUDO_DENY", "1"); }, false, "exit status 1",
       1},
      {"unit runner cannot start the worker",
       [&] { setEnv("QUORVEX_STANDIN_NODE_BIN", "/nonexistent/quorvex-node"); }, false,
       "exit status 5", 5},
      {"listing fails after printing",
       [&] {
         // Prints a valid unit before failing: the output so far must not be returned as if it
         // were the full list.
         stub("systemctl",
              "echo 'quorvex-ffmpeg@news.service loaded active running Channel news'\n"
              "echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n");
       },
       true, "exit status 1: Failed to connect to bus: No such file or directory", 1},
      {"listing fails without a word", [&] { stub("systemctl", "exit 3\n"); }, true,
       "exit status 3", 3},
      {"listing fails with blank standard error",
       [&] { stub("systemctl", "printf ' \\n\\t\\r\\n' >&2\nexit 1\n"); }, true, "exit status 1",
       1},
      {"listing fails with several lines",
       [&] { stub("systemctl", "printf '  first\\r\\n\\n\\tsecond \\033[0m\\n' >&2\nexit 1\n"); },
       true, "exit status 1: first; second ?[0m", 1},
      // 1 + 2 * 300 bytes: the cut at 512 falls inside a two-byte character.
      {"listing fails with a long reason",
       [&] {
         // The x and 255 characters make 1 + 2 * 255 = 511 bytes. The next character would take
         // bytes 512 and 513, so it is dropped whole and "..." follows.
         stub("systemctl",
              "s=x; i=0; while [ $i -lt 300 ]; do s=\"$s\xc3\xa9\"; i=$((i+1)); done\n"
              "printf '%s\\n' \"$s\" >&2\nexit 1\n");
       },
       true, "exit status 1: x" + repeat("\xc3\xa9", 255) + "...", 1},
      {"listing killed by a signal", [&] { stub("systemctl", "kill -TERM $$\n"); }, true,
       "signal: terminated", -1},
      {"change killed by a signal", [&] { stub("sudo", "kill -KILL $$\n"); }, false,
       "signal: killed", -1},
      {"no sudo", [&] { setEnv("PATH", (dir_ / "empty").string()); }, false,
       "start sudo: No such file or directory", 0},
      {"no systemctl", [&] { setEnv("PATH", (dir_ / "empty").string()); }, true,
       "start systemctl: No such file or directory", 0},
  };
  std::string path = std::getenv("PATH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("PATH", path);
    // Undoes what the case before arranged, variables and stubs alike, so the cases do not depend
    // on their order.
    setEnv("QUORVEX_STANDIN_SUDO_DENY", "");
    setEnv("QUORVEX_STANDIN_NODE_BIN", (dir_ / "bin" / "fake-node").string());
    for (const auto& e : fs::directory_iterator(dir_ / "stubs")) fs::remove(e.path());
    c.arrange();
    base::Error err;
    if (c.listing) {
      auto r = exec_.ActiveSlugs(ctx);
      ASSERT_FALSE(r.has_value()) << "no list on failure";
      err = r.error();
    } else {
      auto r = exec_.Start(ctx, "news");
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_EQ(err.message(), c.text);
    if (c.code != 0) {
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(err.As<process::ExitStatus>(), nullptr);
      EXPECT_EQ(err.As<process::ExitStatus>()->code, c.code);
    }
  }
  setEnv("PATH", path);
  EXPECT_THAT(active(), IsEmpty());
}

TEST_F(ExecTest, UnsafeSlugRunsNothing) {
  // Stubbing sudo is enough, since all four operations go through it; the file "ran" would give
  // away a call that got that far.
  stub("sudo", "touch \"$QUORVEX_FAKE_OUT/ran\"\n");
  auto ctx = Context::Background();
  // An empty slug, one that reads as an option, a pattern, a path, a blank inside and a trailing
  // newline. Each is tried with all four operations, so 24 calls must be refused.
  for (std::string slug : {"", "--now", "*", "x/../../y", "a b", "news\n"}) {
    SCOPED_TRACE(slug);
    for (auto op : {&Exec::Start, &Exec::Stop, &Exec::Restart, &Exec::ResetFailed}) {
      auto st = (exec_.*op)(ctx, slug);
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().message(), ::testing::StartsWith("invalid slug "));
    }
  }
  EXPECT_FALSE(fs::exists(out("ran")));
}

TEST_F(ExecTest, CancelKillsTheRunningCommand) {
  // With exec, sleep takes over the shell's process, so killing the command ends the sleep too
  // instead of leaving it behind for ten minutes.
  stub("sudo", "touch \"$QUORVEX_FAKE_OUT/running\"\nexec sleep 600\n");
  stub("systemctl", "touch \"$QUORVEX_FAKE_OUT/running\"\nexec sleep 600\n");
  struct Case {
    std::string name;
    std::function<base::Error(const Context&)> op;
  } cases[] = {
      {"change",
       [&](const Context& ctx) {
         auto r = exec_.Stop(ctx, "news");
         return r ? base::Error() : r.error();
       }},
      {"listing",
       [&](const Context& ctx) {
         auto r = exec_.ActiveSlugs(ctx);
         return r ? base::Error() : r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the first case would let the second cancel before its command runs.
    fs::remove(out("running"));
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    // The operation blocks this thread, so the cancel must come from another one. It waits for the
    // stub's mark so that it hits a running command, not the case of a context done beforehand,
    // which the next test covers.
    std::jthread canceller([&, cancel = cancel] {
      Eventually([&] { return fs::exists(out("running")); });
      cancel();
    });
    base::Error err = c.op(ctx);
    // The error tells how the command ended, not that the context was cancelled.
    EXPECT_EQ(err.message(), "signal: killed");
  }
}

TEST_F(ExecTest, ContextAlreadyDoneRunsNothing) {
  stub("sudo", "touch \"$QUORVEX_FAKE_OUT/ran\"\n");
  stub("systemctl", "touch \"$QUORVEX_FAKE_OUT/ran\"\n");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Comes before either call, so both must give up without starting a process. The error is then
  // the context's own, as no command exists whose end could be reported.
  cancel();
  auto list = exec_.ActiveSlugs(ctx);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(base::ErrCanceled()));
  auto st = exec_.Start(ctx, "news");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_FALSE(fs::exists(out("ran")));
}

}  // namespace
}  // namespace quorvex::sysd
