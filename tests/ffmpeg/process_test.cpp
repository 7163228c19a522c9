/*
 * Runs real child processes, ffmpeg as well as small shell scripts, and checks what Process makes
 * of their two output pipes and of the way they end. Standard output becomes the progress text;
 * standard error feeds the tail, the decode error count and the input spec. Wait gives success or
 * an ExitError, and the tests call it before they compare final output. Cancelling the context
 * kills a child that is still running.
 */
#include "ffmpeg/process.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "telemetry/progress.h"

namespace quorvex::ffmpeg {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

std::string fixturePath(const std::string& name) {
  return std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/ffmpeg/" + name;
}

// A failed start is recorded without ending the test, since the fatal gtest macros cannot be used
// in a function that returns a value. Callers must check for null before they go on.
std::unique_ptr<Process> mustStart(const base::Context& ctx, std::vector<std::string> argv,
                                   long tail = 0, Options opts = {}) {
  auto p = Start(ctx, std::move(argv), tail, opts);
  if (!p) ADD_FAILURE() << "start: " << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// A deadline only so that a regression fails instead of hanging the suite.
std::pair<base::Context, base::CancelFunc> testContext() {
  return base::WithTimeout(base::Context::Background(), 120s);
}

TEST(Process, RealFfmpegProgressAndInputSpec) {
  auto [ctx, cancel] = testContext();
  auto p = mustStart(ctx, {"ffmpeg",
                           "-hide_banner",
                           "-nostdin",
                           "-loglevel",
                           "level+info",
                           "-stats_period",
                           "0.2",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc=size=320x240:rate=25",
                           "-t",
                           "2",
                           "-c:v",
                           "mpeg2video",
                           "-f",
                           "mpegts",
                           "-progress",
                           "pipe:1",
                           "-y",
                           "/dev/null"});
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->Pid(), 0);
  ASSERT_TRUE(p->Wait().has_value()) << p->StderrTail();
  std::string prog = p->Progress();
  EXPECT_TRUE(prog.ends_with("progress=end\n")) << prog;
  auto r = telemetry::ParseProgress(prog);
  ASSERT_TRUE(r.outTimeUs.has_value());
  // Two seconds at 25 frames per second make 50 frames, the last of which starts at 1.96 s, so 1.9
  // s leaves some room below the full length.
  EXPECT_GE(*r.outTimeUs, 1900000);
  EXPECT_GT(r.totalSize.value_or(0), 0);
  EXPECT_TRUE(r.bitrateKbps.has_value());
  // The spec describes the generated input, which is rawvideo, and not the mpeg2video output that
  // ffmpeg also lists.
  EXPECT_EQ(p->InputSpec(), (telemetry::InputSpec{"rawvideo", 320, 240}));
  EXPECT_EQ(p->DecodeErrors(), 0);
  EXPECT_NE(p->StderrTail().find("[info] Stream mapping:\n"), std::string::npos);
  cancel();
}

TEST(Process, RealFfmpegDecoderErrorsWithCleanExit) {
  auto [ctx, cancel] = testContext();
  auto p = mustStart(ctx, {"ffmpeg", "-hide_banner", "-nostdin", "-threads", "1", "-loglevel",
                           "level+info", "-i", fixturePath("hevc_damaged.ts"), "-map", "0:v",
                           "-c:v", "mpeg2video", "-f", "null", "-progress", "pipe:1", "-"});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Wait().has_value()) << p->StderrTail();
  // The damaged input leaves the exit status at success, so the count is what shows the decode
  // error.
  EXPECT_EQ(p->DecodeErrors(), 1);
  EXPECT_EQ(p->InputSpec(), (telemetry::InputSpec{"hevc", 320, 240}));
  cancel();
}

TEST(Process, LineRulesOnBothStreams) {
  auto [ctx, cancel] = testContext();
  // Of the two Video lines the first one gives the input spec. The line with two decoder errors
  // counts twice, and the unfinished last line of each stream gains a newline.
  const char* script =
      "printf 'out_time_us=5\\r\\nprogress=continue\\r\\n'; "
      "printf '[info]   Stream #0:0: Video: h264, 1280x720\\r\\n' >&2; "
      "printf '[info]   Stream #1:0: Video: hevc, 640x360\\n' >&2; "
      "printf '[h264 @ 0x1] [error] a [hevc @ 0x2] [error] b\\r\\n' >&2; "
      "printf 'last without newline'; printf 'err last' >&2";
  auto p = mustStart(ctx, {"/bin/sh", "-c", script});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Wait().has_value());
  EXPECT_EQ(p->Progress(), "out_time_us=5\nprogress=continue\nlast without newline\n");
  EXPECT_EQ(p->StderrTail(),
            "[info]   Stream #0:0: Video: h264, 1280x720\n"
            "[info]   Stream #1:0: Video: hevc, 640x360\n"
            "[h264 @ 0x1] [error] a [hevc @ 0x2] [error] b\n"
            "err last\n");
  EXPECT_EQ(p->DecodeErrors(), 2);
  EXPECT_EQ(p->InputSpec(), (telemetry::InputSpec{"h264", 1280, 720}));
  cancel();
}

TEST(Process, FloodOnBothPipesNeverBlocksTheChild) {
  auto [ctx, cancel] = testContext();
  // About 6 MiB per stream, with a single 2 MiB line on each, then a marker.
  const char* script =
      "flood() { head -c 2097152 /dev/zero | tr '\\0' x; echo; "
      "yes \"$(head -c 999 /dev/zero | tr '\\0' y)\" | head -n 4000; echo done-$1; }; "
      "flood out & flood err >&2; wait; exit 0";
  // Both streams are flooded at once. If either pipe were left undrained it would fill, its writer
  // would block, and the shell's wait would not return.
  auto p = mustStart(ctx, {"/bin/sh", "-c", script}, 1024);
  ASSERT_NE(p, nullptr);
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string prog = p->Progress();
  EXPECT_TRUE(prog.ends_with("\ndone-out\n"));
  EXPECT_LE(prog.size(), kProgressLimit + 64 * 1024 + 1);
  std::string tail = p->StderrTail();
  // Far more than 1024 bytes reach standard error, so the tail must be exactly full and end with
  // the marker.
  EXPECT_EQ(tail.size(), 1024u);
  EXPECT_TRUE(tail.ends_with("y\ndone-err\n"));
  cancel();
}

TEST(Process, CancellationKillsAndReportsMinusOne) {
  auto [ctx, cancel] = testContext();
  // With exec, sleep takes the shell's place, so the kill hits the process that holds the pipes
  // and leaves no orphan behind.
  auto p = mustStart(ctx, {"/bin/sh", "-c", "echo started >&2; exec sleep 60"});
  ASSERT_NE(p, nullptr);
  // Cancelling before this output arrived could kill the shell first and leave the expected tail
  // empty.
  ASSERT_TRUE(Eventually([&] { return p->StderrTail() == "started\n"; }));
  cancel();
  auto st = p->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "ffmpeg exited with code -1");
  const ExitError* ee = st.error().As<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->Code, -1);
  EXPECT_EQ(ee->Stderr, "started\n");
  EXPECT_EQ(ee->Error(), "ffmpeg exited with code -1");
  // Later calls and accessors keep the final state.
  EXPECT_EQ(p->Wait().error().message(), "ffmpeg exited with code -1");
  EXPECT_EQ(p->StderrTail(), "started\n");
}

TEST(Process, ExitStatusBecomesExitError) {
  struct Case {
    const char* script;
    int code;  // 0: no error
    const char* tail;
  };
  // A child ended by a signal has no exit code and is reported as -1, as the script that kills
  // itself shows. An error line with exit 0 is still a success.
  const Case cases[] = {
      {"echo boom >&2; exit 3", 3, "boom\n"},
      {"exit 255", 255, ""},
      {"kill -TERM $$", -1, ""},
      {"echo '[h264 @ 0x1] [error] x' >&2; exit 0", 0, "[h264 @ 0x1] [error] x\n"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = testContext();
    auto p = mustStart(ctx, {"/bin/sh", "-c", c.script});
    ASSERT_NE(p, nullptr);
    auto st = p->Wait();
    EXPECT_EQ(p->StderrTail(), c.tail) << c.script;
    // A successful result holds no error, so this case must leave the loop before the error is
    // read.
    if (c.code == 0) {
      EXPECT_TRUE(st.has_value()) << c.script;
      EXPECT_EQ(p->DecodeErrors(), 1);
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.script;
    EXPECT_EQ(st.error().message(), "ffmpeg exited with code " + std::to_string(c.code));
    ASSERT_NE(st.error().As<ExitError>(), nullptr);
    EXPECT_EQ(st.error().As<ExitError>()->Code, c.code) << c.script;
    EXPECT_EQ(st.error().As<ExitError>()->Stderr, c.tail) << c.script;
  }
}

TEST(Process, NothingBeforeAnyOutput) {
  auto [ctx, cancel] = testContext();
  auto p = mustStart(ctx, {"sleep", "60"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Progress(), "");
  EXPECT_EQ(p->StderrTail(), "");
  EXPECT_EQ(p->DecodeErrors(), 0);
  EXPECT_EQ(p->InputSpec(), std::nullopt);
  cancel();
  EXPECT_EQ(p->Wait().error().As<ExitError>()->Code, -1);
}

TEST(Process, StartFailureIsReturnedUnchanged) {
  auto r = Start(base::Context::Background(), {"/nonexistent/ffmpeg", "-version"}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start /nonexistent/ffmpeg: No such file or directory");
  // No ExitError is attached, which lets a caller tell a program that never started from one that
  // ran and failed.
  EXPECT_EQ(r.error().As<ExitError>(), nullptr);
}

// A grandchild that keeps the pipes open must not keep Wait (and the
// worker) alive after the child itself has ended.
TEST(Process, GrandchildHoldingThePipesDoesNotHoldWait) {
  auto [ctx, cancel] = testContext();
  // The background sleep inherits both pipes, so end of file would not come for 60 s. The script
  // prints the pid of that sleep so the test can end it later.
  auto p = mustStart(ctx, {"/bin/sh", "-c", "sleep 60 & echo $!; echo bye >&2; exit 4"}, 0,
                     Options{std::chrono::milliseconds(50)});
  ASSERT_NE(p, nullptr);
  auto st = p->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<ExitError>()->Code, 4);
  EXPECT_EQ(p->StderrTail(), "bye\n");
  std::string pid = p->Progress();
  ASSERT_FALSE(pid.empty());
  // A result of 0 also proves that the grandchild was still alive, and so that Wait returned
  // before the pipes were closed.
  EXPECT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
}

TEST(Process, DroppedWithoutWaitKillsTheChild) {
  auto [ctx, cancel] = testContext();
  auto p = mustStart(ctx, {"sleep", "60"});
  ASSERT_NE(p, nullptr);
  int pid = p->Pid();
  p.reset();
  // Signal 0 only asks whether the pid exists. A killed child that nobody had reaped would still
  // be found, so ESRCH shows that dropping the Process also collected it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quorvex::ffmpeg
