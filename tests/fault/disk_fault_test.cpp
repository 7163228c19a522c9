// The node's disks fail under its running channels: the state and health
// directories turn read-only, then fill up (small tmpfs mounts; the test
// needs root to mount them), and files no writer made are planted in the
// health directory (a FIFO, a huge sparse file). The channels stay up, each
// fault is said once per streak, no good file is lost, and the node
// recovers once the disk does.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/json.h"
#include "document.h"
#include "support/node_harness.h"

namespace quorvex::fault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Eventually;
using testsupport::ReadText;

// Files of dir that parse as JSON, with their bytes.
std::map<std::string, std::string> goodFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto text = ReadText(e.path());
    if (base::json::Parse(text)) out[e.path().string()] = text;
  }
  return out;
}

class DiskFault : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"state", "health"}) {
      const auto at = node_->dir / d;
      if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs on " << at << ": " << std::strerror(errno)
                     << " (the disk scenarios need root)";
      }
      mounts_.push_back(at);
    }
  }
  void TearDown() override {
    node_->Stop();  // units and agent end before their directories go
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    node_.reset();
  }
  bool remount(unsigned long flags) {
    for (const auto& m : mounts_) {
      if (::mount(nullptr, m.c_str(), nullptr, MS_REMOUNT | flags, "size=2m") != 0) return false;
    }
    return true;
  }
  // Fills every mount up to its last byte.
  void fill() {
    for (const auto& m : mounts_) {
      std::ofstream f(m / "filler");
      std::string block(64 << 10, 'x');
      while (f.write(block.data(), block.size())) {
      }
    }
  }
  void unfill() {
    for (const auto& m : mounts_) fs::remove(m / "filler");
  }

  std::unique_ptr<testsupport::Node> node_ = std::make_unique<testsupport::Node>("disk-fault");
  std::vector<fs::path> mounts_;
};

TEST_F(DiskFault, ReadOnlyThenFullStateAndHealthKeepChannelsUpAndLoseNoFile) {
  std::map<std::string, Channel> channels = Channels(2);
  ASSERT_NE(node_->StartCP(Document(channels)), 0);
  auto& agent = node_->StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return !node_->UnitFfmpeg("ch0").empty() && !node_->UnitFfmpeg("ch1").empty() &&
           fs::exists(node_->dir / "health/pl-ch0.health.json") &&
           fs::exists(node_->dir / "health/pl-ch1.health.json");
  })) << agent.Stderr();
  int survived = 0, lost = 0, restarts = 0;

  struct Phase {
    const char* name;
    std::function<bool()> in, out;
  } phases[] = {
      {"read-only", [&] { return remount(MS_RDONLY); }, [&] { return remount(0); }},
      {"full",
       [&] {
         fill();
         return true;
       },
       [&] {
         unfill();
         return true;
       }},
  };
  int generation = 1;
  for (auto& ph : phases) {
    SCOPED_TRACE(ph.name);
    const auto before = goodFiles(node_->dir / "state");
    const auto pids = node_->UnitPids();
    const int saveErrors = CountOf(agent.Stderr(), "desired cache save: ");
    ASSERT_TRUE(ph.in()) << std::strerror(errno);
    // Several re-pulls and worker heartbeats against the broken disk.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(CountOf(agent.Stderr(), "desired cache save: ") - saveErrors, 1)
        << "not once per streak\n"
        << agent.Stderr();
    for (const char* slug : {"ch0", "ch1"}) {
      auto log = ReadText(node_->dir / fmt::format("units/quorvex-ffmpeg@{}.service.log", slug));
      EXPECT_LE(CountOf(log, "health write failed"), phases[0].name == ph.name ? 1 : 2) << log;
    }
    int phaseRestarts = 0;
    for (const auto& [slug, pid] : pids) phaseRestarts += node_->UnitPid(slug) != pid;
    EXPECT_EQ(phaseRestarts, 0) << "a channel went down with the disk\n"
                                << ReadText(node_->dir / "units/quorvex-ffmpeg@ch0.service.log")
                                << ReadText(node_->dir / "units/quorvex-ffmpeg@ch1.service.log");
    // Every good file still there, byte for byte.
    int phaseLost = 0;
    for (const auto& [path, text] : before) phaseLost += ReadText(path) != text;
    EXPECT_EQ(phaseLost, 0);

    ASSERT_TRUE(ph.out());
    // Recovered: a new document is cached again, and said so.
    channels["ch1"].generation = ++generation;
    node_->Publish(Document(channels));
    EXPECT_TRUE(Eventually([&] {
      auto c = base::json::Parse(ReadText(node_->dir / "state/desired.json"));
      return c &&
             c->dump().find(fmt::format(R"("generation":{})", generation)) != std::string::npos;
    })) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find("desired cache save recovered"), std::string::npos);
    // The new generation restarts ch1 (wanted); it settles before the next phase.
    EXPECT_TRUE(Eventually([&] {
      return node_->UnitPid("ch1") != pids.at("ch1") && !node_->UnitFfmpeg("ch1").empty();
    })) << agent.Stderr();
    restarts += phaseRestarts;
    lost += phaseLost;
    survived += phaseRestarts == 0 && phaseLost == 0;
  }
  Figure("state and health disks read-only, then full", survived, lost, restarts);
}

TEST_F(DiskFault, FifoAndHugeFileInTheHealthDirectoryStallNothing) {
  ASSERT_NE(node_->StartCP(Document(Channels(2))), 0);
  auto& agent = node_->StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return !node_->UnitFfmpeg("ch0").empty() && !node_->UnitFfmpeg("ch1").empty();
  })) << agent.Stderr();
  const auto pids = node_->UnitPids();
  // Under names the agent reads: a health record, a channel's input sample.
  ASSERT_EQ(::mkfifo((node_->dir / "health/planted.health.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((node_->dir / "health/pl-ch0.ts.json").c_str(), 0644), 0);
  { std::ofstream(node_->dir / "health/huge.health.json").close(); }
  fs::resize_file(node_->dir / "health/huge.health.json", std::uintmax_t{8} << 30);  // sparse
  // Health reports keep coming, with both channels' streams in them.
  const std::string first = node_->Received("health");
  EXPECT_TRUE(Eventually([&] {
    auto r = node_->Received("health");
    return r != first && CountOf(r, "\"pipeline_id\"") == 2;
  })) << agent.Stderr();
  std::this_thread::sleep_for(3s);
  const std::string later = node_->Received("health");
  EXPECT_TRUE(Eventually([&] { return node_->Received("health") != later; }))
      << "health reports stopped";
  int restarts = 0;
  for (const auto& [slug, pid] : pids) restarts += node_->UnitPid(slug) != pid;
  EXPECT_EQ(restarts, 0);
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  Figure("FIFO and huge file in the health directory", HasFailure() ? 0 : 1, 0, restarts);
}

}  // namespace
}  // namespace quorvex::fault
