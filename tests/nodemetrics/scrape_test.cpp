// A scrape of a node with channels in every mode, over real telemetry files
// and the agent's own state: the values operators graph, the words they
// match on, and promtool's verdict on the exposition.
#include "nodemetrics/scrape.h"

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "nodemetrics/status.h"

namespace quorvex::nodemetrics {
namespace {

using namespace std::chrono_literals;
using agent::fakes::document;
using agent::fakes::Harness;
using agent::fakes::pipeline;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// promtool's verdict ("" when it accepts), or nullopt when it is missing.
std::optional<std::string> promtoolCheck(const std::string& exposition, const std::string& dir) {
  // The probe keeps a missing tool apart from a rejected exposition: nullopt lets the caller skip
  // its test, while a failed check comes back as text that the caller compares with "".
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string in = dir + "/scrape.txt", out = dir + "/promtool.out";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it. A named stream still open here could leave part of the text in
  // its buffer.
  std::ofstream(in) << exposition;
  int rc = std::system(fmt::format("promtool check metrics < {} > {} 2>&1", in, out).c_str());
  std::ifstream f(out);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string verdict((std::istreambuf_iterator<char>(f)), {});
  // Exit status and output both count. An exit status of 0 with a printed warning still gives a
  // non-empty verdict, here "rc 0: " and the warning, and so fails the test.
  return rc == 0 && verdict.empty() ? "" : fmt::format("rc {}: {}", rc, verdict);
}

// Puts the counting and sampling wrappers in front of the harness fakes. Tests arrange behaviour
// on the fakes (h.cp, h.units, h.prober) and make their calls through the wrappers (cp, units,
// host), because a call made straight on a fake passes the counters by.
class ScrapeTest : public ::testing::Test {
 protected:
  Harness h{false};
  // Shared by both counting wrappers and read again by the scrape. It has to stay declared above
  // units and cp, since members are initialised in declaration order and both take it in their
  // initialisers.
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::shared_ptr<CountingSystemctl> units = std::make_shared<CountingSystemctl>(h.units, counters);
  std::shared_ptr<SamplingProber> host = std::make_shared<SamplingProber>(h.prober);
  CountingClient cp{h.cp, counters, h.clock};
  base::Context ctx = base::Context::Background();

  // Gathers raw pointers into this fixture, so the result must not outlive it. The preview count
  // and the gate use are fixed at 2 and 1 of 4, which gives the scrape known numbers to print.
  Sources sources() {
    Sources s;
    s.agent = h.agent.get();
    s.streams = h.streams.get();
    s.counters = counters.get();
    s.units = units.get();
    s.host = host.get();
    s.previewSessions = [] { return std::size_t{2}; };
    s.gate = [] { return GateUse{1, 4}; };
    s.version = "0.1.0+3.gabcdef0";
    s.commit = "abcdef0";
    // The same clock the tests advance by hand, so the ages and timestamps in a scrape are exact
    // numbers.
    s.clock = &h.clock;
    return s;
  }

  // Channels a (live), b (slate after a transition), c (off-air), d (a
  // stopped pipeline), and a unit "zombie" that nothing desires.
  void everyMode() {
    // d stays in the document with a stop command, so it is known to the scrape but shown as
    // desired 0.
    auto d = pipeline("d", 1);
    d.command = "stop";
    h.cp->serve(document({pipeline("a", 1), pipeline("b", 1), pipeline("c", 1), d}));
    // The pull goes through the wrapper for its bookkeeping, which stamps the time of the last
    // success. The agent gets the document from the ingest call that follows.
    ASSERT_TRUE(cp.PullDesired(ctx).has_value());
    h.peer().ingest(*h.cp->doc, true);
    // The set differs from the document in both directions: zombie is active without being
    // desired, and c is desired without being active. The listing on the next line must go through
    // the wrapper, which learns the active set from it and counts one successful "list".
    h.units->active = {"a", "b", "zombie"};
    ASSERT_TRUE(units->ActiveSlugs(ctx).has_value());
    // The first mode a channel gets does not count as a transition. With the two clock steps that
    // follow, a has been live for 10 + 30 = 40 s, while b changed after the first 10 s and so
    // shows 30 s and one transition.
    h.peer().setMode("a", "pl-a", agent::kModeLive);
    h.peer().setMode("b", "pl-b", agent::kModeLive);
    h.peer().setMode("c", "pl-c", agent::kModeStopped);
    h.clock.Advance(10s);
    h.peer().setMode("b", "pl-b", agent::kModeSlate);
    h.clock.Advance(30s);

    const auto& store = h.streams->store();
    // Telemetry is written for a and b only. The absence of any file for c is what the later check
    // on c's uptime relies on.
    contract::Telemetry a{.pipeline_id = "pl-a", .state = std::string(contract::kStateRunning)};
    a.uptime_seconds = 42;
    a.input.pat_present = true;
    a.input.decode_errors = 2;
    // The second rendition carries a height and nothing else, to show that fields left unset
    // produce no sample instead of a zero.
    a.renditions = {{.height = 720, .bitrate_kbps = 2400.5, .fps = 25, .dropped_frames = 3},
                    {.height = 360}};
    // The only encoder session in these records; the scrape is expected to show 1 for gpu 0.
    a.gpu_session = contract::GPUSession{.backend = "nvenc", .index = 0};
    ASSERT_TRUE(store.WriteHealth("pl-a", a).has_value());
    ASSERT_TRUE(store
                    .WriteTs("pl-a", {.pat_present = true,
                                      .pmt_present = true,
                                      .cc_errors = 4,
                                      .bitrate_kbps = 3000,
                                      .audio_silence = false})
                    .has_value());
    // Telemetry is in kbps and milliseconds, the metrics in bits per second and seconds: 2500
    // becomes 2500000 and 40 becomes 0.04.
    ASSERT_TRUE(store.WriteOutput("pl-a", {.bitrate_kbps = 2500, .av_drift_ms = 40}).has_value());
    // The record says running, yet the expected worker state for b is degraded, because b's mode
    // is slate by now.
    contract::Telemetry b{.pipeline_id = "pl-b", .state = std::string(contract::kStateRunning)};
    ASSERT_TRUE(store.WriteHealth("pl-b", b).has_value());
    // b's unicast port is held by its own worker: nothing measured.
    ASSERT_TRUE(store.WriteTs("pl-b", {.not_sampled = "port_held"}).has_value());

    // The fake has to be filled before the Health call below, which passes these values through
    // the sampling wrapper that the scrape is given. Percentages come out as ratios, 37 as 0.37.
    h.prober->health.load1 = 0.5;
    h.prober->health.mem_used_pct = 37;
    contract::GPU gpu;
    gpu.model = "Tesla T4";
    gpu.util_pct = 7;
    // Counted in units of 1048576 bytes: 1843 * 1048576 = 1932525568, the byte value the scrape
    // must print.
    gpu.mem_used_mb = 1843;
    h.prober->health.gpus = {gpu};
    (void)host->Health(ctx);
    // No HTTP endpoint runs in this test, so the request is counted by hand.
    counters->requests.Add({"/metrics", "200"});
  }
};

TEST_F(ScrapeTest, EveryModeShowsWithItsValuesAndPromtoolAcceptsIt) {
  everyMode();
  const std::string text = Scrape(sources(), metrics::Format::Text);

  // Each entry ends in a newline, so a value has to match to its last digit: without it "} 4"
  // would also be found in "} 40". The leading part pins label names and their order as well.
  const char* want[] = {
      "quorvex_channel_desired{slug=\"a\",pipeline_id=\"pl-a\"} 1\n",
      "quorvex_channel_desired{slug=\"d\",pipeline_id=\"pl-d\"} 0\n",
      "quorvex_channel_desired{slug=\"zombie\",pipeline_id=\"\"} 0\n",
      "quorvex_channel_unit_active{slug=\"zombie\",pipeline_id=\"\"} 1\n",
      "quorvex_channel_unit_active{slug=\"c\",pipeline_id=\"pl-c\"} 0\n",
      "quorvex_channel_mode{slug=\"a\",pipeline_id=\"pl-a\",mode=\"live\"} 1\n",
      "quorvex_channel_mode{slug=\"a\",pipeline_id=\"pl-a\",mode=\"slate\"} 0\n",
      "quorvex_channel_mode{slug=\"b\",pipeline_id=\"pl-b\",mode=\"slate\"} 1\n",
      "quorvex_channel_mode{slug=\"c\",pipeline_id=\"pl-c\",mode=\"off-air\"} 1\n",
      "quorvex_channel_mode_seconds{slug=\"b\",pipeline_id=\"pl-b\"} 30\n",
      "quorvex_channel_mode_seconds{slug=\"a\",pipeline_id=\"pl-a\"} 40\n",
      "quorvex_channel_mode_transitions_total{slug=\"b\",pipeline_id=\"pl-b\"} 1\n",
      "quorvex_channel_mode_transitions_total{slug=\"a\",pipeline_id=\"pl-a\"} 0\n",
      "quorvex_channel_worker_state{slug=\"a\",pipeline_id=\"pl-a\",state=\"running\"} 1\n",
      "quorvex_channel_worker_state{slug=\"b\",pipeline_id=\"pl-b\",state=\"degraded\"} 1\n",
      "quorvex_channel_worker_state{slug=\"b\",pipeline_id=\"pl-b\",state=\"running\"} 0\n",
      "quorvex_channel_uptime_seconds{slug=\"a\",pipeline_id=\"pl-a\"} 42\n",
      "quorvex_channel_output_bitrate{slug=\"a\",pipeline_id=\"pl-a\"} 2500000\n",
      "quorvex_channel_output_av_drift_seconds{slug=\"a\",pipeline_id=\"pl-a\"} 0.04\n",
      "quorvex_channel_decode_errors_total{slug=\"a\",pipeline_id=\"pl-a\"} 2\n",
      "quorvex_channel_input_pmt_present{slug=\"a\",pipeline_id=\"pl-a\"} 1\n",
      "quorvex_channel_input_cc_errors{slug=\"a\",pipeline_id=\"pl-a\"} 4\n",
      "quorvex_channel_input_bitrate{slug=\"a\",pipeline_id=\"pl-a\"} 3000000\n",
      "quorvex_channel_audio_silence{slug=\"a\",pipeline_id=\"pl-a\"} 0\n",
      "quorvex_monitor_inputs_not_sampled{reason=\"port_held\"} 1\n",
      "quorvex_monitor_inputs_not_sampled{reason=\"tool_refused\"} 0\n",
      "quorvex_monitor_audio_checks_skipped_total{reason=\"busy\"} 0\n",
      "quorvex_monitor_audio_check_failures_total 0\n",
      "quorvex_monitor_tool_start_failures_total{monitor=\"output\",tool=\"tsp\"} 0\n",
      "quorvex_channel_rendition_bitrate{slug=\"a\",pipeline_id=\"pl-a\",rendition=\"0\","
      "height=\"720\"} 2400500\n",
      "quorvex_channel_rendition_fps{slug=\"a\",pipeline_id=\"pl-a\",rendition=\"0\","
      "height=\"720\"} 25\n",
      "quorvex_channel_rendition_dropped_frames_total{slug=\"a\",pipeline_id=\"pl-a\","
      "rendition=\"0\",height=\"720\"} 3\n",
      "quorvex_agent_last_pull_success_timestamp_seconds 1700000000\n",
      "quorvex_agent_pull_failures_total 0\n",
      "quorvex_agent_booted_from_cache 0\n",
      "quorvex_agent_unit_operations_total{verb=\"list\",result=\"ok\"} 1\n",
      "quorvex_endpoint_requests_total{route=\"/metrics\",status=\"200\"} 1\n",
      "quorvex_preview_sessions 2\n",
      "quorvex_startgate_slots_in_use 1\n",
      "quorvex_startgate_slots 4\n",
      "quorvex_host_load1 0.5\n",
      "quorvex_host_mem_used_ratio 0.37\n",
      "quorvex_host_gpu_util_ratio{gpu=\"0\",model=\"Tesla T4\"} 0.07\n",
      "quorvex_host_gpu_mem_used_bytes{gpu=\"0\",model=\"Tesla T4\"} 1932525568\n",
      "quorvex_host_gpu_encoder_sessions{gpu=\"0\"} 1\n",
      "quorvex_build_info{version=\"0.1.0+3.gabcdef0\",commit=\"abcdef0\"} 1\n",
  };
  for (const char* w : want) EXPECT_THAT(text, HasSubstr(w));
  // A stopped pipeline has no mode, and nothing measured is invented.
  EXPECT_THAT(text, Not(HasSubstr("quorvex_channel_mode{slug=\"d\"")));
  // c has a mode but no telemetry, so an uptime of 0 would be a made-up measurement.
  EXPECT_THAT(text, Not(HasSubstr("quorvex_channel_uptime_seconds{slug=\"c\"")));
  EXPECT_THAT(text, Not(HasSubstr("quorvex_channel_audio_silence{slug=\"b\"")))
      << "an audio check that did not run is not a measured sound";
  // Rendition 1 of a was written without a frame rate.
  EXPECT_THAT(text,
              Not(HasSubstr("rendition_fps{slug=\"a\",pipeline_id=\"pl-a\",rendition=\"1\"")));

  // Left to the end because GTEST_SKIP returns from the test: the checks above have run by then,
  // with or without promtool.
  auto verdict = promtoolCheck(text, h.dir.string());
  if (!verdict) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs it)";
  EXPECT_EQ(*verdict, "") << text;
}

// Only the agent, the counters and the clock are set; the other sources keep their defaults, and
// Scrape has to cope without them. Families still get their TYPE lines, so a dashboard can find a
// metric before its first sample.
TEST_F(ScrapeTest, AnEmptyNodeStillDescribesEveryFamily) {
  Sources s;
  s.agent = h.agent.get();
  s.counters = counters.get();
  s.clock = &h.clock;
  const std::string text = Scrape(s, metrics::Format::Text);
  EXPECT_THAT(text, HasSubstr("# TYPE quorvex_channel_mode gauge\n"));
  EXPECT_THAT(text, HasSubstr("quorvex_agent_pull_failures_total 0\n"));
  // A timestamp of 0 would read as a pull in 1970, so before the first success the sample is left
  // out. The failure counter is different, as its 0 is a true count.
  EXPECT_THAT(text, Not(HasSubstr("quorvex_agent_last_pull_success_timestamp_seconds 0")));
  auto verdict = promtoolCheck(text, h.dir.string());
  if (!verdict) GTEST_SKIP() << "promtool is not installed";
  EXPECT_EQ(*verdict, "") << text;
}

// In OpenMetrics the TYPE line names a counter family without its _total suffix while the samples
// keep it, and the text must end with the EOF marker. The text format test cannot show any of
// this.
TEST_F(ScrapeTest, OpenMetricsWhenAskedFor) {
  everyMode();
  const std::string om = Scrape(sources(), metrics::Format::OpenMetrics);
  EXPECT_THAT(om, HasSubstr("# TYPE quorvex_channel_mode_transitions counter\n"));
  EXPECT_THAT(om, HasSubstr("quorvex_channel_mode_transitions_total{slug=\"b\""));
  EXPECT_THAT(om, EndsWith("\n# EOF\n"));
}

TEST_F(ScrapeTest, DecoratorsCountWhereEventsHappen) {
  // Pulls: a failure counts, a success stamps the wall clock.
  h.cp->serve(std::nullopt);
  // With no document to serve the pull fails, which adds one failure and leaves the success stamp
  // at 0.
  EXPECT_FALSE(cp.PullDesired(ctx).has_value());
  EXPECT_EQ(counters->pullFailures.Value({}), 1u);
  EXPECT_EQ(counters->lastPullUnix.load(), 0);
  h.cp->serve(document({pipeline("a", 1)}));
  h.clock.Advance(5s);
  ASSERT_TRUE(cp.PullDesired(ctx).has_value());
  // The clock started at 1'700'000'000 and was moved 5 s before this pull, so the stamp is the
  // time of the success and not of the earlier failure.
  EXPECT_EQ(counters->lastPullUnix.load(), 1'700'000'005);
  // Posts by report and result.
  h.cp->failHealth = true;
  (void)cp.PostHealth(ctx, {});
  (void)cp.PostCaps(ctx, {});
  // The fake was told to fail health posts only, so the two reports end up under different
  // results.
  EXPECT_EQ(counters->posts.Value({"health", "error"}), 1u);
  EXPECT_EQ(counters->posts.Value({"caps", "ok"}), 1u);

  // Units: no knowledge before a listing; then starts and stops move the set.
  EXPECT_EQ(units->Active(), std::nullopt);
  // Setting the fake's units changes nothing in the wrapper until the listing on the next line.
  // Active() gave nullopt above, which means unknown and is not the same as an empty set.
  h.units->active = {"a"};
  ASSERT_TRUE(units->ActiveSlugs(ctx).has_value());
  // The set starts as {a}; starting b adds it, the failed start of c does not, and stopping a
  // removes it, which leaves {b}.
  h.units->failing = {"start c"};
  (void)units->Start(ctx, "b");
  (void)units->Start(ctx, "c");
  (void)units->Stop(ctx, "a");
  EXPECT_EQ(units->Active(), (std::set<std::string>{"b"}));
  EXPECT_EQ(counters->unitOps.Value({"start", "ok"}), 1u);
  EXPECT_EQ(counters->unitOps.Value({"start", "error"}), 1u);
  EXPECT_EQ(counters->unitOps.Value({"stop", "ok"}), 1u);
}

// A worker whose ffmpeg keeps ending is restarted by systemd, its unit
// active and its mode live: the failed records its workers leave, read by
// the health collection, are what the status line and the scrape count.
TEST_F(ScrapeTest, AWorkerThatKeepsFailingIsCounted) {
  everyMode();
  const auto& store = h.streams->store();
  // Writes a failed record for a and has the agent collect it at once. The pid also moves the
  // timestamp, so fail(100) and fail(101) are distinct records one second apart. An ASSERT in here
  // returns from the lambda only, not from the test.
  auto fail = [&](std::int64_t pid) {
    contract::Telemetry t{.pipeline_id = "pl-a", .state = std::string(contract::kStateFailed)};
    t.pid = pid;
    t.ts = 1'700'000'000 + pid;
    ASSERT_TRUE(store.WriteHealth("pl-a", t).has_value());
    h.peer().publishHealth(ctx);
  };
  // Ends just before the value, so the checks below append "0\n" or "1\n".
  const std::string flagA = "quorvex_channel_worker_failing{slug=\"a\",pipeline_id=\"pl-a\"} ";
  fail(100);
  h.peer().publishHealth(ctx);  // the same record again
  // One failure, even when read twice, does not yet make a channel failing. The prefix runs
  // through the semicolon, so a "failing" entry in between would break the match.
  EXPECT_THAT(StatusLine(h.agent->Status(), *counters), StartsWith("1 live, 1 slate, 1 off-air; "));
  EXPECT_THAT(Scrape(sources(), metrics::Format::Text), HasSubstr(flagA + "0\n"));
  h.clock.Advance(5s);
  // A second, different record 5 s after the first is what raises the flag.
  fail(101);
  EXPECT_THAT(StatusLine(h.agent->Status(), *counters),
              StartsWith("1 live, 1 slate, 1 off-air, 1 failing; last pull "));
  const std::string text = Scrape(sources(), metrics::Format::Text);
  EXPECT_THAT(text, HasSubstr(flagA + "1\n"));
  // The flag belongs to one channel: b has a worker that did not fail and shows 0.
  EXPECT_THAT(text,
              HasSubstr("quorvex_channel_worker_failing{slug=\"b\",pipeline_id=\"pl-b\"} 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("quorvex_channel_worker_failing{slug=\"d\"")))
      << "a channel stopped on purpose has no worker to fail";
  // Ten minutes without a failure: recovered.
  h.clock.Advance(10min);
  // Nothing new was written or collected since the second failure, so the passing of time alone
  // clears the flag.
  EXPECT_THAT(StatusLine(h.agent->Status(), *counters), StartsWith("1 live, 1 slate, 1 off-air; "));
  EXPECT_THAT(Scrape(sources(), metrics::Format::Text), HasSubstr(flagA + "0\n"));
}

TEST_F(ScrapeTest, StatusLineCountsModesAndNamesTheLastPull) {
  EXPECT_EQ(StatusLine(h.agent->Status(), *counters), "0 live, 0 slate, 0 off-air; no pull yet");
  // The pull inside happens before the clock is moved, so the status line shows the clock's
  // starting time and not one 40 s later.
  everyMode();
  // a live, b slate, c off-air; d is stopped on purpose and not counted.
  EXPECT_EQ(StatusLine(h.agent->Status(), *counters),
            "1 live, 1 slate, 1 off-air; last pull 2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace quorvex::nodemetrics
