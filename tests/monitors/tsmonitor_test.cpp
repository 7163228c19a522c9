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
#include "process/subprocess.h"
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

// The two tools' command lines for every address form a worker's ffmpeg
// takes: a unicast input is sampled on its port alone with an exclusive
// bind (ffmpeg listens there on every address, and the channel's ffmpeg may
// hold it), a multicast one beside the channel, joined where the URL or the
// pipeline's interface says; receiver tuning stays with the audio check.
TEST(Sample, CommandLines) {
  const Argv analyse = {"-P", "until", "--seconds", "2", "-P", "analyze", "--json", "-O", "drop"};
  auto tsp = [&](Argv head) {
    Argv a{"tsp", "-I", "ip"};
    a.insert(a.end(), head.begin(), head.end());
    a.insert(a.end(), {"--receive-timeout", "2000"});
    a.insert(a.end(), analyse.begin(), analyse.end());
    return a;
  };
  auto ffmpeg = [](std::string url) {
    return Argv{"ffmpeg",
                "-hide_banner",
                "-nostats",
                "-rw_timeout",
                "5000000",
                "-analyzeduration",
                "2000000",
                "-i",
                std::move(url),
                "-vn",
                "-sn",
                "-dn",
                "-t",
                "2",
                "-af",
                "volumedetect",
                "-f",
                "null",
                "-"};
  };
  struct {
    std::string name, url, iface;
    Argv tsp, ffmpeg;
  } cases[] = {
      {"unicast_any_address", "udp://@:5000", "", tsp({"5000", "--no-reuse-port"}),
       ffmpeg("udp://@:5000")},
      {"unicast_address_is_the_sender", "udp://@127.0.0.1:5000", "",
       tsp({"5000", "--no-reuse-port"}), ffmpeg("udp://@127.0.0.1:5000")},
      {"unicast_without_at", "udp://10.0.0.9:5000", "", tsp({"5000", "--no-reuse-port"}),
       ffmpeg("udp://10.0.0.9:5000")},
      {"unicast_localaddr_binds_there", "udp://@:5000?localaddr=10.0.0.5", "",
       tsp({"5000", "--local-address", "10.0.0.5", "--no-reuse-port"}),
       ffmpeg("udp://@:5000?localaddr=10.0.0.5")},
      {"unicast_reuse_is_dropped", "udp://@:5000?reuse=1&fifo_size=1000000&overrun_nonfatal=1", "",
       tsp({"5000", "--no-reuse-port"}),
       ffmpeg("udp://@:5000?fifo_size=1000000&overrun_nonfatal=1")},
      {"unicast_ignores_the_multicast_interface", "udp://@:5000", "eth1",
       tsp({"5000", "--no-reuse-port"}), ffmpeg("udp://@:5000")},
      {"multicast", "udp://@239.1.1.1:5000", "", tsp({"239.1.1.1:5000"}),
       ffmpeg("udp://@239.1.1.1:5000")},
      {"multicast_without_at", "UDP://239.1.1.1:5000", "", tsp({"239.1.1.1:5000"}),
       ffmpeg("UDP://239.1.1.1:5000")},
      {"multicast_interface", "udp://@239.1.1.1:5000", "eth1",
       tsp({"239.1.1.1:5000", "--local-address", "10.0.0.5"}),
       ffmpeg("udp://@239.1.1.1:5000?localaddr=10.0.0.5")},
      {"multicast_missing_interface", "udp://@239.1.1.1:5000", "eth9", tsp({"239.1.1.1:5000"}),
       ffmpeg("udp://@239.1.1.1:5000")},
      {"multicast_localaddr_wins", "udp://@239.1.1.1:5000?localaddr=10.9.9.9", "eth1",
       tsp({"239.1.1.1:5000", "--local-address", "10.9.9.9"}),
       ffmpeg("udp://@239.1.1.1:5000?localaddr=10.9.9.9")},
      {"multicast_tuning", "udp://@239.1.1.1:5000?fifo_size=100&timeout=5000000&pkt_size=1316",
       "eth1", tsp({"239.1.1.1:5000", "--local-address", "10.0.0.5"}),
       ffmpeg("udp://@239.1.1.1:5000?fifo_size=100&timeout=5000000&pkt_size=1316&localaddr="
              "10.0.0.5")},
      {"source_specific", "udp://@232.1.1.1:5000?sources=10.1.1.1,10.1.1.2", "",
       tsp({"232.1.1.1:5000", "--source", "10.1.1.1", "--source", "10.1.1.2"}),
       ffmpeg("udp://@232.1.1.1:5000?sources=10.1.1.1,10.1.1.2")},
      {"ipv6_multicast", "udp://@[ff15::1]:5000", "eth1", tsp({"[ff15::1]:5000"}),
       ffmpeg("udp://@[ff15::1]:5000")},
      {"ipv6_unicast", "udp://[::1]:5000", "", tsp({"5000", "--no-reuse-port"}),
       ffmpeg("udp://[::1]:5000")},
      {"rtp", "rtp://239.0.0.1:5004", "", tsp({"239.0.0.1:5004"}), ffmpeg("rtp://239.0.0.1:5004")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.Answer("tsp", {R"({"ts":{"bitrate":1000000}})", {}});
    runner.Answer("ffmpeg", {"mean_volume: -20.0 dB", {}});
    testing::FakeTime time;
    auto got = sampleOf(udpPipeline(c.url, c.iface), Params{}, fakeHooks(runner, time));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->not_sampled, std::nullopt);
    EXPECT_THAT(runner.Calls(), ElementsAre(c.tsp, c.ffmpeg));
    // The analyser may take the window plus 8 s; the audio check, which
    // probes a window then measures one, gives up 2 s past the two.
    EXPECT_THAT(runner.Limits(), ElementsAre(10s, 6s));
  }
}

// The window in whole seconds, at least one: the analyser's window and
// receive time-out, and the audio check's probe, length and read time-out.
TEST(Sample, WindowSeconds) {
  struct {
    Duration window;
    std::string secs, timeoutMs, rwTimeout;
  } cases[] = {{500ms, "1", "1000", "4000000"}, {2900ms, "2", "2000", "5000000"}};
  for (const auto& c : cases) {
    Params params;
    params.window = c.window;
    auto in = sampledInput(udpPipeline("udp://@239.1.1.1:5000"));
    ASSERT_TRUE(in);
    auto tsp = analyzeCommand(*in, udpPipeline(""), params, Hooks{});
    auto ff = silenceCommand(*in, udpPipeline(""), params, Hooks{});
    auto after = [](const Argv& a, std::string_view opt) {
      auto it = std::find(a.begin(), a.end(), opt);
      return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after(tsp, "--seconds"), c.secs);
    EXPECT_EQ(after(tsp, "--receive-timeout"), c.timeoutMs);
    EXPECT_EQ(after(ff, "-t"), c.secs);
    EXPECT_EQ(after(ff, "-rw_timeout"), c.rwTimeout);
  }
}

// Forms the analyser cannot sample as the channel receives them: nothing
// runs, and the sample says why instead of reporting a lost input.
TEST(Sample, AddressFormsNotSampled) {
  for (std::string url :
       {"udp://239.1.1.1", "udp://", "", "239.1.1.1:5000", "udp://@:0", "udp://@:70000",
        "udp://@239.1.1.1:5000?block=10.1.1.1", "udp://@239.1.1.1:5000?localaddr=-P",
        "udp://@:5000?sources=10.1.1.1", "udp://::1:5000", "srt://1.2.3.4:9000",
        "udp://@239.1.1.1:5000?localaddr="}) {
    SCOPED_TRACE(url);
    FakeRunner runner;
    testing::FakeTime time;
    auto got = sampleOf(udpPipeline(url), Params{}, fakeHooks(runner, time));
    EXPECT_EQ(got,
              (contract::TsAnalyze{.pid = 4242, .ts = 1700000000, .not_sampled = "address_form"}));
    EXPECT_TRUE(runner.Calls().empty());
  }
}

const Params kEvery7s{.interval = 7s, .window = 2s, .silenceDbfs = -50};

process::Outcome exited(int code, std::string out) {
  return {std::move(out), process::ExitStatus{code, 0}.Err()};
}

// What each run's outcome makes of the sample: a measurement, a lost signal
// (an analysis that ran and saw nothing, or an analyser that died), or
// nothing measured, with why (it could not open the input, or refused its
// command line: the node's analyser says which by its status, another by
// its error line).
TEST(Sample, Outcomes) {
  const std::string good =
      R"({"ts":{"bitrate":2000000},"pids":[{"id":0},{"id":256,"packets":{"discontinuities":3}}],"services":[{"id":1}]})";
  auto measured = [](std::optional<bool> silence) {
    contract::TsAnalyze s{true, true, 3, 2000, silence, 4242, 1700000000};
    return s;
  };
  const contract::TsAnalyze noSignal{false, false, std::nullopt, 0, std::nullopt, 4242, 1700000000};
  auto notSampled = [](std::string why) {
    return contract::TsAnalyze{.pid = 4242, .ts = 1700000000, .not_sampled = std::move(why)};
  };
  const std::string inUse =
      "* Error: ip: error binding socket to port 5000: Address already in use";
  struct {
    std::string name;
    std::optional<process::Outcome> tsp;
    std::optional<process::Outcome> ffmpeg;
    std::optional<contract::TsAnalyze> want;
    std::size_t runs;
  } cases[] = {
      {"silent", process::Outcome{good, {}}, process::Outcome{"mean_volume: -70.0 dB", {}},
       measured(true), 2},
      {"loud", process::Outcome{good, {}}, process::Outcome{"mean_volume: -20.0 dB", {}},
       measured(false), 2},
      // The receive time-out's line comes with the report of what arrived.
      {"report_with_the_tools_own_lines",
       process::Outcome{"* Warning: late\n" + good +
                            "\n* Error: ip: error receiving from UDP socket: timed out\n",
                        {}},
       process::Outcome{"mean_volume: -20.0 dB", {}}, measured(false), 2},
      {"ffmpeg_fails", process::Outcome{good, {}}, exited(1, "mean_volume: -70.0 dB"),
       measured(std::nullopt), 2},
      {"no_volume_line", process::Outcome{good, {}}, process::Outcome{"timeout", {}},
       measured(std::nullopt), 2},
      {"zero_bitrate_skips_silence_check", process::Outcome{R"({"ts":{"bitrate":0}})", {}},
       std::nullopt, contract::TsAnalyze{false, false, 0, 0, std::nullopt, 4242, 1700000000}, 1},
      // An analyser that ran and died: no signal, whatever it printed.
      {"tsp_killed", process::Outcome{good, process::ExitStatus{-1, 9}.Err()}, std::nullopt,
       noSignal, 1},
      {"tsp_cut_short", process::Outcome{good, base::Error("context canceled")}, std::nullopt,
       noSignal, 1},
      {"tsp_prints_only_its_error", process::Outcome{"* Error: ip: bind\n", {}}, std::nullopt,
       noSignal, 1},
      {"tsp_fails_otherwise", exited(1, "* Error: out of memory"), std::nullopt, noSignal, 1},
      // It could not open the input: nothing measured.
      {"port_held", exited(3, inUse), std::nullopt, notSampled("port_held"), 1},
      {"join_failed", exited(3, "* Error: ip: error joining multicast group: No such device"),
       std::nullopt, notSampled("input_unavailable"), 1},
      {"refused", exited(2, "* Error: ip: unsupported argument --x"), std::nullopt,
       notSampled("tool_refused"), 1},
      {"foreign_port_held", exited(1, inUse), std::nullopt, notSampled("port_held"), 1},
      {"foreign_refused", exited(1, "Error: unknown option --no-reuse-port\n"), std::nullopt,
       notSampled("tool_refused"), 1},
      {"foreign_bind", exited(1, "* Error: error binding socket: Cannot assign requested address"),
       std::nullopt, notSampled("input_unavailable"), 1},
      // A tool that cannot be started says nothing of the input: no sample.
      {"tsp_cannot_start", notStarted("tsp"), std::nullopt, std::nullopt, 1},
      {"ffmpeg_cannot_start", process::Outcome{good, {}}, notStarted("ffmpeg"),
       measured(std::nullopt), 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    if (c.tsp) runner.Answer("tsp", *c.tsp);
    if (c.ffmpeg) runner.Answer("ffmpeg", *c.ffmpeg);
    testing::FakeTime time;
    auto got = sampleOf(udpPipeline("udp://@:5000"), Params{}, fakeHooks(runner, time));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(runner.Calls().size(), c.runs);
  }
}

// A unicast input held for its channel's start measures nothing and runs
// nothing until the hold has settled, and a hold waits for a sample in
// progress; a multicast input is never held.
TEST(Sample, HeldUnicastInputIsNotSampled) {
  FakeRunner runner;
  runner.Answer("tsp", {R"({"ts":{"bitrate":0}})", {}});
  testing::FakeTime time;
  sampling::InputHolds holds(time.clock);
  auto h = fakeHooks(runner, time);
  h.holds = &holds;
  holds.Hold(base::Context::Background(), "pl-1", 10s);
  auto got = sampleOf(udpPipeline("udp://@:5000"), Params{}, h);
  EXPECT_EQ(
      got, (contract::TsAnalyze{.pid = 4242, .ts = 1700000000, .not_sampled = "channel_starting"}));
  EXPECT_TRUE(runner.Calls().empty());
  got = sampleOf(udpPipeline("udp://@239.1.1.1:5000"), Params{}, h);
  EXPECT_EQ(got->not_sampled, std::nullopt);
  EXPECT_EQ(runner.Calls().size(), 1u);
  time.clock.Advance(10s);
  got = sampleOf(udpPipeline("udp://@:5000"), Params{}, h);
  EXPECT_EQ(got->not_sampled, std::nullopt);
  EXPECT_EQ(runner.Calls().size(), 2u);
}

// The node hears of a streak of samples that measured nothing once, with
// the analyser's line, and once more when sampling works again.
TEST(Start, NotSampledIsToldOncePerStreak) {
  FakeRunner runner;
  const std::string inUse =
      "* Error: ip: error binding socket to port 5000: Address already in use";
  runner.Answer("tsp", exited(3, inUse));
  runner.Answer("tsp", exited(3, inUse));
  runner.Answer("tsp", exited(2, "* Error: bad"));
  runner.Answer("tsp", {R"({"ts":{"bitrate":0}})", {}});
  runner.Answer("tsp", {R"({"ts":{"bitrate":0}})", {}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::FakeTime time;
  testing::RecordingSink<contract::TsAnalyze> sink(
      [](const contract::TsAnalyze& s) { return s.not_sampled.value_or("measured"); });
  auto hooks = fakeHooks(runner, time);
  std::mutex mu;
  std::vector<std::string> told;
  hooks.Coverage = [&](const contract::Pipeline& p, std::optional<NotSampled> why,
                       std::string_view line) {
    std::lock_guard lk(mu);
    told.push_back(fmt::format("{} {} {}", p.slug, why ? Name(*why) : "sampled", line));
  };
  testing::Ended ended;
  tsmonitor::Start(ctx, sink, udpPipeline("udp://@:5000"), kEvery7s, hooks, ended.One());
  EXPECT_TRUE(testing::TickAfterRuns(time.clock, 7s, runner, {1, 2, 3, 4, 5}));
  cancel();
  ended.Wait();
  EXPECT_THAT(sink.events,
              ElementsAre("write pl-1 port_held", "write pl-1 port_held", "write pl-1 tool_refused",
                          "write pl-1 measured", "write pl-1 measured", "clear pl-1"));
  std::lock_guard lk(mu);
  EXPECT_THAT(told, ElementsAre("news port_held " + inUse, "news tool_refused * Error: bad",
                                "news sampled "));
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
    sampleOnce(base::Context::Background(), udpPipeline("udp://@:5000"), Params{}, h,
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
    tsmonitor::Start(ctx, sink, udpPipeline("udp://@:5000"), kEvery7s, fakeHooks(runner, time),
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
  tsmonitor::Start(ctx, sink, udpPipeline("udp://@:5000"), kEvery7s, hooks, ended.One());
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
  tsmonitor::Start(ctx, sink, udpPipeline("udp://@:5000"), kEvery7s, fakeHooks(runner, time),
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

    auto in = sampledInput(udpPipeline("udp://@239.1.1.1:5000"));
    ASSERT_TRUE(in);
    auto argv = silenceCommand(*in, udpPipeline(""), params, Hooks{});
    *(std::find(argv.begin(), argv.end(), "-i") + 1) = file;  // the recording in the URL's place
    auto audioOnly = process::RunBounded(base::Context::Background(), 60s, argv);
    auto full =
        process::RunBounded(base::Context::Background(), 60s,
                            {"ffmpeg", "-hide_banner", "-nostats", "-rw_timeout", "5000000", "-i",
                             file, "-t", "2", "-af", "volumedetect", "-f", "null", "-"});
    EXPECT_EQ(meanVolume(audioOnly.output), meanVolume(full.output)) << audioOnly.output;
    EXPECT_EQ(!meanVolume(audioOnly.output).empty(), c.measured) << audioOnly.output;
    EXPECT_EQ(ParseSilence(audioOnly.output, -50).has_value(), c.measured);
  }
}

// A channel's own ffmpeg reading a unicast input port, with or without
// port reuse: the real analyser's exclusive bind fails, the sample says the
// port is held, and the channel's ffmpeg keeps its input whole (a unicast
// datagram goes to one socket only, so a shared bind would have taken some).
TEST(Live, UnicastPortHeldByTheChannelIsNotSampledNorTaken) {
  for (std::string query : {"", "?reuse=1"}) {
    SCOPED_TRACE(query.empty() ? "no reuse" : query);
    int port = testing::freeUdpPort();
    testing::LiveSender sender(port, testing::liveH264Aac(1000000));
    testsupport::TempDir dir;
    const std::string url = fmt::format("udp://@127.0.0.1:{}{}", port, query);
    std::promise<process::Outcome> channelDone;
    std::thread channel([&] {
      channelDone.set_value(process::RunBounded(
          base::Context::Background(), 60s,
          {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-i", url, "-t", "4", "-c",
           "copy", "-f", "mpegts", "-y", dir / "channel.ts"}));
    });
    ASSERT_TRUE(testing::waitBound(port));
    Params params;
    params.window = 1s;
    params.tspBin = testing::kStandinTsp;
    testing::RealTools tools;
    auto got = sampleOf(udpPipeline(url), params, tools.Hooks<Hooks>());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->not_sampled, "port_held");
    EXPECT_EQ(got->bitrate_kbps, std::nullopt);
    auto ch = channelDone.get_future().get();
    channel.join();
    EXPECT_TRUE(ch.err.ok()) << ch.output;
    // Every packet the channel wrote is whole: none went missing to the sample.
    EXPECT_EQ(ch.output.find("Continuity check failed"), std::string::npos) << ch.output;
    EXPECT_EQ(ch.output.find("corrupt"), std::string::npos) << ch.output;
  }
}

TEST(Live, SilentInputHasNoSignal) {
  int port = testing::freeUdpPort();
  Params params;
  params.window = 1s;
  params.tspBin = testing::kStandinTsp;
  // Nothing sends: the analyser's receive time-out ends its run after the
  // window, with a report of nothing.
  testing::RealTools tools;
  auto got =
      sampleOf(udpPipeline(fmt::format("udp://127.0.0.1:{}", port)), params, tools.Hooks<Hooks>());
  ASSERT_TRUE(got.has_value());
  const auto& s = *got;
  EXPECT_EQ(s.pat_present, false);
  EXPECT_EQ(s.pmt_present, false);
  EXPECT_EQ(s.bitrate_kbps, 0);
  EXPECT_EQ(s.cc_errors, 0) << "an analysis of nothing, not a failed run";
  EXPECT_FALSE(s.audio_silence.has_value());
  EXPECT_EQ(s.not_sampled, std::nullopt);
}

}  // namespace
}  // namespace quorvex::tsmonitor
