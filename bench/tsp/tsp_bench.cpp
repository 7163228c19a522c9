// The node's tsp analysis against a plain read of the same datagrams
// (copy out of the socket buffer and look at each sync byte), and the
// monitors' report parsers against a plain scan for "\n" over the same text.
// The stream is 20 s of H.264 + AAC at a 4 Mbit/s mux rate made by ffmpeg;
// the windows take 2 s of a 1080p25 stream, crafted tables or a flood.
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

// What ffmpeg writes with args from lavfi sources, as bytes.
std::string ffmpegStream(const std::vector<std::string>& args) {
  auto path =
      std::filesystem::temp_directory_path() / ("bench-tsp-" + std::to_string(::getpid()) + ".ts");
  process::SpawnOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.insert(o.argv.end(), {"-f", "mpegts", path.string()});
  auto c = process::Capture(base::Context::Background(), o);
  if (!c || !c->status.ok()) throw std::runtime_error("ffmpeg failed");
  std::string b = readFile(path.string());
  std::filesystem::remove(path);
  return b;
}

const std::string& stream() {
  static const std::string bytes =
      ffmpegStream({"-f",      "lavfi",     "-i",       "testsrc=size=640x360:rate=25",
                    "-f",      "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000",
                    "-t",      "20",        "-c:v",     "libx264",
                    "-preset", "ultrafast", "-b:v",     "3000k",
                    "-c:a",    "aac",       "-muxrate", "4000000"});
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

// Peak resident set of this process, in MiB.
double peakRssMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// Resident set of this process now, in KiB.
double rssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// 2 s of 1080p25 H.264 (about 7 Mbit/s) and AAC, at an 8 Mbit/s mux rate:
// what a real HD input carries in one window.
constexpr double kHdMuxRate = 8'000'000;
const std::string& hdStream() {
  static const std::string bytes =
      ffmpegStream({"-f",       "lavfi",     "-i",       "testsrc2=size=1920x1080:rate=25",
                    "-f",       "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000",
                    "-t",       "2.5",       "-c:v",     "libx264",
                    "-preset",  "ultrafast", "-g",       "50",
                    "-b:v",     "7000k",     "-maxrate", "7000k",
                    "-bufsize", "7000k",     "-c:a",     "aac",
                    "-b:a",     "128k",      "-muxrate", "8000000"});
  return bytes;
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
    for (std::uint16_t pid = 0x20; pid < 0x20 + 8160; ++pid) {
      sec::Bytes pkt(tsp::kPacketSize, 0xFF);
      pkt[0] = 0x47, pkt[1] = static_cast<std::uint8_t>(pid >> 8);
      pkt[2] = static_cast<std::uint8_t>(pid), pkt[3] = static_cast<std::uint8_t>(0x10 | cc);
      out.insert(out.end(), pkt.begin(), pkt.end());
    }
    while (out.size() < 1'800'000) out.insert(out.end(), out.begin(), out.begin() + 188 * 4000);
    return std::string(out.begin(), out.end());
  }();
  return bytes;
}

// What one input brings in a window: its bytes, cut into datagrams of a
// size and paced at a rate. The window's clock advances by each datagram's
// time at that rate, so a 2 s window takes 2 s worth of the input, no more.
struct WindowInput {
  std::string bytes;
  std::size_t datagram;
  double bitsPerSecond;
};

WindowInput windowInput(int input) {
  switch (input) {
    case 0:
      return {hdStream(), kDatagram, kHdMuxRate};
    case 1:
      return {craftedTables(), kDatagram, 1'800'000 * 8 / 2.0};
    default:
      // 100-byte datagrams every 20 µs: a flood that holds no packet.
      return {std::string(100, '\x47'), 100, 100 * 8 / 20e-6};
  }
}

// One 2 s window of each input, from the first datagram to the report's
// text. CPU is the benchmark's CPU time a window; window_bytes is what the
// window took in, rss_mib the process's resident set at the window's end.
// The analyser reads packet headers, adaptation fields and the first bytes
// of each PES and section, never the payload, so its bytes per second run
// near a plain copy's: the packets rate is the figure to read.
void BM_Window(benchmark::State& state, int input) {
  const WindowInput in = windowInput(input);
  const auto gap = std::chrono::duration_cast<tsp::Analyzer::Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(in.datagram) * 8 / in.bitsPerSecond));
  std::size_t reportBytes = 0, taken = 0, packets = 0;
  double rss = 0;
  for (auto _ : state) {
    tsp::Analyzer a;
    tsp::Analyzer::Clock::time_point now{};
    std::size_t off = 0, last = 0;
    taken = 0;
    auto receive = [&](std::span<std::uint8_t> buf, std::optional<std::chrono::milliseconds>) {
      if (off >= in.bytes.size()) off = 0;  // a short input repeats
      const std::size_t n = std::min(in.datagram, in.bytes.size() - off);
      std::memcpy(buf.data(), in.bytes.data() + off, n);
      off += n;
      taken += n;
      last = n;
      now += gap;
      return tsp::UdpInput::Received{tsp::UdpInput::Received::kDatagram, n, 0};
    };
    tsp::Capture(a, {std::chrono::seconds(2), std::chrono::seconds(2)}, receive,
                 [&] { return now; });
    taken -= last;  // the datagram that ends the window is not analysed
    // Every packet of the window counted, or the figure measures less work
    // than it claims.
    const std::size_t want = in.datagram % tsp::kPacketSize == 0 ? taken / tsp::kPacketSize : 0;
    if (a.Packets() != want) {
      state.SkipWithError("the window did not count every packet it took");
      break;
    }
    packets = want;
    reportBytes = a.ReportText().size();
    rss = std::max(rss, rssKiB() / 1024);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * taken));
  state.counters["window_bytes"] = static_cast<double>(taken);
  state.counters["report_bytes"] = static_cast<double>(reportBytes);
  state.counters["rss_mib"] = rss;
  state.counters["packets"] = benchmark::Counter(static_cast<double>(state.iterations() * packets),
                                                 benchmark::Counter::kIsRate);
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
