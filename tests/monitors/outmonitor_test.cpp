#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "outmonitor/outmonitor.h"
#include "streams.h"

namespace quorvex::outmonitor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeRunner;

TEST(Port, FromPipelineId) {
  struct {
    std::string id;
    std::int64_t base, range;
    int want;
  } cases[] = {
      {"abc", 40000, 20000, 48578},  // CRC-32 0x352441C2 % 20000 = 8578
      {"abc", 40000, 0, 40000},
      {"abc", 40000, -5, 40000},
      {"", 40000, 20000, 40000},  // CRC-32 of nothing is 0
      {"abc", 1000, 1, 1000},
      // Out-of-bounds settings stay within the port space, never divide by 0.
      {"abc", 40000, 1LL << 32, 40000 + 0x352441C2 % 25536},
      {"abc", 40000, (1LL << 32) + 1, 40000 + 0x352441C2 % 25536},
      {"abc", 40000, INT64_MAX, 40000 + 0x352441C2 % 25536},
      {"abc", INT32_MAX - 1, 20000, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Port(c.id, c.base, c.range), c.want) << c.id << " " << c.range;
  }
}

TEST(Command, ArgumentVector) {
  struct {
    Duration receiveTimeout, window;
    std::string timeoutArg, secondsArg;
  } cases[] = {
      {2s, 2s, "2000", "2"},
      {200ms, 2s, "500", "2"},  // at least 500 ms
      {1500ms, 2900ms, "1500", "2"},
      {2s, 300ms, "2000", "1"},  // at least one second
  };
  for (const auto& c : cases) {
    Params p;
    p.receiveTimeout = c.receiveTimeout;
    p.window = c.window;
    p.tspBin = "/opt/tsduck/bin/tsp";
    EXPECT_THAT(command(48578, p),
                ElementsAre("/opt/tsduck/bin/tsp", "-I", "ip", "48578", "--receive-timeout",
                            c.timeoutArg, "-P", "until", "--seconds", c.secondsArg, "-P", "analyze",
                            "--json", "-O", "drop"));
  }
}

struct recordingSink : testing::RecordingSink<contract::OutputSample> {
  recordingSink()
      : RecordingSink([](const contract::OutputSample& s) {
          return fmt::format("bitrate={} drift={} ts={}", s.bitrate_kbps.value_or(-1),
                             s.av_drift_ms.value_or(-1), s.ts);
        }) {}
};

// Failed runs and reports without a measurement write nothing; the port is
// the pipeline's; each sample carries the time after its run; the reading
// is cleared at the end.
TEST(Start, WritesOnlyMeasurements) {
  for (bool failingStore : {false, true}) {
    SCOPED_TRACE(failingStore ? "failing store" : "store ok");
    FakeRunner runner;
    runner.Answer(
        "tsp",
        {R"({"ts":{"bitrate":900000},"pids":[{"video":true,"last-pts":1890},{"audio":true,"last-pts":90}]})",
         {}});
    runner.Answer(
        "tsp", {R"({"ts":{"bitrate":900000}})", base::Error("exit status 1")});  // failed: nothing
    runner.Answer("tsp", {R"({"ts":{"bitrate":0}})", {}});                       // no measurement
    runner.Answer("tsp",
                  {"* Error: ip: error receiving from UDP socket\n{\"ts\":{\"bitrate\":0}}", {}});
    runner.Answer("tsp", {R"({"ts":{"bitrate":800400}})", {}});  // bitrate only
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    testing::FakeTime time;
    time.clock.Advance(1s);  // samples at 1700000001, 1700000011, ...
    Hooks h;
    h.Start = runner.Func();
    h.timers = &time.timers;
    recordingSink sink;
    sink.fail = failingStore;
    contract::Pipeline p;
    p.id = "abc";
    testing::Ended ended;
    outmonitor::Start(ctx, sink, p, Params{}, h, ended.One());
    EXPECT_TRUE(testing::TickAfterRuns(time.clock, 10s, runner, {1, 2, 3, 4, 5}));
    cancel();
    ended.Wait();
    EXPECT_THAT(sink.events,
                ElementsAre("write abc bitrate=900 drift=20 ts=1700000001",
                            "write abc bitrate=800 drift=-1 ts=1700000041", "clear abc"));
    auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].at(3), "48578");
    EXPECT_THAT(runner.Limits(), ::testing::Each(10s));
  }
}

// The monitor's command line against the stand-in, with ffmpeg sending a
// live H.264 + AAC stream to the pipeline's port.
TEST(Live, SampleOfRealOutput) {
  int port = testing::freeUdpPort();
  testing::LiveSender sender(port, testing::liveH264Aac(1200000));
  Params p;
  p.window = 1s;
  p.tspBin = testing::kStandinTsp;
  p.receiveTimeout = 5s;
  auto out = process::RunBounded(base::Context::Background(), 20s, command(port, p));
  ASSERT_TRUE(out.err.ok()) << out.err.message() << "\n" << out.output;
  auto br = ParseBitrate(out.output);
  ASSERT_TRUE(br.has_value()) << out.output;
  EXPECT_NEAR(double(*br), 1200, 24);
  auto drift = ParseAvDriftMs(out.output);
  ASSERT_TRUE(drift.has_value()) << out.output;
  // The last video and audio PES of a one-second window lie within a second.
  EXPECT_LT(std::abs(*drift), 1000);
}

// The whole monitor on the real runner and timers: the first sample of a
// live output lands in the sink, and the end clears it.
TEST(Live, MonitorOnRealTools) {
  struct firstWrite : contract::SampleSink<contract::OutputSample> {
    std::promise<contract::OutputSample> first;
    std::vector<std::string> events;  // written by the monitor, one call at a time
    base::Status Write(std::string_view, const contract::OutputSample& s) override {
      if (events.empty()) first.set_value(s);
      events.push_back("write");
      return {};
    }
    base::Status Clear(std::string_view id) override {
      events.push_back("clear " + std::string(id));
      return {};
    }
  } sink;
  contract::Pipeline pl;
  pl.id = "live-out";
  int port = testing::freeUdpPort();  // a range of 1 puts every channel on the base
  testing::LiveSender sender(port, testing::liveH264Aac(800000));
  testing::RealTools tools;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::Ended ended;
  const Params params{.interval = 1s,
                      .window = 1s,
                      .portBase = port,
                      .portRange = 1,
                      .receiveTimeout = 5s,
                      .tspBin = testing::kStandinTsp};
  outmonitor::Start(ctx, sink, pl, params, tools.Hooks<Hooks>(), ended.One());
  auto got = sink.first.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_NEAR(double(got.get().bitrate_kbps.value_or(0)), 800, 16);
  cancel();
  ended.Wait();
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.back(), "clear live-out");
  EXPECT_EQ(tools.runner->Running(), 0u);
}

TEST(Live, NothingArrives) {
  Params p;
  p.window = 2s;
  p.tspBin = testing::kStandinTsp;
  p.receiveTimeout = 500ms;
  auto out =
      process::RunBounded(base::Context::Background(), 20s, command(testing::freeUdpPort(), p));
  // The stand-in, like the real tool, ends at the timeout with status 0; the
  // error line in front of the report leaves nothing to measure.
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_THAT(out.output, ::testing::StartsWith("* Error: ip: error receiving from UDP socket"));
  EXPECT_EQ(ParseBitrate(out.output), std::nullopt);
  EXPECT_EQ(ParseAvDriftMs(out.output), std::nullopt);
}

}  // namespace
}  // namespace quorvex::outmonitor
