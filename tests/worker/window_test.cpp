/*
 * Checks the sliding window of samples, each an uptime with an optional out value and a total. On
 * each tick pick() comes first and chooses an earlier sample as reference, then record() adds the
 * current one and drops those too old to be picked. The tests follow that order, because picking
 * after recording would make the newest sample the current one.
 */
#include "worker/window.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvex::worker {
namespace {

constexpr std::int64_t kSec = 1000000;

TEST(SampleWindow, EmptyWindowHasNoReference) {
  auto w = newSampleWindow(5);
  EXPECT_EQ(w.pick(0), reference{});
  EXPECT_EQ(w.pick(100), reference{});
}

TEST(SampleWindow, SteadyTickReferencesFiveSecondsBackAndHoldsSeven) {
  auto w = newSampleWindow(5);
  for (std::int64_t u = 0; u <= 30; ++u) {
    SCOPED_TRACE(u);
    reference r = w.pick(u);
    if (u == 0) {
      EXPECT_EQ(r, reference{});
    } else {
      // At uptime 12 the window holds 5 to 11, and pick returns the sample of 7. Recording 12 then
      // drops 5, leaving seven.
      std::int64_t back = u >= 5 ? u - 5 : 0;
      EXPECT_EQ(r.out, back * kSec);
      EXPECT_EQ(r.total, back * 100);
      EXPECT_EQ(r.prevOut, (u - 1) * kSec);
    }
    w.record(u, u * kSec, u * 100);
    EXPECT_LE(w.samples().size(), 7u);
    if (u >= 6) {
      EXPECT_EQ(w.samples().size(), 7u);
    }
    EXPECT_EQ(w.samples().back().uptime, u);
  }
}

TEST(SampleWindow, PickFallsBackToTheOldestSample) {
  struct Case {
    const char* name;
    std::vector<sample> samples;
    std::int64_t at;
    reference want;
  };
  // In the second case the limit is 6 - 5 = 1. The sample at 1 is young enough but has no out
  // value, so the choice goes to the oldest sample, not on to the one at 2.
  const Case cases[] = {
      {"none young enough", {{0, 1 * kSec, 10}, {1, 2 * kSec, 20}}, 10, {1 * kSec, 10, 2 * kSec}},
      {"young one has no out time", {{0, 5, 50}, {1, std::nullopt, 60}, {2, 7, 70}}, 6, {5, 50, 7}},
      {"young one has no out time, oldest neither",
       {{1, std::nullopt, 60}, {2, 7, 70}},
       3,
       {std::nullopt, 60, 7}},
      {"exactly the window length qualifies", {{0, 3, 30}, {1, 4, 40}}, 5, {3, 30, 4}},
      {"newest without out time", {{0, 3, 30}, {1, std::nullopt, 40}}, 2, {3, 30, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = newSampleWindow(5);
    for (const auto& s : c.samples) w.record(s.uptime, s.out, s.total);
    EXPECT_EQ(w.pick(c.at), c.want);
  }
}

TEST(SampleWindow, RecordDropsWhatCanNoLongerBePicked) {
  auto w = newSampleWindow(5);
  for (std::int64_t u = 0; u < 5; ++u) w.record(u, u, u);
  // A gap of many seconds (a stalled tick): only the newest survives.
  w.record(100, 100, 100);
  ASSERT_EQ(w.samples().size(), 1u);
  EXPECT_EQ(w.samples().front().uptime, 100);
  // Two samples in one second are both kept.
  w.record(100, 101, 101);
  EXPECT_EQ(w.samples().size(), 2u);
  // Kept back to uptime - length - 1 (inclusive).
  w.record(106, 1, 1);
  EXPECT_EQ(w.samples().size(), 3u);
  // The limit is now 107 - 5 - 1 = 101, which drops both samples taken at 100.
  w.record(107, 1, 1);
  ASSERT_EQ(w.samples().size(), 2u);
  EXPECT_EQ(w.samples().front().uptime, 106);
}

TEST(SampleWindow, ZeroLengthWindow) {
  auto w = newSampleWindow(0);
  for (std::int64_t u = 0; u <= 10; ++u) {
    if (u > 0) {
      reference r = w.pick(u);
      // No sample is young enough: the oldest held, two seconds back.
      EXPECT_EQ(r.out, std::max<std::int64_t>(u - 2, 0)) << u;
      EXPECT_EQ(r.prevOut, u - 1) << u;
    }
    w.record(u, u, u);
    // With length 0 the limit is one second back, so just the samples of u - 1 and u remain.
    EXPECT_LE(w.samples().size(), 2u);
  }
}

}  // namespace
}  // namespace quorvex::worker
