#include "agent/failures.h"

#include <gtest/gtest.h>

namespace quorvex::agent {
namespace {

using namespace std::chrono_literals;

contract::Telemetry record(std::string_view state, std::int64_t pid, std::int64_t ts) {
  contract::Telemetry t;
  t.pipeline_id = "pl-a";
  t.state = std::string(state);
  t.pid = pid;
  t.ts = ts;
  return t;
}

// Each step reads one record of pl-a at a time (minutes after the start)
// and says whether pl-a is failing then.
TEST(WorkerFailuresTest, TwoFailedRecordsWithinTenMinutesMakeAChannelFailing) {
  struct Step {
    int minute;
    const char* state;
    std::int64_t pid, ts;
    bool failing;
  };
  const char* failed = "failed";
  const char* running = "running";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one failure read again counts once",
       {{0, failed, 10, 100, false}, {1, failed, 10, 100, false}}},
      {"a restarted worker's second failure",
       {{0, failed, 10, 100, false},
        {0, running, 11, 102, false},
        {1, failed, 11, 160, true},
        {9, running, 12, 700, true},
        // Ten minutes after the first failure one is left in the window.
        {10, running, 12, 760, false}}},
      {"failures further apart than the window",
       {{0, failed, 10, 100, false}, {11, failed, 11, 760, false}}},
      {"a crash loop stays failing, then recovers",
       {{0, failed, 10, 100, false},
        {2, failed, 11, 220, true},
        {4, failed, 12, 340, true},
        {11, running, 13, 900, true},
        // The last two failures no longer both within ten minutes.
        {12, running, 13, 960, false}}},
  };
  for (const auto& c : cases) {
    WorkerFailures f;
    const base::Clock::time_point start{};
    for (const auto& s : c.steps) {
      const auto now = start + std::chrono::minutes(s.minute);
      f.Observe({record(s.state, s.pid, s.ts)}, now);
      EXPECT_EQ(f.Failing(now).contains("pl-a"), s.failing) << c.name << " at " << s.minute;
    }
  }
}

TEST(WorkerFailuresTest, ChannelsAreApart) {
  WorkerFailures f;
  const base::Clock::time_point t{};
  auto b = record(contract::kStateFailed, 20, 100);
  b.pipeline_id = "pl-b";
  f.Observe({record(contract::kStateFailed, 10, 100), b}, t);
  b.pid = 21;
  f.Observe({record(contract::kStateRunning, 11, 101), b}, t + 1min);
  EXPECT_EQ(f.Failing(t + 1min), std::set<std::string>{"pl-b"});
}

}  // namespace
}  // namespace quorvex::agent
