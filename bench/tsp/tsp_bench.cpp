// The node's tsp analysis against a plain read of the same datagrams
// (copy out of the socket buffer and look at each sync byte), and the
// monitors' report parsers against a plain scan for "\n" over the same text.
// The stream is 20 s of H.264 + AAC at a 4 Mbit/s mux rate made by ffmpeg.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "outmonitor/parse.h"
#include "process/subprocess.h"
#include "tsmonitor/parse.h"
#include "tsp/analyzer.h"

namespace {

using namespace quorvex;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) {
  return readFile(std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/tsp/" + name);
}

const std::string& stream() {
  static const std::string bytes = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("bench-tsp-" + std::to_string(::getpid()) + ".ts");
    process::SpawnOptions o;
    o.argv = {"ffmpeg",  "-v",        "error",      "-y",
              "-f",      "lavfi",     "-i",         "testsrc=size=640x360:rate=25",
              "-f",      "lavfi",     "-i",         "sine=frequency=440:sample_rate=48000",
              "-t",      "20",        "-c:v",       "libx264",
              "-preset", "ultrafast", "-b:v",       "3000k",
              "-c:a",    "aac",       "-muxrate",   "4000000",
              "-f",      "mpegts",    path.string()};
    auto c = process::Capture(base::Context::Background(), o);
    if (!c || !c->status.ok()) throw std::runtime_error("ffmpeg failed");
    std::string b = readFile(path.string());
    std::filesystem::remove(path);
    return b;
  }();
  return bytes;
}

constexpr std::size_t kDatagram = 7 * tsp::kPacketSize;

void BM_AnalyzeDatagrams(benchmark::State& state) {
  const std::string& ts = stream();
  const auto* data = reinterpret_cast<const std::uint8_t*>(ts.data());
  auto now = tsp::Analyzer::Clock::now();
  for (auto _ : state) {
    tsp::Analyzer a;
    for (std::size_t off = 0; off + kDatagram <= ts.size(); off += kDatagram) {
      a.Datagram(data + off, kDatagram, now);
    }
    benchmark::DoNotOptimize(a.Packets());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ts.size()));
}
BENCHMARK(BM_AnalyzeDatagrams)->Unit(benchmark::kMillisecond);

void BM_PlainReadDatagrams(benchmark::State& state) {
  const std::string& ts = stream();
  std::vector<std::uint8_t> buf(kDatagram);
  for (auto _ : state) {
    std::uint64_t syncs = 0;
    for (std::size_t off = 0; off + kDatagram <= ts.size(); off += kDatagram) {
      std::memcpy(buf.data(), ts.data() + off, kDatagram);
      for (std::size_t p = 0; p < kDatagram; p += tsp::kPacketSize) syncs += buf[p] == 0x47;
    }
    benchmark::DoNotOptimize(syncs);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ts.size()));
}
BENCHMARK(BM_PlainReadDatagrams)->Unit(benchmark::kMillisecond);

void BM_ReportText(benchmark::State& state) {
  const std::string& ts = stream();
  tsp::Analyzer a;
  auto now = tsp::Analyzer::Clock::now();
  for (std::size_t off = 0; off + kDatagram <= ts.size(); off += kDatagram) {
    a.Datagram(reinterpret_cast<const std::uint8_t*>(ts.data()) + off, kDatagram, now);
  }
  for (auto _ : state) benchmark::DoNotOptimize(a.Report().dump(2));
}
BENCHMARK(BM_ReportText);

std::size_t countLines(const std::string& text) {
  std::size_t n = 0;
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p))); ++p) {
    ++n;
  }
  return n;
}

void BM_LineScan(benchmark::State& state, const char* name) {
  std::string text = fixture(name);
  for (auto _ : state) benchmark::DoNotOptimize(countLines(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK_CAPTURE(BM_LineScan, report, "h264_aac.json");
BENCHMARK_CAPTURE(BM_LineScan, volume, "volume_loud.txt");

void BM_ParseAnalysis(benchmark::State& state) {
  std::string text = fixture("h264_aac.json");
  for (auto _ : state) benchmark::DoNotOptimize(tsmonitor::ParseAnalysis(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseAnalysis);

void BM_ParseOutput(benchmark::State& state) {
  std::string text = fixture("h264_aac.json");
  for (auto _ : state) {
    benchmark::DoNotOptimize(outmonitor::ParseBitrate(text));
    benchmark::DoNotOptimize(outmonitor::ParseAvDriftMs(text));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseOutput);

void BM_ParseSilence(benchmark::State& state) {
  std::string text = fixture("volume_loud.txt");
  for (auto _ : state) benchmark::DoNotOptimize(tsmonitor::ParseSilence(text, -50));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseSilence);

}  // namespace

BENCHMARK_MAIN();
