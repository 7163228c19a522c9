// Exec against the nvidia-smi, vainfo and caps-probe ffmpeg stand-ins (which
// record every command line), against the real ffmpeg of this machine, and
// against kernel files: fixtures and this machine's own.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe/probe.h"
#include "process/subprocess.h"
#include "support.h"

namespace quorvex::probe {
namespace {

namespace fs = std::filesystem;
using base::Context;
using contract::Cap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const std::string kStandins = std::string(QUORVEX_BINARY_DIR) + "/standins";
const std::string kCapsFfmpeg = std::string(QUORVEX_BINARY_DIR) + "/standins-caps-probe";
const std::string kSystemPath = "/usr/local/bin:/usr/bin:/bin";

const std::string kQsvTest =
    "ffmpeg\t-hide_banner\t-loglevel\terror\t-init_hw_device\tqsv=hw\t-f\tlavfi\t-i\t"
    "nullsrc=d=0.04\t-f\tnull\t-";
// Tests compare this list with the whole log as ordered vectors, so a change in the order, number
// or arguments of the commands Caps runs must be repeated here.
const std::vector<std::string> kCapsCommands = {
    "nvidia-smi\t--query-gpu=name\t--format=csv,noheader",
    "ffmpeg\t-hide_banner\t-encoders",
    "ffmpeg\t-hide_banner\t-decoders",
    "vainfo",
    kQsvTest,
    "ffmpeg\t-hide_banner\t-h\tencoder=h264_nvenc",
    "ffmpeg\t-hide_banner\t-h\tfilter=scale_cuda",
    "ffmpeg\t-hide_banner\t-filters",
};
// The adjacent literals join without a tab between the query fields, because the complete field
// list is one argument. The order of the fields is the column order ParseGPUs reads.
const std::string kGPUQuery =
    "nvidia-smi\t--query-gpu=index,name,utilization.gpu,utilization.encoder,"
    "utilization.decoder,memory.used,memory.total\t--format=csv,noheader,nounits";

// The driver text expected from the "ihd" vainfo scenario. Both the qsv and the vaapi entry take
// it as their model name.
const std::string kIHD = "Intel iHD driver for Intel(R) Gen Graphics - 23.1.4 (12e141d)";

// Bounds for a probe that must give up at its time limit; loose enough for a
// loaded machine, far below the stand-ins' 600 s hang.
constexpr auto kSlack = 10s;

class ProbeExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests of one process and the process id separates test processes
    // running at the same time, so no two share a log.
    static int seq = 0;
    dir_ = fs::temp_directory_path() / fmt::format("probe_test.{}.{}", ::getpid(), seq++);
    fs::create_directories(dir_ / "bin");
    setEnv("QUORVEX_STANDIN_ARGV_LOG", (dir_ / "argv.log").string());
    for (const char* v :
         {"QUORVEX_STANDIN_NVIDIA_SMI", "QUORVEX_STANDIN_VAINFO", "QUORVEX_STANDIN_CAPS_FFMPEG"}) {
      unsetEnv(v);
    }
    // The stand-ins first, then the system; the capability tests add the
    // caps-probe ffmpeg in front themselves.
    setEnv("PATH", kStandins + ":" + kSystemPath);
  }

  // Removing the tree deletes a symlink itself and does not follow it, so the ffmpeg link made by
  // one of the tests goes without touching its target.
  void TearDown() override { fs::remove_all(dir_); }

  void setEnv(const std::string& name, const std::string& value) { env_.Set(name, value); }
  void unsetEnv(const std::string& name) { env_.Unset(name); }

  // Replaces the whole PATH. The first match wins, so this ffmpeg hides the system's, while
  // kStandins still comes before the system directories for the other tools.
  void useCapsFfmpeg() { setEnv("PATH", kCapsFfmpeg + ":" + kStandins + ":" + kSystemPath); }

  // The command lines the stand-ins were called with, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "argv.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(ProbeExecTest, CapsRunsTheEightCommandsInOrderAndReadsThem) {
  useCapsFfmpeg();
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "consumer2");
  setEnv("QUORVEX_STANDIN_VAINFO", "ihd");
  setEnv("QUORVEX_STANDIN_CAPS_FFMPEG", "qsv");
  auto caps = Exec{}.Caps(Context::Background());
  // Checked before the size assertion below, so a wrong command list is still reported when the
  // capabilities are wrong too.
  EXPECT_EQ(commands(), kCapsCommands);
  // Must be fatal: the lines below index three entries.
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0], (Cap{"nvenc",
                          "NVIDIA GeForce RTX 3080 Ti",
                          3,
                          true,
                          {"h264", "hevc"},
                          {"spatial_aq", "temporal_aq", "b_ref_mode", "multipass", "tune_hq",
                           "scale_cuda_interp", "overlay_cuda"}}));
  EXPECT_EQ(caps[1], (Cap{"qsv", kIHD, 9999, true, {"h264", "hevc"}, {}}));
  EXPECT_EQ(caps[2], (Cap{"vaapi", kIHD, 9999, true, {"h264", "hevc"}, {}}));
}

// A failing tool's output is never read, even when it would parse: the
// driverless nvidia-smi prints its failure text on standard output, which
// would otherwise name an NVENC GPU; the failing QSV test leaves Quick Sync
// out.
TEST_F(ProbeExecTest, CapsFailingToolsGiveNothing) {
  useCapsFfmpeg();
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "none");
  setEnv("QUORVEX_STANDIN_VAINFO", "ihd");
  // The ffmpeg scenario is left unset here, and with that default the QSV test run fails, so vaapi
  // alone is expected although vainfo's driver line is readable.
  auto caps = Exec{}.Caps(Context::Background());
  EXPECT_EQ(caps, (std::vector<Cap>{{"vaapi", kIHD, 9999, true, {"h264", "hevc"}, {}}}));
  // A failed tool does not shorten the sequence: all eight commands are still expected.
  EXPECT_EQ(commands(), kCapsCommands);
}

// nvidia-smi and vainfo nowhere on PATH: no entry, no error, and the six
// ffmpeg commands still run.
TEST_F(ProbeExecTest, CapsMissingToolsGiveNoEntry) {
  fs::create_symlink(kCapsFfmpeg + "/ffmpeg", dir_ / "bin" / "ffmpeg");
  setEnv("PATH", (dir_ / "bin").string());
  setEnv("QUORVEX_STANDIN_CAPS_FFMPEG", "qsv");
  auto caps = Exec{}.Caps(Context::Background());
  // With no vainfo report there is no driver line to name the device, so the fixed name "Intel
  // Quick Sync Video" is expected instead.
  EXPECT_EQ(
      caps,
      (std::vector<Cap>{{"qsv", "Intel Quick Sync Video", 9999, true, {"h264", "hevc"}, {}}}));
  std::vector<std::string> ffmpegOnly;
  for (const auto& c : kCapsCommands) {
    // The QSV test also starts with "ffmpeg", so two of the eight lines drop out and six remain in
    // their original order.
    if (c.starts_with("ffmpeg")) ffmpegOnly.push_back(c);
  }
  EXPECT_EQ(commands(), ffmpegOnly);
}

TEST_F(ProbeExecTest, CapsHungToolIsKilledAtTheLimitAndTheRestStillRun) {
  useCapsFfmpeg();
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "hang");
  setEnv("QUORVEX_STANDIN_VAINFO", "hang");
  setEnv("QUORVEX_STANDIN_CAPS_FFMPEG", "qsv");
  Exec e;
  e.ProbeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto caps = e.Caps(Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  // The limit counts for each command, not for the whole call: two hung tools at 300 ms allow 600
  // ms, plus the slack for the commands that do finish.
  EXPECT_LT(took, 2 * e.ProbeTimeout + kSlack);
  // Both limits must be waited out one after the other, 600 ms in all. A shorter time would mean
  // that the tools ran side by side or were stopped early.
  EXPECT_GE(took, 2 * e.ProbeTimeout);
  // Both hung tools printed a line before hanging; neither counts.
  EXPECT_EQ(
      caps,
      (std::vector<Cap>{{"qsv", "Intel Quick Sync Video", 9999, true, {"h264", "hevc"}, {}}}));
  EXPECT_EQ(commands(), kCapsCommands);
}

TEST_F(ProbeExecTest, CapsEveryToolHungStaysWithinEightLimits) {
  useCapsFfmpeg();
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "hang");
  setEnv("QUORVEX_STANDIN_VAINFO", "hang");
  setEnv("QUORVEX_STANDIN_CAPS_FFMPEG", "hang");
  Exec e;
  e.ProbeTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(e.Caps(Context::Background()), IsEmpty());
  // Eight commands at 200 ms each give 1.6 s, so with the slack the call must return within 11.6
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8 * e.ProbeTimeout + kSlack);
  EXPECT_EQ(commands(), kCapsCommands);
}

TEST_F(ProbeExecTest, CapsUnderEndedContextRunsNothing) {
  useCapsFfmpeg();
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "datacenter");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled before the call, so what is tested is that no process starts, not that a running one
  // is stopped. The scenario would otherwise supply a GPU name.
  cancel();
  EXPECT_THAT(Exec{}.Caps(ctx), IsEmpty());
  EXPECT_THAT(commands(), IsEmpty());
}

// This machine's own ffmpeg 5.1 lists every hardware encoder, yet without
// a GPU tool, a VA device or a Quick Sync device there is nothing to offer.
TEST_F(ProbeExecTest, CapsWithRealFfmpegOnThisMachineIsEmpty) {
  // useCapsFfmpeg is not called, so ffmpeg resolves through the system part of PATH.
  auto caps = Exec{}.Caps(Context::Background());
  EXPECT_THAT(caps, IsEmpty());
  // Only the stand-ins record: the six ffmpeg runs were the real program.
  EXPECT_THAT(commands(), ElementsAre(kCapsCommands[0], "vainfo"));
}

TEST_F(ProbeExecTest, HealthQueriesGPUsThroughNvidiaSmi) {
  struct {
    const char* scenario;
    std::string want;  // recorded output parsed, or empty
  } cases[] = {
      {"none", ""},
      {"datacenter", "nvidia-smi/datacenter.query.txt"},
      {"consumer2", "nvidia-smi/consumer2.query.txt"},
      {"placeholders", "nvidia-smi/placeholders.query.txt"},
      {"crlf", "nvidia-smi/consumer2.query.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // SetUp runs once for the whole table. Without this removal the log would grow by a line per
    // case, and the check for exactly one command would fail from the second case on.
    fs::remove(dir_ / "argv.log");
    setEnv("QUORVEX_STANDIN_NVIDIA_SMI", c.scenario);
    auto h = Exec{}.Health(Context::Background());
    // The expected value goes through the same parser, so this test covers running the tool and
    // handing on its output; the parsed figures themselves are checked in the ParseGPUs table. The
    // "crlf" scenario must equal the plain consumer2 recording.
    auto want = c.want.empty() ? std::vector<contract::GPU>{} : ParseGPUs(testing::fixture(c.want));
    EXPECT_EQ(h.gpus, want);
    // Keeps a case from passing merely because both sides came out empty.
    if (!c.want.empty()) {
      EXPECT_FALSE(h.gpus.empty());
    }
    EXPECT_THAT(commands(), ElementsAre(kGPUQuery));
  }
}

TEST_F(ProbeExecTest, HealthHungGPUToolIsKilledAtTheLimit) {
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "hang");
  Exec e;
  e.ProbeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto h = e.Health(Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(h.gpus, IsEmpty());  // the line printed before hanging is not read
  // The lower bound shows that the tool was really given its full limit and had not simply failed
  // early.
  EXPECT_GE(took, e.ProbeTimeout);
  EXPECT_LT(took, e.ProbeTimeout + kSlack);
}

TEST_F(ProbeExecTest, HealthGPUQueryEndsWithTheCallersContext) {
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "hang");
  Exec e;
  // Far longer than the test may take, so only the caller's 300 ms deadline can end the query in
  // time.
  e.ProbeTimeout = 1h;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto h = e.Health(ctx);
  // Called after Health has returned, so it is the deadline and not this cancellation that stops
  // the hung tool.
  cancel();
  EXPECT_THAT(h.gpus, IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + kSlack);
}

// The agent probes from several tasks at once (start, refresh, settings).
TEST_F(ProbeExecTest, ConcurrentProbesAgree) {
  useCapsFfmpeg();
  setEnv("QUORVEX_STANDIN_NVIDIA_SMI", "placeholders");
  setEnv("QUORVEX_STANDIN_VAINFO", "ihd");
  setEnv("QUORVEX_STANDIN_CAPS_FFMPEG", "qsv");
  const Exec e;
  // The reference results are taken one at a time, before any thread starts.
  const auto wantCaps = e.Caps(Context::Background());
  const auto wantGPUs = e.Health(Context::Background()).gpus;
  // Three backends and two GPUs must be present, or the threads could agree on empty results and
  // prove nothing.
  ASSERT_EQ(wantCaps.size(), 3u);
  ASSERT_EQ(wantGPUs.size(), 2u);
  // Sized in advance so that each thread writes an element of its own; the vectors never grow
  // while threads run, and no lock is needed.
  std::vector<std::vector<Cap>> caps(3);
  std::vector<std::vector<contract::GPU>> gpus(3);
  {
    // Leaving this block destroys the jthreads, which joins them. The comparisons below must stay
    // outside it, or they would read results still being written.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < caps.size(); ++i) {
      // The index is captured by value because the loop variable changes while the thread runs;
      // everything else is shared by reference.
      threads.emplace_back([&, i] { caps[i] = e.Caps(Context::Background()); });
      threads.emplace_back([&, i] { gpus[i] = e.Health(Context::Background()).gpus; });
    }
  }
  for (const auto& c : caps) EXPECT_EQ(c, wantCaps);
  for (const auto& g : gpus) EXPECT_EQ(g, wantGPUs);
}

// Adds Health runs over made-up kernel files. The inherited SetUp leaves the nvidia-smi scenario
// unset, and the table expects no GPUs under that default.
class HostFilesTest : public ProbeExecTest {
 protected:
  // Health with the given kernel files (nullptr: the file is missing).
  contract::Health health(const char* loadavg, const char* cpuinfo, const char* meminfo) {
    Exec e;
    auto put = [&](const char* name, const char* text) {
      auto p = dir_ / name;
      // The table calls health repeatedly in one directory, so a file from an earlier row must go
      // first or a nullptr row would still find it.
      fs::remove(p);
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before Health reads it.
      if (text != nullptr) std::ofstream(p) << text;
      return p.string();
    };
    e.Files = {put("loadavg", loadavg), put("cpuinfo", cpuinfo), put("meminfo", meminfo)};
    return e.Health(Context::Background());
  }
};

// Builds n cpuinfo blocks. Each has one "processor" line to count, and vendor and model lines that
// must not be counted.
std::string cpus(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += fmt::format("processor\t: {}\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\n\n", i);
  }
  return s;
}

TEST_F(HostFilesTest, FiguresFromKernelFiles) {
  constexpr auto null = std::nullopt;
  // The rows hold pointers into this string, so it must outlive the table.
  const std::string four = cpus(4);
  struct {
    const char* name;
    const char* loadavg;
    const char* cpuinfo;
    const char* meminfo;
    // Each load is rounded to two decimals: 0.125 becomes 0.13, but 1.005 becomes 1.0 because its
    // nearest double lies just below 1.005. One unreadable field is null by itself; fewer than
    // three fields make all three null.
    std::optional<double> l1, l5, l15;
    // Counts lines whose key is "processor" in lower case, so the "Processor" line of the ARM row
    // does not count. With none found, or no file, the figure is 1, which also keeps the load
    // division away from zero.
    std::int64_t cpu;
    // The one-minute load divided by the CPU count, to two decimals: 0.52 / 4 = 0.13. It is null
    // whenever that load is null.
    std::optional<double> perCPU;
    // (total - available) / total in whole percent: (800 - 200) / 800 gives 75, and 1 / 8 = 12.5
    // rounds up to 13. It is null when a figure is absent or too large to parse, when the total is
    // 0, or when available is absurdly beyond the total.
    std::optional<std::int64_t> mem;
  } cases[] = {
      {"typical", "0.52 0.58 0.59 1/389 12345\n", four.c_str(),
       "MemTotal:         800 kB\nMemFree:  100 kB\nMemAvailable:     200 kB\n", 0.52, 0.58, 0.59,
       4, 0.13, 75},
      {"halves round away from zero", "0.125 1.005 2 1/1 1\n", four.c_str(),
       "MemTotal: 8 kB\nMemAvailable: 7 kB\n", 0.13, 1.0, 2, 4, 0.03, 13},
      {"no processor lines", "3.5 2 1 1/1 1\n", "Processor\t: ARMv7 rev 10\nmodel name\t: x\n",
       "MemTotal: 3 kB\nMemAvailable: 1 kB\n", 3.5, 2, 1, 1, 3.5, 67},
      {"processor with no blank before colon", "1 1 1\n", "processor: 0\nprocessor: 1\n",
       "MemAvailable: 1 kB\nMemTotal: 2 kB\n", 1, 1, 1, 2, 0.5, 50},
      {"files missing", nullptr, nullptr, nullptr, null, null, null, 1, null, null},
      {"too few load fields", "0.5 0.6\n", four.c_str(), "MemTotal: 100 kB\n", null, null, null, 4,
       null, null},
      {"one load not a number", "x 0.6 0.7 1/2 3\n", four.c_str(),
       "MemTotal: 0 kB\nMemAvailable: 0 kB\n", null, 0.6, 0.7, 4, null, null},
      {"memory number too large", "0 0 0 1/1 1", four.c_str(),
       "MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n", 0, 0, 0, 4, 0, null},
      {"available far beyond total", "0 0 0 1/1 1", four.c_str(),
       "MemTotal: 1 kB\nMemAvailable: 9223372036854775807 kB\n", 0, 0, 0, 4, 0, null},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = health(c.loadavg, c.cpuinfo, c.meminfo);
    // These comparisons are exact and include null, so a figure must be the very double that the
    // two-decimal literal denotes.
    EXPECT_EQ(h.load1, c.l1);
    EXPECT_EQ(h.load5, c.l5);
    EXPECT_EQ(h.load15, c.l15);
    EXPECT_EQ(h.cpu_count, c.cpu);
    EXPECT_EQ(h.load_per_cpu, c.perCPU);
    EXPECT_EQ(h.mem_used_pct, c.mem);
    EXPECT_THAT(h.gpus, IsEmpty());
  }
}

std::string shell(const std::string& cmd) {
  process::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", cmd};
  auto r = process::Capture(Context::Background(), o);
  // A failure is recorded without stopping the test. When there is no result at all, the status is
  // not touched and the empty string is returned.
  EXPECT_TRUE(r && r->status.ok()) << cmd;
  return r ? r->out : "";
}

// Works out the used percentage separately from the code under test: 800 total and 200 available
// give 75. Both keys must be present in the text.
std::int64_t memPct(const std::string& meminfo) {
  auto num = [&](const char* key) {
    auto at = meminfo.find(key);
    // stoll skips the blanks after the colon and stops at " kB", so the rest of the file can stay
    // in the string.
    return std::stoll(meminfo.substr(at + std::string(key).size()));
  };
  double total = static_cast<double>(num("MemTotal:"));
  double avail = static_cast<double>(num("MemAvailable:"));
  return static_cast<std::int64_t>(std::round((total - avail) / total * 100));
}

// This machine's kernel files. cpuinfo lists every processor, as `nproc
// --all` counts them (plain nproc would honour a container's affinity mask);
// the memory figure lies between readings taken just before and just after.
TEST_F(ProbeExecTest, HealthAgreesWithThisMachine) {
  auto secs = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Whole seconds, taken before the probe; with the second reading further down it brackets the
  // report's timestamp.
  auto t0 = secs();
  auto before = memPct(shell("cat /proc/meminfo"));
  auto h = Exec{}.Health(Context::Background());
  auto after = memPct(shell("cat /proc/meminfo"));
  EXPECT_GE(h.ts, t0);
  EXPECT_LE(h.ts, secs());
  EXPECT_EQ(h.cpu_count, std::stoll(shell("nproc --all")));
  ASSERT_TRUE(h.mem_used_pct.has_value());
  // Memory use may move either way between the two readings, hence min and max, with one point of
  // tolerance for a brief swing during the probe.
  EXPECT_GE(*h.mem_used_pct, std::min(before, after) - 1);
  EXPECT_LE(*h.mem_used_pct, std::max(before, after) + 1);
  ASSERT_TRUE(h.load1 && h.load5 && h.load15 && h.load_per_cpu);
  EXPECT_GE(*h.load1, 0);
  // Computed from load1 as reported, already rounded, so the per-CPU figure is expected to derive
  // from that value and not from the raw load.
  EXPECT_EQ(*h.load_per_cpu, std::round(*h.load1 / double(h.cpu_count) * 100) / 100);
}

}  // namespace
}  // namespace quorvex::probe
