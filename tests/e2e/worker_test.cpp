// `quorvex-node ffmpeg <slug>` with real ffmpeg: the telemetry file as the
// agent sees it, the end of the run, and the worker's own log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "process/subprocess.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = base::json::Value;

// ffmpeg reading a synthetic picture at its native rate, reporting progress
// twice a second (a period apart from the worker's 1 s tick, so two
// heartbeats never read the same report while output flows).
std::vector<std::string> liveArgv(std::vector<std::string> input,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "level+info"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char* a : {"-c:v", "mpeg2video", "-b:v", "400k", "-progress", "pipe:1",
                        "-stats_period", "0.5", "-f", "mpegts", "-y", "/dev/null"}) {
    argv.emplace_back(a);
  }
  return argv;
}

std::vector<std::string> testsrc() {
  return {"-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
}

// ffmpeg that fails on its own after a few KiB of log.
std::vector<std::string> failingArgv() {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel",
                                   "level+debug"};
  for (int i = 0; i < 3; ++i) {
    for (const char* a : {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"})
      argv.emplace_back(a);
  }
  for (const char* a :
       {"-t", "1", "-map", "0:v", "-map", "1:v", "-map", "2:v", "-c:v", "mpeg2video", "-progress",
        "pipe:1", "-f", "mpegts", "-y", "/nonexistent-dir/out.ts"}) {
    argv.emplace_back(a);
  }
  return argv;
}

using testsupport::ChildProcess;
using testsupport::Eventually;

// The worker's log lines without the prefix and time.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  const std::string prefix = "quorvex-node[ffmpeg news] ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 20) {
      out.push_back("UNPREFIXED: " + line);
      continue;
    }
    out.push_back(line.substr(prefix.size() + 20));  // "YYYY/MM/DD HH:MM:SS "
  }
  return out;
}

class WorkerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    var_ = dir_ / "var";  // nothing exists below it until the worker makes it
  }
  void TearDown() override {
    workers_.clear();
    // Belt and braces: no ffmpeg of this test outlives it, whatever the worker did.
    for (pid_t pid : ffmpegPids_) {
      std::string cmd;
      std::getline(std::ifstream(fmt::format("/proc/{}/cmdline", pid)), cmd, '\0');
      if (cmd == "ffmpeg" && ::kill(pid, SIGKILL) == 0) {
        ADD_FAILURE() << "ffmpeg " << pid << " outlived its worker";
      }
    }
  }

  fs::path statePath() const { return var_ / "state" / "desired.json"; }
  fs::path healthDir() const { return var_ / "health"; }
  fs::path recordPath() const { return healthDir() / "pl-news.health.json"; }

  std::vector<std::string> env(bool identity = true) const {
    std::vector<std::string> e = {
        "PATH=" +
            std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        "QUORVEX_CONTROL_PLANE_URL=https://127.0.0.1:9/",
        "QUORVEX_NODE_STATE_PATH=" + statePath().string(),
        "QUORVEX_HEALTH_PATH=" + healthDir().string(),
        "QUORVEX_IDENTITY_PATH=" + (dir_ / "identity" / "node.json").string(),
    };
    if (identity) {
      e.emplace_back("QUORVEX_NODE_ID=node-1");
      e.emplace_back("QUORVEX_NODE_SECRET=s3cret");
    }
    return e;
  }

  void writeDesired(const std::vector<std::string>& argv, Json settings = nullptr) {
    Json p = {{"id", "pl-news"},
              {"slug", "news"},
              {"argv", argv},
              {"renditions", Json::array({{{"height", nullptr}, {"cap_kbps", 800}}})},
              {"audio_kbps", 0}};
    Json other = {{"id", "pl-sport"}, {"slug", "sport"}, {"argv", {"false"}}};
    Json d = {{"node_id", "node-1"}, {"pipelines", Json::array({other, p})}};
    if (!settings.is_null()) d["settings"] = settings;
    fs::create_directories(statePath().parent_path());
    std::ofstream(statePath()) << d.dump();
  }

  void writeEffective(const std::string& text) {
    fs::create_directories(statePath().parent_path() / "effective");
    std::ofstream(statePath().parent_path() / "effective" / "news.eff.json") << text;
  }

  ChildProcess& start(bool identity = true) {
    workers_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{QUORVEX_NODE_BIN, "ffmpeg", "news"}, env(identity)));
    return *workers_.back();
  }

  // The record as another process reads it; a torn file fails the test.
  std::optional<Json> record() const {
    std::ifstream in(recordPath(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    auto v = base::json::Parse(s.str());
    EXPECT_TRUE(v) << "torn or invalid record: " << s.str();
    if (!v) return std::nullopt;
    if (auto pid = v->find("pid"); pid != v->end() && pid->is_number_integer()) {
      std::lock_guard lk(pidsMu_);
      ffmpegPids_.insert(pid->get<pid_t>());
    }
    return *v;
  }

  // Polls until a record satisfies pred; returns it.
  std::optional<Json> awaitRecord(const std::function<bool(const Json&)>& pred) {
    std::optional<Json> got;
    Eventually([&] {
      auto r = record();
      if (r && pred(*r)) got = r;
      return got.has_value();
    });
    return got;
  }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  fs::path var_;
  std::vector<std::unique_ptr<ChildProcess>> workers_;
  mutable std::mutex pidsMu_;
  mutable std::set<pid_t> ffmpegPids_;
};

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(WorkerE2E, RunsTheChannelAndStopsOnSigterm) {
  writeDesired(liveArgv(testsrc()));
  auto& w = start();

  auto first = awaitRecord([](const Json&) { return true; });
  ASSERT_TRUE(first) << w.Stderr();
  EXPECT_EQ((*first)["state"], "running");
  EXPECT_EQ((*first)["pipeline_id"], "pl-news");
  EXPECT_LE((*first)["uptime_seconds"].get<int>(), 1);
  const int ffPid = (*first)["pid"].get<int>();
  EXPECT_GT(ffPid, 0);
  EXPECT_NE(ffPid, w.Pid());

  // Records every second: watch the uptime climb, each with a newer ts.
  std::set<std::int64_t> uptimes;
  std::int64_t lastTs = 0;
  auto steady = awaitRecord([&](const Json& r) {
    auto up = r["uptime_seconds"].get<std::int64_t>();
    if (uptimes.insert(up).second) {
      EXPECT_GE(r["ts"].get<std::int64_t>(), lastTs);
      lastTs = r["ts"].get<std::int64_t>();
    }
    return up >= 5;
  });
  ASSERT_TRUE(steady) << w.Stderr();
  EXPECT_GE(uptimes.size(), 4u);  // a heartbeat may be missed by the poll, not several
  Json r = *steady;               // a missing member reads as null
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["pid"], ffPid);
  EXPECT_EQ(r["input"]["codec"], "rawvideo");  // ffmpeg's own input stream line
  EXPECT_EQ(r["input"]["width"], 320);
  EXPECT_EQ(r["input"]["height"], 240);
  EXPECT_EQ(r["input"]["video_stall"], false);
  EXPECT_EQ(r["input"]["decode_errors"], 0);
  EXPECT_EQ(r["renditions"][0]["height"], 240);  // filled from the input
  EXPECT_EQ(r["renditions"][0]["cap_kbps"], 800);
  ASSERT_TRUE(r["output_bitrate_kbps"].is_number_integer()) << r.dump();
  EXPECT_GT(r["output_bitrate_kbps"].get<int>(), 100);
  EXPECT_LT(r["output_bitrate_kbps"].get<int>(), 2000);
  EXPECT_EQ(r["encoder_backend"], "software");
  EXPECT_FALSE(r.contains("log_tail"));

  ASSERT_EQ(::kill(w.Pid(), SIGTERM), 0);
  auto st = w.Wait();
  EXPECT_EQ(st.code, 1);
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_TRUE(processGone(ffPid));
  EXPECT_EQ(messages(w.Stderr()),
            std::vector<std::string>{"worker exited: ffmpeg exited with code -1"});
}

TEST_F(WorkerE2E, CleanEndRemovesTheRecordAndExitsZero) {
  writeDesired(liveArgv(testsrc(), {"-t", "2"}));
  auto& w = start();
  EXPECT_TRUE(awaitRecord([](const Json& r) { return r["state"] == "running"; }));
  auto st = w.Wait();
  EXPECT_EQ(st.code, 0) << w.Stderr();
  EXPECT_EQ(st.signal, 0);
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_EQ(w.Stderr(), "");
}

TEST_F(WorkerE2E, FfmpegFailureLeavesOneFailedRecord) {
  writeDesired(failingArgv());
  auto& w = start();
  auto st = w.Wait();
  EXPECT_EQ(st.code, 1);
  // ffmpeg's own last lines, its error last, then the exit.
  auto said = messages(w.Stderr());
  ASSERT_EQ(said.size(), 2u) << w.Stderr();
  EXPECT_EQ(said[0].rfind("ffmpeg's last lines:\\n", 0), 0u) << said[0];
  EXPECT_TRUE(said[0].ends_with("\\n[error] /nonexistent-dir/out.ts: No such file or directory"))
      << said[0];
  EXPECT_EQ(said[1], "worker exited: ffmpeg exited with code 1");
  auto r = record();
  ASSERT_TRUE(r) << w.Stderr();
  EXPECT_EQ((*r)["state"], "failed");
  EXPECT_EQ((*r)["pipeline_id"], "pl-news");
  std::string tail = (*r)["log_tail"].get<std::string>();
  EXPECT_EQ(tail.size(), 4096u);  // ffmpeg printed more than that
  EXPECT_NE(tail.find("[error] /nonexistent-dir/out.ts: No such file or directory\n"),
            std::string::npos)
      << tail;
  // Nothing but the record in the health directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(healthDir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pl-news.health.json"});
}

TEST_F(WorkerE2E, EffectiveArgvRunsInsteadOfTheLiveOne) {
  // Live fails, the slate ends cleanly: the exit status tells which ran.
  writeDesired(failingArgv());
  writeEffective(Json{{"mode", "slate"}, {"argv", liveArgv(testsrc(), {"-t", "1"})}}.dump());
  auto& w = start();
  auto st = w.Wait();
  EXPECT_EQ(st.code, 0) << w.Stderr();
  EXPECT_EQ(w.Stderr(), "");
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(WorkerE2E, CorruptEffectiveArgvFallsBackToLive) {
  writeDesired(liveArgv(testsrc(), {"-t", "1"}));
  writeEffective(R"({"mode":"slate","argv":["ffmpeg",)");
  auto& w = start();
  auto st = w.Wait();
  EXPECT_EQ(st.code, 0) << w.Stderr();
  auto msgs = messages(w.Stderr());
  ASSERT_EQ(msgs.size(), 1u) << w.Stderr();
  EXPECT_TRUE(msgs[0].starts_with("effective argv unreadable (effstore: parse news: ")) << msgs[0];
  EXPECT_TRUE(msgs[0].ends_with(") — falling back to LIVE argv")) << msgs[0];
}

TEST_F(WorkerE2E, NoIdentityCreatesNothing) {
  writeDesired(liveArgv(testsrc()));
  fs::remove_all(var_);
  auto& w = start(/*identity=*/false);
  auto st = w.Wait();
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(w.Stderr(),
            "quorvex-node: config: no node identity — run `quorvex-node enrol` (appliance) or set "
            "QUORVEX_NODE_ID/QUORVEX_NODE_SECRET (dev fallback)\n");
  EXPECT_FALSE(fs::exists(var_));
  EXPECT_FALSE(fs::exists(dir_ / "identity"));
}

TEST_F(WorkerE2E, StalledInputTurnsVideoStallOnAndOff) {
  // The channel reads a FIFO fed by a source ffmpeg; pausing the source
  // starves the channel's input.
  const fs::path fifo = dir_ / "input.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  process::SpawnOptions so;
  so.argv = {"ffmpeg", "-hide_banner", "-nostdin",   "-loglevel", "error",
             "-re",    "-f",           "lavfi",      "-i",        "testsrc=size=320x240:rate=25",
             "-c:v",   "mpeg2video",   "-b:v",       "200k",      "-f",
             "mpegts", "-y",           fifo.string()};
  so.discardStdout = true;
  so.discardStderr = true;
  auto [sctx, scancel] = base::WithCancel(base::Context::Background());
  auto source = process::Subprocess::Start(sctx, so);
  ASSERT_TRUE(source) << source.error().message();
  struct Cleanup {
    base::CancelFunc cancel;
    ~Cleanup() { cancel(); }
  } cleanup{scancel};

  writeDesired(liveArgv({"-i", fifo.string()}));
  auto& w = start();
  auto flowing = awaitRecord([](const Json& r) {
    return r["uptime_seconds"].get<int>() >= 3 && r["input"]["video_stall"] == false &&
           r["input"].value("codec", "") == "mpeg2video";
  });
  ASSERT_TRUE(flowing) << w.Stderr();

  (*source)->Signal(SIGSTOP);
  auto stalled = awaitRecord([](const Json& r) { return r["input"]["video_stall"] == true; });
  (*source)->Signal(SIGCONT);
  ASSERT_TRUE(stalled) << w.Stderr();
  EXPECT_EQ((*stalled)["state"], "running");
  const auto stalledAt = (*stalled)["uptime_seconds"].get<int>();
  auto recovered = awaitRecord([&](const Json& r) {
    return r["uptime_seconds"].get<int>() > stalledAt && r["input"]["video_stall"] == false;
  });
  EXPECT_TRUE(recovered) << w.Stderr();
}

TEST_F(WorkerE2E, TelemetryWriteFailuresAreLoggedOncePerStreak) {
  writeDesired(liveArgv(testsrc()));
  auto& w = start();
  ASSERT_TRUE(awaitRecord([](const Json& r) { return r["uptime_seconds"].get<int>() >= 1; }))
      << w.Stderr();

  // A directory where the writer puts its temporary file makes every write
  // fail, whoever the writer runs as; the file inside keeps it from being
  // removed as an empty directory.
  const fs::path blocker = healthDir() / "pl-news.health.json.tmp";
  fs::create_directory(blocker);
  std::ofstream(blocker / "keep") << "x";
  const std::string failedPrefix = "health write failed (stream will drop from node report): ";
  ASSERT_TRUE(Eventually([&] { return w.Stderr().find(failedPrefix) != std::string::npos; }))
      << w.Stderr();
  const auto frozen = record();
  // Let several more writes fail; each would log again if the streak were not kept.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(record(), frozen);  // the last good record stays as it was

  fs::remove_all(blocker);
  ASSERT_TRUE(Eventually([&] {
    return w.Stderr().find("health write recovered") != std::string::npos;
  })) << w.Stderr();
  const auto frozenUptime = (*frozen)["uptime_seconds"].get<int>();
  EXPECT_TRUE(awaitRecord(
      [&](const Json& r) { return r["uptime_seconds"].get<int>() > frozenUptime + 3; }));

  auto msgs = messages(w.Stderr());
  ASSERT_EQ(msgs.size(), 2u) << w.Stderr();
  EXPECT_TRUE(msgs[0].starts_with(failedPrefix)) << msgs[0];
  EXPECT_NE(msgs[0].find("pl-news.health.json.tmp"), std::string::npos) << msgs[0];
  EXPECT_EQ(msgs[1], "health write recovered");
  EXPECT_EQ(::kill(w.Pid(), 0), 0);  // still running
}

TEST_F(WorkerE2E, CachedSettingsReachTheWorker) {
  // A one-second grace from the cache: an ffmpeg that never reports output
  // is stalled from the first second on (the default grace is 15 s).
  std::vector<std::string> argv = liveArgv(testsrc());
  argv.erase(std::find(argv.begin(), argv.end(), "-progress"),
             std::find(argv.begin(), argv.end(), "-stats_period"));
  writeDesired(argv, Json{{"output_start_grace_seconds", 1}, {"worker_start_concurrency", 0}});
  auto& w = start();
  auto r = awaitRecord([](const Json& r) { return r["uptime_seconds"].get<int>() >= 1; });
  ASSERT_TRUE(r) << w.Stderr();
  EXPECT_EQ((*r)["input"]["video_stall"], true);
  EXPECT_FALSE(fs::exists(statePath().parent_path() / "startgate" / "slot-0"));
}

}  // namespace
}  // namespace quorvex
