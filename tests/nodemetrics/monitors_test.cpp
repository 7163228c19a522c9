#include "nodemetrics/monitors.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvex::nodemetrics {
namespace {

// A logger whose lines, with their priorities, land in lines.
base::Logger capture(std::vector<std::string>& lines) {
  return base::Logger(
      "", [&](std::string_view l) { lines.emplace_back(l); },
      [] { return std::chrono::system_clock::time_point{}; }, true);
}

// A missing analyser is logged once per streak and per monitor, at error
// priority, and every failed start is counted; a run that started, even
// one that failed, ends the streak.
TEST(MonitorEvents, StartFailuresLoggedOncePerStreakAndCounted) {
  auto c = std::make_shared<Counters>();
  std::vector<std::string> lines;
  MonitorEvents ev(c, capture(lines));
  const process::Outcome missing{"", base::Error("start tsp: No such file or directory"), false};
  const process::Outcome failed{"", base::Error("exit status 1"), true};

  ev.Ran("input", "tsp", missing);
  ev.Ran("input", "tsp", missing);
  ev.Ran("output", "tsp", missing);
  ev.Ran("input", "tsp", failed);
  ev.Ran("input", "tsp", missing);
  ev.Ran("input", "ffmpeg", failed);

  EXPECT_EQ(c->toolStartFailures.Value({"input", "tsp"}), 3u);
  EXPECT_EQ(c->toolStartFailures.Value({"output", "tsp"}), 1u);
  EXPECT_EQ(c->toolStartFailures.Value({"input", "ffmpeg"}), 0u);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("<3>"));
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr(
                  "input monitor: cannot start tsp: start tsp: No such file or directory"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("output monitor: cannot start tsp"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("input monitor: tsp runs again"));
  EXPECT_THAT(lines[3], ::testing::HasSubstr("input monitor: cannot start tsp"));
}

// Skipped audio checks: counted each, logged once per streak; a check that
// ran (measured or not) ends the streak; failures are counted apart.
TEST(MonitorEvents, AudioChecksSkippedLoggedOncePerStreak) {
  using tsmonitor::AudioCheck;
  auto c = std::make_shared<Counters>();
  std::vector<std::string> lines;
  MonitorEvents ev(c, capture(lines));
  for (auto what : {AudioCheck::Skipped, AudioCheck::Skipped, AudioCheck::Measured,
                    AudioCheck::Failed, AudioCheck::Skipped}) {
    ev.Audio(what);
  }
  EXPECT_EQ(c->audioChecksSkipped.Value({"busy"}), 3u);
  EXPECT_EQ(c->audioCheckFailures.Value({}), 1u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("<4>"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("input monitor: audio check skipped"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("input monitor: audio checks run again"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("audio check skipped"));
}

// A streak of samples that measured nothing is an info line naming the
// channel, the reason and the analyser's own line; its end is one more.
TEST(MonitorEvents, NotSampledStreaksAreInfoLines) {
  auto c = std::make_shared<Counters>();
  std::vector<std::string> lines;
  MonitorEvents ev(c, capture(lines));
  contract::Pipeline p;
  p.id = "pl-7";
  p.slug = "news";
  ev.Coverage(p, tsmonitor::NotSampled::PortHeld,
              "* Error: ip: error binding socket to port 5000: Address already in use");
  ev.Coverage(p, std::nullopt, "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("<6>"));
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("input monitor news: not sampled (port_held): * Error: ip: "
                                   "error binding socket to port 5000: Address already in use; "
                                   "the channel is judged by its worker"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("input monitor news: sampled again"));
}

}  // namespace
}  // namespace quorvex::nodemetrics
