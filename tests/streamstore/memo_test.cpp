#include "streamstore/memo.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "streamstore/store.h"
#include "support/tempdir.h"

namespace quorvex::streamstore {
namespace {

using contract::TsAnalyze;
using namespace quorvex::testsupport;

// Replaces path atomically, as every writer of these files does.
void replace(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp") << text;
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// A file decoded once per version: an unchanged file is not read again, a
// replaced one is, even within the same second and at the same size; a
// removed one is no record, and a sweep forgets what nobody asked for.
TEST(Memo, LoadsEachVersionOnce) {
  TempDir dir;
  const std::string path = dir / "p1.ts.json";
  Memo memo;
  int loads = 0;
  auto get = [&] {
    return memo.Get<TsAnalyze>(path, [&](const std::string& text) -> std::optional<TsAnalyze> {
      ++loads;
      return TsAnalyze{.ts = std::stoll(text)};
    });
  };
  EXPECT_FALSE(get());  // no file yet
  EXPECT_EQ(loads, 0);
  replace(path, "11");
  EXPECT_EQ(get()->ts, 11);
  EXPECT_EQ(get()->ts, 11);
  EXPECT_EQ(loads, 1);
  for (int v = 12; v < 20; ++v) {  // quicker than any clock tick of a second
    replace(path, std::to_string(v));
    EXPECT_EQ(get()->ts, v);
  }
  EXPECT_EQ(loads, 9);
  std::filesystem::remove(path);
  EXPECT_FALSE(get());
  replace(path, "42");
  EXPECT_EQ(get()->ts, 42);
  memo.Sweep();  // asked for since the last sweep: kept
  EXPECT_EQ(get()->ts, 42);
  EXPECT_EQ(loads, 10);
  memo.Sweep();
  memo.Sweep();  // not asked for in between: forgotten, loaded anew
  EXPECT_EQ(get()->ts, 42);
  EXPECT_EQ(loads, 11);
}

// A memoized store reads what was written last, through every path.
TEST(Memo, StoreSeesEveryWrite) {
  TempDir dir;
  Store writer = Store::New(dir.path());
  Store reader = writer.Memoized();
  contract::Telemetry t;
  t.pipeline_id = "p1";
  t.state = "running";
  for (std::int64_t i = 1; i <= 5; ++i) {
    t.ts = i;
    ASSERT_TRUE(writer.WriteHealth("p1", t));
    ASSERT_TRUE(writer.WriteTs("p1", TsAnalyze{.bitrate_kbps = i, .ts = i}));
    EXPECT_EQ(reader.LoadHealth("p1")->ts, i);
    EXPECT_EQ(reader.LoadTs("p1")->bitrate_kbps, i);
    auto all = reader.Collect();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->at(0).input.bitrate_kbps, i);
  }
  ASSERT_TRUE(writer.ClearTs("p1"));
  EXPECT_FALSE(reader.LoadTs("p1"));
  EXPECT_FALSE(reader.Collect()->at(0).input.bitrate_kbps);
}

}  // namespace
}  // namespace quorvex::streamstore
