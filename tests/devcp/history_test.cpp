// The console's per-node history: bounded however long a node posts, and
// the mode changes it shows.
#include "history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvex::devcp {
namespace {

base::json::Value report(std::vector<std::tuple<std::string, std::string, int>> streams) {
  base::json::Value r = {{"node_id", "n1"}, {"streams", base::json::Value::array()}};
  for (const auto& [id, state, kbps] : streams) {
    r["streams"].push_back({{"pipeline_id", id}, {"state", state}, {"output_bitrate_kbps", kbps}});
  }
  return r;
}

TEST(HistoryTest, AnHourAtOnePerSecondKeepsFiveMinutes) {
  History h;
  constexpr std::int64_t t0 = 1'700'000'000'000;
  for (std::int64_t s = 0; s < 3600; ++s) {
    h.Add(t0 + s * 1000, report({{"pl-" + std::to_string(s / 600), "running", int(s)}}));
  }
  EXPECT_EQ(h.Points(), History::kDepth);
  // Streams seen only in points that left the ring are forgotten.
  EXPECT_EQ(h.Streams(), 1u);
  auto j = h.ToJSON();
  ASSERT_EQ(j["t"].size(), History::kDepth);
  EXPECT_DOUBLE_EQ(j["t"].front().get<double>(), (t0 + 3300 * 1000) / 1000.0);
  EXPECT_EQ(j["bitrate"]["pl-5"].back(), 3599);
  EXPECT_EQ(j["bitrate"]["pl-5"].front(), 3300);
}

TEST(HistoryTest, FasterReportsReplaceTheNewestPoint) {
  History h;
  h.Add(10'000, report({{"a", "running", 1}}));
  h.Add(10'400, report({{"a", "running", 2}}));
  h.Add(10'999, report({{"a", "running", 3}}));
  h.Add(11'000, report({{"a", "running", 4}}));
  auto j = h.ToJSON();
  EXPECT_EQ(j["bitrate"]["a"], base::json::Value({3, 4}));
}

TEST(HistoryTest, ModesAndTheTimeOfTheirLastSwitch) {
  struct Step {
    std::int64_t ms;
    base::json::Value report;
    std::string mode;
    double since;
  };
  const Step steps[] = {
      {1000, report({{"two", "running", 800}}), "live", 1},
      {2000, report({{"two", "running", 790}}), "live", 1},
      {3000, report({{"two", "degraded", 700}}), "slate", 3},
      {4000, report({{"two", "degraded", 700}}), "slate", 3},
      {5000, report({{"two", "running", 800}}), "live", 5},
      {6000, report({{"two", "failed", 0}}), "off-air", 6},
      // Gone from the report: off the air from then on.
      {7000, report({{"two", "running", 800}}), "live", 7},
      {8000, report({}), "off-air", 8},
  };
  History h;
  for (const auto& s : steps) {
    h.Add(s.ms, s.report);
    auto m = h.ToJSON()["modes"]["two"];
    EXPECT_EQ(m["mode"], s.mode) << "at " << s.ms;
    EXPECT_DOUBLE_EQ(m["since"].get<double>(), s.since) << "at " << s.ms;
  }
  // A point where the stream had no report or no bitrate reads null.
  auto series = h.ToJSON()["bitrate"]["two"];
  EXPECT_TRUE(series.back().is_null());
}

// A hostile node naming a fresh set of streams in every report: the
// history keeps the newest ones, bounded, and each series spans the ring.
TEST(HistoryTest, StreamsRenamedAtEveryReportStayBounded) {
  History h;
  constexpr int kPerReport = 300;
  std::vector<std::tuple<std::string, std::string, int>> streams;
  for (int r = 0; r < 20; ++r) {
    streams.clear();
    for (int i = 0; i < kPerReport; ++i) {
      streams.emplace_back(fmt::format("r{}-{}", r, i), "running", r);
    }
    h.Add(1000 * (r + 1), report(streams));
    ASSERT_LE(h.Streams(), History::kMaxStreams) << "after report " << r;
  }
  auto j = h.ToJSON();
  EXPECT_EQ(j["bitrate"].size(), History::kMaxStreams);
  EXPECT_EQ(j["modes"].size(), History::kMaxStreams);
  for (const auto& [pl, state, kbps] : streams) {
    ASSERT_TRUE(j["bitrate"].contains(pl)) << "the newest report's " << pl;
    EXPECT_EQ(j["bitrate"][pl].back(), 19);
    EXPECT_EQ(j["modes"][pl]["mode"], "live");
  }
  for (const auto& [pl, series] : j["bitrate"].items()) {
    EXPECT_EQ(series.size(), h.Points()) << pl;
    // The streams kept beside the newest are those of the report before.
    if (!pl.starts_with("r19-")) {
      EXPECT_TRUE(pl.starts_with("r18-")) << pl;
      EXPECT_EQ(j["modes"][pl]["mode"], "off-air") << pl;
    }
  }
}

TEST(HistoryTest, MalformedStreamsAreSkipped) {
  History h;
  base::json::Value r = {{"streams", {1, "x", {{"pipeline_id", 7}}, {{"state", "running"}}}}};
  h.Add(1000, r);
  h.Add(2000, {{"streams", nullptr}});
  EXPECT_EQ(h.Points(), 2u);
  EXPECT_EQ(h.Streams(), 0u);
}

}  // namespace
}  // namespace quorvex::devcp
