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

#include <sys/resource.h>
#include "outmonitor/parse.h"
#include "process/subprocess.h"
#include "tsmonitor/parse.h"

#include "tsp/analyzer.h"
#include "tsp/input.h"
#include "tsp/sections.h"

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
  for (auto _ : state) benchmark::DoNotOptimize(a.ReportText());
}
BENCHMARK(BM_ReportText);

// Peak resident set of this process, in MiB, as a counter of a benchmark.
double peakRssMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// 1.8 MB of crafted tables: 65 PAT sections of 253 programs in changing
// versions, then one packet on each of 8160 PIDs.
const std::string& craftedTables() {
  static const std::string bytes = [] {
    namespace sec = tsp::sections;
    sec::Bytes out;
    std::uint8_t cc0 = 0, cc = 0;
    for (int s = 0; s < 65; ++s) {
      std::vector<std::pair<std::uint16_t, std::uint16_t>> programs;
      for (int k = 0; k < 253; ++k) {
        programs.emplace_back(static_cast<std::uint16_t>(s * 253 + k + 1),
                              static_cast<std::uint16_t>(0x20 + (s * 253 + k) % 0x1F00));
      }
      sec::Packetize(
          0, sec::Long(0, 1, static_cast<std::uint8_t>(s % 32), 0, 0, sec::PatBody(programs)), cc0,
          out);
    }
    for (int round = 0; round < 1; ++round) {
      for (std::uint16_t pid = 0x20; pid < 0x20 + 8160; ++pid) {
        sec::Bytes pkt(tsp::kPacketSize, 0xFF);
        pkt[0] = 0x47, pkt[1] = static_cast<std::uint8_t>(pid >> 8);
        pkt[2] = static_cast<std::uint8_t>(pid), pkt[3] = static_cast<std::uint8_t>(0x10 | cc);
        out.insert(out.end(), pkt.begin(), pkt.end());
      }
    }
    while (out.size() < 1'800'000) out.insert(out.end(), out.begin(), out.begin() + 188 * 4000);
    return std::string(out.begin(), out.end());
  }();
  return bytes;
}

// One 2 s window of each input, from the first datagram to the report's
// text: the real HD stream (its first 2 s at 4 Mbit/s), the crafted tables,
// and a flood of 100-byte datagrams (the window's clock runs 20 µs a
// datagram).
void BM_Window(benchmark::State& state, int input) {
  const std::string ts = input == 0 ? stream().substr(0, 4'000'000 / 8 * 2 / kDatagram * kDatagram)
                         : input == 1 ? craftedTables()
                                      : std::string();
  std::size_t reportBytes = 0;
  for (auto _ : state) {
    tsp::Analyzer a;
    tsp::Analyzer::Clock::time_point now{};
    std::size_t off = 0, flood = 0;
    auto receive = [&](std::span<std::uint8_t> buf, std::optional<std::chrono::milliseconds>) {
      if (input == 2) {
        now += std::chrono::microseconds(20);
        ++flood;
        return tsp::UdpInput::Received{tsp::UdpInput::Received::kDatagram, 100, 0};
      }
      if (off >= ts.size()) {
        now += std::chrono::seconds(3);
        return tsp::UdpInput::Received{tsp::UdpInput::Received::kTimedOut, 0, EAGAIN};
      }
      const std::size_t n = std::min(kDatagram, ts.size() - off);
      std::memcpy(buf.data(), ts.data() + off, n);
      off += n;
      now += std::chrono::microseconds(1);
      return tsp::UdpInput::Received{tsp::UdpInput::Received::kDatagram, n, 0};
    };
    tsp::Capture(a, {std::chrono::seconds(2), std::chrono::seconds(2)}, receive,
                 [&] { return now; });
    reportBytes = a.ReportText().size();
    benchmark::DoNotOptimize(flood);
  }
  state.counters["report_bytes"] = static_cast<double>(reportBytes);
  state.counters["peak_rss_mib"] = peakRssMiB();
}
BENCHMARK_CAPTURE(BM_Window, real_hd, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Window, crafted_tables, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Window, short_datagram_flood, 2)->Unit(benchmark::kMillisecond);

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
