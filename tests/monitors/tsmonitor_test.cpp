#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "streams.h"
#include "support/tempdir.h"
#include "tsmonitor/monitor.h"

namespace quorvex::tsmonitor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeRunner;

using Argv = std::vector<std::string>;

contract::Pipeline udpPipeline(std::string url, std::string iface = "") {
  contract::Pipeline p;
  p.id = "pl-1";
  p.slug = "news";
  p.input.kind = "udp_ts";
  p.input.url = std::move(url);
  p.input.multicast_iface = std::move(iface);
  return p;
}

// Interfaces of the fake host: eth1 has an address, the rest do not exist.
// Time never moves unless a test moves it: samples are taken at 1700000000.
Hooks fakeHooks(FakeRunner& runner, testing::FakeTime& time) {
  Hooks h;
  h.Start = runner.Func();
  h.timers = &time.timers;
  h.IPv4For = [](std::string_view iface) { return iface == "eth1" ? std::string("10.0.0.5") : ""; };
  h.AppendParams = [](std::string_view url, const std::vector<std::string>& params) {
    std::string out(url);
    for (const auto& p : params) out += (out.find('?') == std::string::npos ? "?" : "&") + p;
    return out;
  };
  h.Pid = [] { return std::int64_t{4242}; };
  return h;
}

std::optional<contract::TsAnalyze> sampleOf(
    const contract::Pipeline& p, const Params& params, const Hooks& h,
    const base::Context& ctx = base::Context::Background()) {
  return testing::Await<std::optional<contract::TsAnalyze>>(
      [&](SampleDone done) { sampleOnce(ctx, p, params, h, done); });
}

// A start failure as the runner reports it: the program never ran.
process::Outcome notStarted(const std::string& prog) {
  return {"", base::Errorf("start {}: No such file or directory", prog), false};
}

TEST(Endpoint, FromUrl) {
  struct {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"udp://@239.1.1.1:5000", "239.1.1.1:5000"},
      {"udp://:5000", ":5000"},
      {"  UDP://@@10.0.0.1:1234  ", "10.0.0.1:1234"},
      {"rtp://239.0.0.1:5004?localaddr=1.2.3.4", "239.0.0.1:5004?localaddr=1.2.3.4"},
      {"239.1.1.1:5000", "239.1.1.1:5000"},
      {"udp://239.1.1.1", std::nullopt},
      {"udp://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint(c.url), c.want) << c.url;
}

// The two tools' command lines, built from the window and the interface.
TEST(Sample, CommandLines) {
  struct {
    std::string name;
    Duration window;
    std::string url;
    std::string iface;
    Argv tsp;
    Argv ffmpeg;
  } cases[] = {
      {"half_second_window",
       500ms,
       "udp://@239.1.1.1:5000",
       "",
       {"tsp", "-I", "ip", "239.1.1.1:5000", "-P", "until", "--seconds", "1", "-P", "analyze",
        "--json", "-O", "drop"},
       {"ffmpeg", "-hide_banner", "-nostats", "-rw_timeout", "4000000", "-analyzeduration",
        "1000000", "-i", "udp://@239.1.1.1:5000", "-vn", "-sn", "-dn", "-t", "1", "-af",
        "volumedetect", "-f", "null", "-"}},
      {"fraction_dropped",
       2900ms,
       "udp://:5000",
       "",
       {"tsp", "-I", "ip", ":5000", "-P", "until", "--seconds", "2", "-P", "analyze", "--json",
        "-O", "drop"},
       {"ffmpeg", "-hide_banner", "-nostats", "-rw_timeout", "5000000", "-analyzeduration",
        "2000000", "-i", "udp://:5000", "-vn", "-sn", "-dn", "-t", "2", "-af", "volumedetect", "-f",
        "null", "-"}},
      {"multicast_interface",
       2s,
       "udp://@239.1.1.1:5000",
       "eth1",
       {"tsp", "-I", "ip", "239.1.1.1:5000", "--local-address", "10.0.0.5", "-P", "until",
        "--seconds", "2", "-P", "analyze", "--json", "-O", "drop"},
       {"ffmpeg", "-hide_banner", "-nostats", "-rw_timeout", "5000000", "-analyzeduration",
        "2000000", "-i", "udp://@239.1.1.1:5000?localaddr=10.0.0.5", "-vn", "-sn", "-dn", "-t", "2",
        "-af", "volumedetect", "-f", "null", "-"}},
      {"multicast_interface_with_query",
       2s,
       "udp://@239.1.1.1:5000?fifo_size=100",
       "eth1",
       {"tsp", "-I", "ip", "239.1.1.1:5000?fifo_size=100", "--local-address", "10.0.0.5", "-P",
        "until", "--seconds", "2", "-P", "analyze", "--json", "-O", "drop"},
       {"ffmpeg", "-hide_banner", "-nostats", "-rw_timeout", "5000000", "-analyzeduration",
        "2000000", "-i", "udp://@239.1.1.1:5000?fifo_size=100&localaddr=10.0.0.5", "-vn", "-sn",
        "-dn", "-t", "2", "-af", "volumedetect", "-f", "null", "-"}},
      {"missing_interface",
       2s,
       "udp://@239.1.1.1:5000",
       "eth9",
       {"tsp", "-I", "ip", "239.1.1.1:5000", "-P", "until", "--seconds", "2", "-P", "analyze",
        "--json", "-O", "drop"},
       {"ffmpeg", "-hide_banner", "-nostats", "-rw_timeout", "5000000", "-analyzeduration",
        "2000000", "-i", "udp://@239.1.1.1:5000", "-vn", "-sn", "-dn", "-t", "2", "-af",
        "volumedetect", "-f", "null", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.Answer("tsp", {R"({"ts":{"bitrate":1000000}})", {}});
    runner.Answer("ffmpeg", {"mean_volume: -20.0 dB", {}});
    Params params;
    params.window = c.window;
    testing::FakeTime time;
    sampleOnce(base::Context::Background(), udpPipeline(c.url, c.iface), params,
               fakeHooks(runner, time), [](std::optional<contract::TsAnalyze>) {});
    EXPECT_THAT(runner.Calls(), ElementsAre(c.tsp, c.ffmpeg));
    // Each run may take the window plus 8 s.
    EXPECT_THAT(runner.Limits(), ElementsAre(c.window + 8s, c.window + 8s));
  }
}

TEST(Sample, Outcomes) {
  const std::string good =
      R"({"ts":{"bitrate":2000000},"pids":[{"id":0},{"id":256,"packets":{"discontinuities":3}}],"services":[{"id":1}]})";
  auto measured = [](std::optional<bool> silence) {
    contract::TsAnalyze s{true, true, 3, 2000, silence, 4242, 1700000000};
    return s;
  };
  const contract::TsAnalyze noSignal{false, false, std::nullopt, 0, std::nullopt, 4242, 1700000000};
  struct {
    std::string name;
    contract::Pipeline pipeline;
    std::optional<process::Outcome> tsp;
    std::optional<process::Outcome> ffmpeg;
    std::optional<contract::TsAnalyze> want;
    std::size_t runs;
  } cases[] = {
      {"silent", udpPipeline("udp://:5000"), process::Outcome{good, {}},
       process::Outcome{"mean_volume: -70.0 dB", {}}, measured(true), 2},
      {"loud", udpPipeline("udp://:5000"), process::Outcome{good, {}},
       process::Outcome{"mean_volume: -20.0 dB", {}}, measured(false), 2},
      {"ffmpeg_fails", udpPipeline("udp://:5000"), process::Outcome{good, {}},
       process::Outcome{"mean_volume: -70.0 dB", base::Error("exit status 1")},
       measured(std::nullopt), 2},
      {"no_volume_line", udpPipeline("udp://:5000"), process::Outcome{good, {}},
       process::Outcome{"timeout", {}}, measured(std::nullopt), 2},
      {"zero_bitrate_skips_silence_check", udpPipeline("udp://:5000"),
       process::Outcome{R"({"ts":{"bitrate":0}})", {}}, std::nullopt,
       contract::TsAnalyze{false, false, 0, 0, std::nullopt, 4242, 1700000000}, 1},
      // An error fails the analysis whatever was printed.
      {"tsp_killed", udpPipeline("udp://:5000"),
       process::Outcome{good, base::Error("signal: killed")}, std::nullopt, noSignal, 1},
      {"tsp_prints_garbage", udpPipeline("udp://:5000"),
       process::Outcome{"* Error: ip: bind\n", {}}, std::nullopt, noSignal, 1},
      {"endpoint_without_port", udpPipeline("udp://239.1.1.1"), std::nullopt, std::nullopt,
       noSignal, 0},
      // A tool that cannot be started says nothing of the input: no sample,
      // where a tool that ran and failed gives the no-signal one.
      {"tsp_cannot_start", udpPipeline("udp://:5000"), notStarted("tsp"), std::nullopt,
       std::nullopt, 1},
      {"tsp_exits_non_zero", udpPipeline("udp://:5000"),
       process::Outcome{"* Error: ip: bind", base::Error("exit status 1")}, std::nullopt, noSignal,
       1},
      {"ffmpeg_cannot_start", udpPipeline("udp://:5000"), process::Outcome{good, {}},
       notStarted("ffmpeg"), measured(std::nullopt), 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    if (c.tsp) runner.Answer("tsp", *c.tsp);
    if (c.ffmpeg) runner.Answer("ffmpeg", *c.ffmpeg);
    testing::FakeTime time;
    auto got = sampleOf(c.pipeline, Params{}, fakeHooks(runner, time));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(runner.Calls().size(), c.runs);
  }
}

// The node-wide cap: with every slot held, a measured sample waits up to a
// window for one and then goes without its silence check; a slot freed in
// time is used and given back. Each outcome is told to the node.
TEST(Sample, AudioCheckWaitsAWindowForASlot) {
  for (bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "slot freed in time" : "no slot within the window");
    FakeRunner runner;
    runner.Answer("tsp", {R"({"ts":{"bitrate":1000000}})", {}});
    runner.Answer("ffmpeg", {"mean_volume: -20.0 dB", {}});
    testing::FakeTime time;
    sampling::Slots slots(time.timers, 1);
    slots.Acquire(base::Context::Background(), time.clock.Now(), [](bool) {});  // held elsewhere
    std::vector<AudioCheck> told;
    auto h = fakeHooks(runner, time);
    h.audioSlots = &slots;
    h.Audio = [&](AudioCheck a) { told.push_back(a); };
    std::promise<std::optional<contract::TsAnalyze>> got;
    sampleOnce(base::Context::Background(), udpPipeline("udp://:5000"), Params{}, h,
               [&](std::optional<contract::TsAnalyze> s) { got.set_value(s); });
    EXPECT_EQ(runner.Calls().size(), 1u);  // tsp alone: ffmpeg waits for a slot
    if (freed) {
      slots.Release();
    } else {
      time.clock.AwaitWaiters(1);
      time.clock.Advance(1999ms);
      EXPECT_EQ(slots.InUse(), 1u);
      time.clock.Advance(1ms);  // the window is up
    }
    auto s = got.get_future().get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bitrate_kbps, 1000);
    EXPECT_EQ(s->audio_silence, freed ? std::optional(false) : std::nullopt);
    EXPECT_EQ(runner.Calls().size(), freed ? 2u : 1u);
    EXPECT_EQ(told, std::vector{freed ? AudioCheck::Measured : AudioCheck::Skipped});
    EXPECT_EQ(slots.InUse(), freed ? 0u : 1u);
  }
}

TEST(Sample, OtherInputKindRunsNothing) {
  FakeRunner runner;
  auto p = udpPipeline("srt://10.0.0.1:9000");
  p.input.kind = "srt";
  testing::FakeTime time;
  auto got = sampleOf(p, Params{}, fakeHooks(runner, time));
  EXPECT_EQ(got, (contract::TsAnalyze{.pid = 4242, .ts = 1700000000}));
  EXPECT_TRUE(runner.Calls().empty());
}

struct recordingSink : testing::RecordingSink<contract::TsAnalyze> {
  recordingSink()
      : RecordingSink([](const contract::TsAnalyze& s) {
          return "bitrate=" + std::to_string(s.bitrate_kbps.value_or(-1));
        }) {}
};

// One sample at once, one per tick, and the reading cleared at the end, even
// when the store fails every time.
const Params kEvery7s{.interval = 7s, .window = 2s, .silenceDbfs = -50};

TEST(Start, SamplesOnEveryTickThenClears) {
  for (bool failingStore : {false, true}) {
    SCOPED_TRACE(failingStore ? "failing store" : "store ok");
    FakeRunner runner;
    runner.Answer("tsp", {R"({"ts":{"bitrate":1000000}})", {}});
    runner.Answer("tsp", {"", base::Error("signal: killed")});
    runner.Answer("ffmpeg", {"", base::Error("exit status 1")});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    testing::FakeTime time;
    recordingSink sink;
    sink.fail = failingStore;
    testing::Ended ended;
    tsmonitor::Start(ctx, sink, udpPipeline("udp://:5000"), kEvery7s, fakeHooks(runner, time),
                     ended.One());
    // tsp and ffmpeg for the first sample, tsp alone for each failed one.
    EXPECT_TRUE(testing::TickAfterRuns(time.clock, 7s, runner, {2, 3, 4}));
    cancel();
    ended.Wait();
    EXPECT_THAT(sink.events, ElementsAre("write pl-1 bitrate=1000", "write pl-1 bitrate=0",
                                         "write pl-1 bitrate=0", "clear pl-1"));
  }
}

// While tsp cannot be started the reading is cleared rather than written
// as a lost signal; every run is told to the node, with its tool.
TEST(Start, ToolThatCannotStartClearsTheReading) {
  FakeRunner runner;
  runner.Answer("tsp", {R"({"ts":{"bitrate":1000000}})", {}});
  runner.Answer("tsp", notStarted("tsp"));
  runner.Answer("ffmpeg", notStarted("ffmpeg"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::FakeTime time;
  recordingSink sink;
  testing::Ended ended;
  auto hooks = fakeHooks(runner, time);
  std::mutex mu;
  std::vector<std::string> ran;
  hooks.Ran = [&](std::string_view tool, const process::Outcome& o) {
    std::lock_guard lk(mu);
    ran.push_back(fmt::format("{} {}", tool, o.started ? "started" : "not started"));
  };
  tsmonitor::Start(ctx, sink, udpPipeline("udp://:5000"), kEvery7s, hooks, ended.One());
  EXPECT_TRUE(testing::TickAfterRuns(time.clock, 7s, runner, {2, 3, 4}));
  cancel();
  ended.Wait();
  EXPECT_THAT(sink.events,
              ElementsAre("write pl-1 bitrate=1000", "clear pl-1", "clear pl-1", "clear pl-1"));
  std::lock_guard lk(mu);
  EXPECT_THAT(
      ran, ElementsAre("tsp started", "ffmpeg not started", "tsp not started", "tsp not started"));
}

// A run cut short by the end of the monitor still leaves its sample, the
// no-signal one, before the reading is cleared.
TEST(Start, SampleCutShortByCancellationIsWrittenBeforeTheClear) {
  FakeRunner runner;
  runner.Answer("tsp", {R"({"ts":{"bitrate":1000000}})", {}});
  runner.AnswerUntilCancelled("tsp");
  runner.Answer("ffmpeg", {"mean_volume: -20.0 dB", {}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::FakeTime time;
  recordingSink sink;
  testing::Ended ended;
  tsmonitor::Start(ctx, sink, udpPipeline("udp://:5000"), kEvery7s, fakeHooks(runner, time),
                   ended.One());
  ASSERT_TRUE(
      testing::TickAfterRuns(time.clock, 7s, runner, {2}));  // the first sample, then a wait
  time.clock.Advance(7s);
  ASSERT_TRUE(runner.WaitCalls(3));  // the second tsp run, which waits
  cancel();
  ended.Wait();
  EXPECT_THAT(sink.events,
              ElementsAre("write pl-1 bitrate=1000", "write pl-1 bitrate=0", "clear pl-1"));
}

// The real stand-in and real ffmpeg on a live loopback stream: the monitor's
// own command lines work end to end.
TEST(Live, SampleOfRealStream) {
  int port = testing::freeUdpPort();
  testing::LiveSender sender(port, testing::liveH264Aac(1000000));
  Params params;
  params.window = 1s;
  params.tspBin = testing::kStandinTsp;
  testing::RealTools tools;
  auto hooks = tools.Hooks<Hooks>();
  hooks.Pid = [] { return std::int64_t{7}; };
  auto got = sampleOf(udpPipeline(fmt::format("udp://@127.0.0.1:{}", port)), params, hooks);
  ASSERT_TRUE(got.has_value());
  const auto& s = *got;
  EXPECT_EQ(s.pat_present, true);
  EXPECT_EQ(s.pmt_present, true);
  EXPECT_EQ(s.cc_errors, 0);
  ASSERT_TRUE(s.bitrate_kbps.has_value());
  EXPECT_NEAR(double(*s.bitrate_kbps), 1000, 20);
  EXPECT_EQ(s.audio_silence, false);  // a 440 Hz tone at -21 dB
  EXPECT_EQ(s.pid, 7);
}

// "mean_volume: ... dB" as ffmpeg printed it, or "" when it printed none.
std::string meanVolume(const std::string& out) {
  auto at = out.find("mean_volume:");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// On recordings of the audio broadcasters send, the audio-only check reports
// the mean volume a full decode of the same window reports; an input without
// audio gives no result either way.
TEST(Live, AudioOnlyCheckMeasuresAsAFullDecode) {
  struct {
    std::string name;
    std::vector<std::string> audio;  // ffmpeg output options for the recording
    bool measured;
  } cases[] = {
      {"aac_stereo", {"-map", "0:v", "-map", "1:a", "-c:a", "aac", "-ac", "2"}, true},
      {"mp2_mono", {"-map", "0:v", "-map", "1:a", "-c:a", "mp2", "-ac", "1"}, true},
      {"ac3_5.1", {"-map", "0:v", "-map", "1:a", "-c:a", "ac3", "-ac", "6"}, true},
      {"audio_listed_late",
       {"-map", "0:v", "-map", "0:v", "-map", "0:v", "-map", "1:a", "-c:a", "aac"},
       true},
      {"no_audio", {"-map", "0:v"}, false},
  };
  testsupport::TempDir dir;
  Params params;
  params.window = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / (c.name + ".ts");
    std::vector<std::string> record = {"ffmpeg",
                                       "-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-nostdin",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=160x90:rate=25",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=frequency=440:sample_rate=48000,volume=0.2",
                                       "-t",
                                       "3",
                                       "-c:v",
                                       "mpeg2video"};
    record.insert(record.end(), c.audio.begin(), c.audio.end());
    record.insert(record.end(), {"-f", "mpegts", "-y", file});
    auto made = process::RunBounded(base::Context::Background(), 60s, record);
    ASSERT_TRUE(made.err.ok()) << made.output;

    auto argv = silenceCommand(udpPipeline(file), params, Hooks{});
    ASSERT_TRUE(argv);
    auto audioOnly = process::RunBounded(base::Context::Background(), 60s, *argv);
    auto full =
        process::RunBounded(base::Context::Background(), 60s,
                            {"ffmpeg", "-hide_banner", "-nostats", "-rw_timeout", "5000000", "-i",
                             file, "-t", "2", "-af", "volumedetect", "-f", "null", "-"});
    EXPECT_EQ(meanVolume(audioOnly.output), meanVolume(full.output)) << audioOnly.output;
    EXPECT_EQ(!meanVolume(audioOnly.output).empty(), c.measured) << audioOnly.output;
    EXPECT_EQ(ParseSilence(audioOnly.output, -50).has_value(), c.measured);
  }
}

TEST(Live, SilentInputHasNoSignal) {
  int port = testing::freeUdpPort();
  Params params;
  params.window = 1s;
  params.tspBin = testing::kStandinTsp;
  // Nothing sends: tsp blocks until the limit kills it. A short deadline on
  // the context stands in for the limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
  testing::RealTools tools;
  auto got = sampleOf(udpPipeline(fmt::format("udp://127.0.0.1:{}", port)), params,
                      tools.Hooks<Hooks>(), ctx);
  cancel();
  ASSERT_TRUE(got.has_value());
  const auto& s = *got;
  EXPECT_EQ(s.pat_present, false);
  EXPECT_EQ(s.pmt_present, false);
  EXPECT_EQ(s.bitrate_kbps, 0);
  EXPECT_FALSE(s.cc_errors.has_value());
  EXPECT_FALSE(s.audio_silence.has_value());
}

}  // namespace
}  // namespace quorvex::tsmonitor
