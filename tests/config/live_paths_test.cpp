// The live-settings holder and the directories derived from the configuration.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/live.h"
#include "config/paths.h"

namespace quorvex::config {
namespace {

TEST(LiveTest, ConcurrentUpdatesAreNeverLost) {
  Config start;
  start.PreviewTTLSeconds = 0;
  Live live(start);
  constexpr int kThreads = 4, kEach = 2000;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto [before, after] = live.Update([](const Config& c) {
            Config n = c;
            ++n.PreviewTTLSeconds;
            return n;
          });
          EXPECT_EQ(after.PreviewTTLSeconds, before.PreviewTTLSeconds + 1);
          (void)live.Get();  // readers beside the writers
        }
      });
    }
  }
  EXPECT_EQ(live.Get().PreviewTTLSeconds, kThreads * kEach);
}

TEST(LiveTest, SetReplacesWhatGetReturns) {
  Live live(Config{});
  Config c;
  c.NodeID = "n1";
  c.AgentInterval = std::chrono::seconds(7);
  live.Set(c);
  EXPECT_EQ(live.Get(), c);
}

TEST(PathsTest, DerivedBesideTheCacheAndTheIdentityFile) {
  struct Case {
    std::string state, identity;
    NodePaths want;
  } cases[] = {
      {"/var/lib/quorvex-node/state/desired.json",
       "/etc/quorvex-node/identity.json",
       {.effective = "/var/lib/quorvex-node/state/effective",
        .gate = "/var/lib/quorvex-node/state/startgate",
        .identity = "/etc/quorvex-node",
        .tls = "/etc/quorvex-node/tls"}},
      // Bare file names: relative to the working directory, as the files are.
      {"desired.json",
       "identity.json",
       {.effective = "effective", .gate = "startgate", .identity = ".", .tls = "./tls"}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.NodeStatePath = c.state;
    cfg.IdentityPath = c.identity;
    const NodePaths got = PathsOf(cfg);
    EXPECT_EQ(got.effective, c.want.effective) << c.state;
    EXPECT_EQ(got.gate, c.want.gate) << c.state;
    EXPECT_EQ(got.identity, c.want.identity) << c.identity;
    EXPECT_EQ(got.tls, c.want.tls) << c.identity;
  }
}

}  // namespace
}  // namespace quorvex::config
