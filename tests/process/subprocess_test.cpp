/*
 * Runs small real programs, mainly /bin/sh scripts, and checks what Subprocess and Capture report
 * about them. A test builds its options with cmd or shell, then passes them to Subprocess::Start
 * when it needs the live child (its pid, pipes, Kill or Wait), or to Capture when the collected
 * output and final status are enough. Some tests change state that later ones share, such as the
 * signal mask, the environment or the file limit for children, and put it back after the child has
 * run. Processes that are not our own children can't be waited for, so their fate is read from
 * /proc.
 */
#include "process/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/spawn.h"

namespace quorvex::process {
namespace {

using ::testing::HasSubstr;

// Leaves every other option at its default; tests then set the pipe, environment or lifetime
// fields they need.
SpawnOptions cmd(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

// The script travels as a single argument after -c, so only the shell itself splits it into words,
// and $$ in it is the pid of the child we started.
SpawnOptions shell(std::string script) { return cmd({"/bin/sh", "-c", std::move(script)}); }

// Whether pid is still a child of ours that nobody has reaped.
bool unreapedChild(pid_t pid) {
  // WNOWAIT leaves an exited child in place, so asking does not reap it. With WNOHANG the call
  // also returns 0 for a child still running; only a failure, as for a pid that is no child of
  // ours, gives false.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(ExitStatusTest, ExitCodesAndSignals) {
  // An exit and a death by signal exclude each other: "exit 3" gives code 3 and signal 0, while a
  // killed child gives code -1 and the signal's number.
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  // The agent keeps these blocked in every thread for its signal waiter;
  // the child must still die of them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // A blocked mask passes through fork and exec. A child that kept it would leave its own TERM
  // pending, and the script would end with status 0 instead of "signal: terminated".
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Subprocess::Start(base::Context::Background(), shell(c.script));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ExitStatus st = (*p)->Wait();
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.signal, c.signal);
    EXPECT_EQ(st.String(), c.text);
    EXPECT_EQ(st.ok(), c.code == 0 && c.signal == 0);
    base::Error err = st.Err();
    if (st.ok()) {
      EXPECT_TRUE(err.ok());
    } else {
      EXPECT_EQ(err.message(), c.text);
      // The error carries the status as a typed value, so callers can branch on code or signal
      // without parsing the text.
      ASSERT_NE(err.As<ExitStatus>(), nullptr);
      EXPECT_EQ(err.As<ExitStatus>()->code, c.code);
      EXPECT_EQ(err.As<ExitStatus>()->signal, c.signal);
    }
    EXPECT_EQ((*p)->Wait().String(), c.text) << "a second Wait returns the same";
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

// A program that cannot be executed is an error from Start itself, not a child that exits with
// some special code, and Capture passes on the same text.
TEST(SubprocessTest, StartFailures) {
  auto dir =
      std::filesystem::temp_directory_path() / ("subprocess_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto notExec = dir / "not-executable";
  std::ofstream(notExec) << "#!/bin/sh\nexit 0\n";
  // This replaces the whole mode, so no execute bit is left for anyone. Exec then fails with
  // "Permission denied" even for root, who passes most other permission checks.
  std::filesystem::permissions(notExec, std::filesystem::perms::owner_read);
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  } cases[] = {
      {{"quorvex-no-such-program"}, "start quorvex-no-such-program: No such file or directory"},
      {{"/nonexistent/prog", "-x"}, "start /nonexistent/prog: No such file or directory"},
      {{notExec.string()}, "start " + notExec.string() + ": Permission denied"},
      {{}, "start: empty argv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Subprocess::Start(base::Context::Background(), cmd(c.argv));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.text);
    auto cap = Capture(base::Context::Background(), cmd(c.argv));
    ASSERT_FALSE(cap.has_value());
    EXPECT_EQ(cap.error().message(), c.text);
  }
  std::filesystem::remove_all(dir);
}

TEST(SubprocessTest, ContextAlreadyDone) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto p = Subprocess::Start(ctx, cmd({"sleep", "1000"}));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "start sleep: context canceled");
  // The "start sleep:" prefix must not hide the cause: callers still have to tell a cancellation
  // from a missing program.
  EXPECT_TRUE(p.error().Is(base::ErrCanceled()));
  auto cap = Capture(ctx, cmd({"sleep", "1000"}));
  ASSERT_FALSE(cap.has_value());
  EXPECT_TRUE(cap.error().Is(base::ErrCanceled()));
}

TEST(SubprocessTest, CancelKillsRunningChild) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = Subprocess::Start(ctx, cmd({"sleep", "1000"}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Nobody is in Wait yet, so the cancellation alone has to kill the child and Wait only collects
  // the status. A missed kill would show as a wait of 1000 seconds.
  cancel();
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.String(), "signal: killed");
}

// A child that hands its pipes to a grandchild and is then cancelled: Capture
// must return without waiting for the grandchild to close them.
TEST(CaptureTest, CancelReturnsWhileGrandchildHoldsPipes) {
  auto dir =
      std::filesystem::temp_directory_path() / ("capture_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pidFile = dir / "grandchild.pid";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling only once the pid file exists ensures that "started" has been written and the
  // grandchild is running, holding the pipes it inherited.
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(pidFile)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  // The pid is written under a temporary name and then renamed, so the file is complete as soon as
  // it appears. The final wait keeps the shell alive until the kill.
  auto script = fmt::format("echo started; sleep 1000 & echo $! > {0}.tmp; mv {0}.tmp {0}; wait",
                            pidFile.string());
  auto cap = Capture(ctx, shell(script));
  canceller.join();
  ASSERT_TRUE(cap.has_value()) << cap.error().message();
  EXPECT_EQ(cap->status.String(), "signal: killed");
  EXPECT_EQ(cap->out, "started\n") << "what the child wrote before the kill is kept";

  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  // A pid of 0 must not reach the kill below: it would address our own process group, this test
  // included.
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(CaptureTest, FloodOfBothPipesCompletes) {
  // Both streams written at once, several MiB each, with a 70000-byte line
  // first: a reader that drains one pipe at a time would block the child.
  const std::string script =
      "{ head -c 70000 /dev/zero | tr '\\0' L; echo; yes out | head -c 3000000; } &"
      " yes err | head -c 3000000 >&2; wait";
  // The limit of 8388608 bytes is well above the larger stream's 3070001, so nothing may be cut
  // here.
  auto cap = Capture(base::Context::Background(), shell(script), 8 << 20);
  ASSERT_TRUE(cap.has_value()) << cap.error().message();
  EXPECT_TRUE(cap->status.ok()) << cap->status.String();
  EXPECT_FALSE(cap->truncated);
  // 70000 L's and a newline make 70001 bytes, and the flood of "out" lines adds 3000000. The next
  // 8 bytes are therefore two whole 4-byte lines.
  ASSERT_EQ(cap->out.size(), 70001u + 3000000u);
  EXPECT_EQ(cap->out.substr(0, 70001), std::string(70000, 'L') + "\n");
  EXPECT_EQ(cap->out.substr(70001, 8), "out\nout\n");
  ASSERT_EQ(cap->err.size(), 3000000u);
  // Only the letters of "err" and newlines may occur, so any byte strayed from the other stream's
  // "out" lines would be found.
  EXPECT_EQ(cap->err.find_first_not_of("er\n"), std::string::npos);

  // With a small limit the child still runs to its end; the rest is dropped.
  auto small = Capture(base::Context::Background(), shell(script), 1000);
  // The limit applies to each stream separately: out keeps its first 1000 bytes, all from the
  // 70000 L's, and err keeps 1000 of its own.
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_TRUE(small->status.ok()) << small->status.String();
  EXPECT_TRUE(small->truncated);
  EXPECT_EQ(small->out, std::string(1000, 'L'));
  EXPECT_EQ(small->err.size(), 1000u);
}

// The ffmpeg child's way: one thread per pipe, each reading to end of file.
TEST(SubprocessTest, TwoConcurrentReadersDrainFlood) {
  SpawnOptions opts = shell("yes out | head -c 2000000 & yes err | head -c 2000000 >&2; wait");
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  auto p = Subprocess::Start(base::Context::Background(), std::move(opts));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // A read of 0 means that every holder of the write end has closed it. An interrupted read is
  // retried, as stopping there would leave the total short.
  auto drain = [](int fd, size_t& total) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      total += size_t(n);
    }
  };
  size_t outBytes = 0, errBytes = 0;
  {
    // The closing brace joins both threads, so the pipes are drained before Wait and the totals
    // are final when compared.
    std::jthread a(drain, (*p)->StdoutFd(), std::ref(outBytes));
    std::jthread b(drain, (*p)->StderrFd(), std::ref(errBytes));
  }
  EXPECT_TRUE((*p)->Wait().ok());
  EXPECT_EQ(outBytes, 2000000u);
  EXPECT_EQ(errBytes, 2000000u);
}

TEST(CaptureTest, StreamsApartAndCombined) {
  const std::string script = "echo a; echo b >&2; echo c";
  auto apart = Capture(base::Context::Background(), shell(script));
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(apart->out, "a\nc\n");
  EXPECT_EQ(apart->err, "b\n");

  SpawnOptions opts = shell(script);
  // Both streams now share one pipe, so the order of the writes survives: "b" lands between "a"
  // and "c", and err stays empty.
  opts.stderrToStdout = true;
  auto combined = Capture(base::Context::Background(), std::move(opts));
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(combined->out, "a\nb\nc\n");
  EXPECT_EQ(combined->err, "");
}

TEST(CaptureTest, EnvironmentReplacesOurs) {
  ASSERT_EQ(::setenv("QUORVEX_SUBPROCESS_TEST_OURS", "x", 1), 0);
  // The form ${NAME-unset} prints "unset" only if the variable does not exist, which tells a
  // missing variable from an empty one.
  SpawnOptions opts = shell("echo \"$FOO|${QUORVEX_SUBPROCESS_TEST_OURS-unset}\"");
  opts.env = std::vector<std::string>{"FOO=bar baz"};
  auto replaced = Capture(base::Context::Background(), opts);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->out, "bar baz|unset\n");

  // Without a list of its own the child gets our environment. FOO is expected to be absent there,
  // so nothing stands before the bar.
  opts.env.reset();
  auto inherited = Capture(base::Context::Background(), opts);
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->out, "|x\n");
  ::unsetenv("QUORVEX_SUBPROCESS_TEST_OURS");
}

TEST(SubprocessTest, StdinIsDevNullAndNoDescriptorLeaks) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // The duplicate also lacks close-on-exec, and its high number keeps it clear of descriptors the
  // shell opens for itself.
  int high = ::fcntl(fd, F_DUPFD, 123);
  ASSERT_GE(high, 123);
  ::close(fd);
  // The bare cat ends at once and prints nothing only because standard input is at end of file.
  auto cap = Capture(base::Context::Background(),
                     shell(fmt::format("readlink /proc/$$/fd/0; cat; "
                                       "test -e /proc/$$/fd/{} && echo leaked || echo clean",
                                       high)));
  ::close(high);
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->out, "/dev/null\nclean\n");
}

// What we ignore, handle or block, the child does not inherit: the program
// reads its own masks from /proc. The shell execs it: a shell that forks
// blocks every signal of its own while it does, so reading the shell's
// status from its child would race with that.
TEST(SubprocessTest, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  // Exec resets handlers to the default but keeps ignored signals and the blocked mask, so both
  // settings made here would reach the program unless the spawn clears them.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  auto cap = Capture(base::Context::Background(),
                     shell("exec grep -E '^(SigBlk|SigIgn):' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(cap.has_value());
  // "SigBlk:\t<hex>\nSigIgn:\t<hex>\n", bit n-1 for signal n.
  auto mask = [&](const std::string& key) {
    // The value starts after the key, the colon and the tab, hence size plus 2, and is 16 hex
    // digits long. A missing key yields all ones, so the checks fail rather than pass by accident.
    auto at = cap->out.find(key + ":\t");
    return at == std::string::npos
               ? ~0ULL
               : std::stoull(cap->out.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  // SIGTERM is 15, for example, so it is bit 14, or 0x4000.
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0u) << cap->out;
  EXPECT_EQ(mask("SigIgn") & (bit(SIGUSR2) | bit(SIGPIPE) | bit(SIGTERM) | bit(SIGINT)), 0u)
      << cap->out;
}

TEST(SubprocessTest, DiscardSendsOutputToDevNull) {
  // Inside $(...) the $$ is still the main shell's pid, so readlink sees the shell's own standard
  // output and not the pipe of the substitution.
  SpawnOptions opts =
      shell("out=$(readlink /proc/$$/fd/1); echo \"$out\" >&2; echo visible-only-if-inherited");
  opts.discardStdout = true;
  opts.pipeStderr = true;
  auto p = Subprocess::Start(base::Context::Background(), opts);
  ASSERT_TRUE(p.has_value());
  std::string err;
  char buf[256];
  ssize_t n;
  while ((n = ::read((*p)->StderrFd(), buf, sizeof buf)) > 0) err.append(buf, size_t(n));
  EXPECT_TRUE((*p)->Wait().ok());
  EXPECT_EQ(err, "/dev/null\n") << "only stderr was piped; stdout went to /dev/null";
}

// Leaving the inner scope must both kill the child and wait for it. After a kill alone, waitpid
// would still know the pid.
TEST(SubprocessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto p = Subprocess::Start(base::Context::Background(), cmd({"sleep", "1000"}));
    ASSERT_TRUE(p.has_value());
    pid = (*p)->Pid();
    ASSERT_TRUE(std::filesystem::exists(fmt::format("/proc/{}", pid)));
  }
  // Reaped by us: no zombie left behind, and waitpid knows no such child.
  EXPECT_FALSE(unreapedChild(pid));
  int ws;
  EXPECT_EQ(::waitpid(pid, &ws, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Once a child is reaped the kernel may give its pid to another process, so a late signal could
// hit a stranger.
TEST(SubprocessTest, KillAndSignalAfterReapAreHarmless) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = Subprocess::Start(ctx, cmd({"true"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Wait().ok());
  (*p)->Kill();
  (*p)->Signal(SIGTERM);
  cancel();  // the context callback after the reap must not signal either
  EXPECT_TRUE((*p)->Wait().ok());
}

// Kill has to get through while Wait blocks in another thread. It may also come before the waiter
// has entered Wait; the status is the same either way.
TEST(SubprocessTest, KillWhileAnotherThreadWaits) {
  auto p = Subprocess::Start(base::Context::Background(), cmd({"sleep", "1000"}));
  ASSERT_TRUE(p.has_value());
  ExitStatus seen;
  std::jthread waiter([&] { seen = (*p)->Wait(); });
  (*p)->Kill();
  // Joining first makes the waiter's write to seen visible here without a lock.
  waiter.join();
  EXPECT_EQ(seen.String(), "signal: killed");
  EXPECT_EQ((*p)->Wait().String(), "signal: killed");
}

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with a macro of its own, Clang through __has_feature, which needs a
// nested test because other compilers could not parse it. GTEST_SKIP returns from the function it
// stands in, so this must be used directly in a test body.
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer builds start children through glibc"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer builds start children through glibc"
#endif
#endif
#ifndef SKIP_UNDER_TSAN
#define SKIP_UNDER_TSAN() (void)0
#endif

// Whether pid is gone or a zombie waiting for whoever reaps it.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name in parentheses may itself contain a ")", so the last one is sought; the state
  // letter follows after a space. In "42 (sleep) Z 1" the ")" is at index 9 and the Z at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls dead(pid) until the deadline; a kernel signal lands in well under it.
bool diesWithin(pid_t pid, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!dead(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A supervisor killed with SIGKILL takes its child with it when asked; an
// ordinary child lives on, as a tool started in the background should.
TEST(SubprocessTest, ChildDiesWithItsParentWhenAsked) {
  SKIP_UNDER_TSAN();
  for (bool dieWithParent : {true, false}) {
    SCOPED_TRACE(dieWithParent ? "dieWithParent" : "plain");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t supervisor = ::fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
      auto o = cmd({"sleep", "30"});
      o.dieWithParent = dieWithParent;
      auto child = Subprocess::Start(base::Context::Background(), std::move(o));
      // A failed start is reported as -1, which the test rejects before it signals anything.
      pid_t pid = child ? (*child)->Pid() : -1;
      (void)!::write(fds[1], &pid, sizeof pid);
      // The supervisor must never leave this block: the destructor of child would kill the process
      // under test, and the forked copy would go on running the test suite.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t child = -1;
    // Our own write end is closed by now, so a supervisor that died early gives end of file here
    // rather than an endless wait.
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    ::kill(supervisor, SIGKILL);
    ::waitpid(supervisor, nullptr, 0);
    if (dieWithParent) {
      EXPECT_TRUE(diesWithin(child, std::chrono::seconds(1)));
    } else {
      // The orphan is not ours to wait for, so it is killed by hand to keep it from outliving the
      // test.
      EXPECT_FALSE(dead(child));
      ::kill(child, SIGKILL);
    }
  }
}

// Children start with the descriptor limit we had before raising our own.
TEST(SubprocessTest, ChildGetsTheSavedFileLimit) {
  SKIP_UNDER_TSAN();
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GE(ours.rlim_max, rlim_t{100});
  // Only the soft limit, which "ulimit -n" prints, is lowered. The hard limit stays ours, and the
  // check above ensures that 77 fits under it.
  SetChildFileLimit({77, ours.rlim_max});
  auto c = Capture(base::Context::Background(), shell("ulimit -n"));
  // Put back before the result is checked, so that a failed capture does not leave later children
  // with 77.
  SetChildFileLimit(ours);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->out, "77\n");
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, ours.rlim_cur);  // ours is untouched
}

}  // namespace
}  // namespace quorvex::process
