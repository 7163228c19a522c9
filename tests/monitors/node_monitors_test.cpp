#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "node/monitors.h"
#include "support/eventually.h"

namespace quorvex::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output runs listen on a port of the output range; the inputs here are on 5000.
bool isOutputRun(const std::vector<std::string>& argv) {
  return argv.size() > 3 && argv[3].find_first_not_of("0123456789") == std::string::npos &&
         std::stoi(argv[3]) >= 40000;
}

bool waitFile(const fs::path& p) {
  return testsupport::Eventually([&] { return fs::exists(p); }, 10s);
}

class MonitorFuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("monitors-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    script(runner_);
  }
  static void script(testing::FakeRunner& r) {
    r.Answer(
        "qtsp",
        {R"({"ts":{"bitrate":1500000},"pids":[{"id":0},{"id":256,"video":true,"last-pts":1890},{"id":257,"audio":true,"last-pts":90}],"services":[{"id":1}]})",
         {}});
    r.Answer("qffmpeg", {"mean_volume: -20.0 dB", {}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  config::Config cfg(bool ts, bool out) const {
    config::Config c = config::Defaults();
    c.TsMonitorEnabled = ts;
    c.OutputMonitorEnabled = out;
    c.TsduckBin = "qtsp";
    c.FfmpegBin = "qffmpeg";
    return c;
  }

  MonitorFunc make(config::Config c) { return make(c, runner_); }
  MonitorFunc make(config::Config c, testing::FakeRunner& runner) {
    tsmonitor::Hooks ts;
    ts.Start = runner.Func();
    ts.timers = &time_.timers;  // never moved: each monitor takes its first sample only
    outmonitor::Hooks out;
    out.Start = runner.Func();
    out.timers = &time_.timers;
    return newMonitorFunc([c] { return c; }, streamstore::Store::New(dir_.string()), ts, out)
        .value();
  }

  static contract::Pipeline pipeline(std::string kind) {
    contract::Pipeline p;
    p.id = "pl-7";
    p.slug = "news";
    p.input.kind = std::move(kind);
    p.input.url = "udp://@127.0.0.1:5000";
    return p;
  }

  fs::path dir_;
  testing::FakeTime time_;
  testing::FakeRunner runner_;
};

// A UDP input with both monitors on gets both samples in the store, and
// both are gone once the monitoring has ended.
TEST_F(MonitorFuncTest, UdpInputGetsBothMonitors) {
  auto fn = make(cfg(true, true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::Ended ended;
  fn(ctx, pipeline("udp_ts"), ended.One());
  ASSERT_TRUE(waitFile(dir_ / "pl-7.ts.json"));
  ASSERT_TRUE(waitFile(dir_ / "pl-7.out.json"));
  streamstore::Store store = streamstore::Store::New(dir_.string());
  auto ts = store.LoadTs("pl-7");
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->bitrate_kbps, 1500);
  EXPECT_EQ(ts->audio_silence, false);
  auto out = store.LoadOutput("pl-7");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->av_drift_ms, 20);
  cancel();
  ended.Wait();
  EXPECT_FALSE(fs::exists(dir_ / "pl-7.ts.json"));
  EXPECT_FALSE(fs::exists(dir_ / "pl-7.out.json"));
  // The output monitor listens on the pipeline's own port.
  auto calls = runner_.Calls();
  auto outRun = std::find_if(calls.begin(), calls.end(), isOutputRun);
  ASSERT_NE(outRun, calls.end());
  EXPECT_EQ(outRun->at(3), std::to_string(outmonitor::Port("pl-7", 40000, 20000)));
}

// Which monitors run for which input and settings; the monitoring ends
// only with its context in every case.
TEST_F(MonitorFuncTest, WhichMonitorsRun) {
  struct {
    std::string name, kind;
    bool ts, out;
    bool wantOutput, wantInput;
  } cases[] = {
      {"other_kind_output_only", "srt", true, true, true, false},
      {"udp_input_only", "udp_ts", true, false, false, true},
      {"udp_output_only", "udp_ts", false, true, true, false},
      {"both_disabled", "udp_ts", false, false, false, false},
      {"kind_is_exact", "UDP_TS", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    script(runner);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto fn = make(cfg(c.ts, c.out), runner);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> ended = false;
    fn(ctx, pipeline(c.kind), [&] { ended = true; });
    // The fake runner answers at once, so every first sample is in.
    EXPECT_EQ(fs::exists(dir_ / "pl-7.out.json"), c.wantOutput);
    EXPECT_EQ(fs::exists(dir_ / "pl-7.ts.json"), c.wantInput);
    EXPECT_FALSE(ended.load());
    cancel();
    EXPECT_TRUE(ended.load()) << "an idle monitor ends with the cancel";
    auto calls = runner.Calls();
    auto outputs = std::count_if(calls.begin(), calls.end(), isOutputRun);
    auto inputs = std::count_if(calls.begin(), calls.end(),
                                [](const auto& a) { return a.at(0) == "qtsp" && !isOutputRun(a); });
    EXPECT_EQ(outputs, c.wantOutput ? 1 : 0);
    EXPECT_EQ(inputs, c.wantInput ? 1 : 0);
  }
}

// The real runner and timers behind the function: a tsp that runs and fails
// gives the no-signal input sample, one that cannot be started gives none
// (the channel is then judged without it); nothing is left running once the
// monitoring has ended.
TEST_F(MonitorFuncTest, RealRunnerWhenNoHooks) {
  struct {
    std::string name;
    std::string tsp;
    bool sample;
  } cases[] = {
      {"tsp_fails", "/bin/false", true},
      {"tsp_missing", (dir_ / "no-such-tsp").string(), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config c = cfg(true, true);
    c.TsduckBin = k.tsp;
    std::promise<void> ranInput;
    std::once_flag once;
    tsmonitor::Hooks ts;
    ts.Ran = [&](std::string_view tool, const process::Outcome&) {
      if (tool == "tsp") std::call_once(once, [&] { ranInput.set_value(); });
    };
    auto fn = newMonitorFunc([c] { return c; }, streamstore::Store::New(dir_.string()), ts).value();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    testing::Ended ended;
    fn(ctx, pipeline("udp_ts"), ended.One());
    ASSERT_EQ(ranInput.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (k.sample) {
      ASSERT_TRUE(waitFile(dir_ / "pl-7.ts.json"));
      auto got = streamstore::Store::New(dir_.string()).LoadTs("pl-7");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->bitrate_kbps, 0);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "pl-7.ts.json")) << "a tsp that never ran wrote a sample";
    }
    EXPECT_FALSE(fs::exists(dir_ / "pl-7.out.json")) << "a failed output run writes nothing";
    cancel();
    ended.Wait();
    EXPECT_FALSE(fs::exists(dir_ / "pl-7.ts.json"));
  }
}

// Two pipelines whose ids give one output port would each read the other's
// output: the collision is told once with both ids, both readings go, and
// neither is sampled until one of them leaves.
TEST_F(MonitorFuncTest, OutputPortCollisionSamplesNeither) {
  auto c = cfg(false, true);
  c.OutputMonitorPortRange = 1;  // every pipeline on the base port
  tsmonitor::Hooks ts;
  ts.Start = runner_.Func();
  ts.timers = &time_.timers;
  outmonitor::Hooks out;
  out.Start = runner_.Func();
  out.timers = &time_.timers;
  std::vector<std::string> told;
  auto fn = newMonitorFunc([c] { return c; }, streamstore::Store::New(dir_.string()), ts, out,
                           [&](int port, const std::string& a, const std::string& b) {
                             told.push_back(fmt::format("{} {} {}", port, a, b));
                           })
                .value();
  auto first = pipeline("udp_ts");
  auto second = first;
  second.id = "pl-8";
  auto [ctx1, cancel1] = base::WithCancel(base::Context::Background());
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  testing::Ended ended1, ended2;
  fn(ctx1, first, ended1.One());
  ASSERT_TRUE(waitFile(dir_ / "pl-7.out.json"));
  fn(ctx2, second, ended2.One());
  EXPECT_THAT(told, ::testing::ElementsAre("40000 pl-7 pl-8"));
  EXPECT_FALSE(fs::exists(dir_ / "pl-7.out.json")) << "a reading that may be the other's stays";
  EXPECT_FALSE(fs::exists(dir_ / "pl-8.out.json"));
  EXPECT_EQ(runner_.Calls().size(), 1u) << "the second pipeline's sample ran";

  cancel2();
  ended2.Wait();
  time_.clock.Advance(10s);  // the first pipeline's next sample
  ASSERT_TRUE(waitFile(dir_ / "pl-7.out.json"));
  EXPECT_EQ(told.size(), 1u);
  cancel1();
  ended1.Wait();
}

}  // namespace
}  // namespace quorvex::node
