// The probe parsers against a plain scan of the same bytes: what the line
// splitting pattern and the substring rules cost over reading each line once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "probe/probe.h"

namespace {

// Two pairs of benchmarks run over captured tool output: ParseCaps and ParseGPUs, each beside
// scanLines on the same text. The text is loaded before the timed loop, so disk reads stay out of
// the figures. Both halves of a pair report throughput from the same byte count, so their rates
// compare directly.
std::string fixture(const char* rel) {
  std::ifstream in(std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/probe/" + rel,
                   std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// Visits every line once, trimming it: the least any parser must do.
std::size_t scanLines(std::string_view s) {
  std::size_t nonBlank = 0;
  while (!s.empty()) {
    auto nl = s.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = s.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Adds 1 or 0. For "a\r\n\n b" the trimmed lines are "a", "" and "b", so the result is 2.
    nonBlank += !line.empty();
    // Must come before the remove_prefix below: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return nonBlank;
}

struct CapsInputs {
  std::string names = fixture("nvidia-smi/consumer2.names.txt");
  std::string encoders = fixture("ffmpeg/encoders.txt");
  std::string decoders = fixture("ffmpeg/decoders.txt");
  std::string va = fixture("vainfo/ihd.txt");
  std::string nvencHelp = fixture("ffmpeg/h264_nvenc.txt");
  std::string scaleCuda = fixture("ffmpeg/scale_cuda.txt");
  std::string filters = fixture("ffmpeg/filters.txt");
  // Has to cover the same seven texts that ParseCaps receives and BM_ScanCapsInputs walks, or the
  // two rates stop being comparable.
  std::size_t bytes() const {
    return names.size() + encoders.size() + decoders.size() + va.size() + nvencHelp.size() +
           scaleCuda.size() + filters.size();
  }
};

void BM_ParseCaps(benchmark::State& state) {
  CapsInputs in;
  for (auto _ : state) {
    auto caps = quorvex::probe::ParseCaps(in.names, in.encoders, in.decoders, in.va, true,
                                          in.nvencHelp, in.scaleCuda, in.filters);
    benchmark::DoNotOptimize(caps);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes()));
}
BENCHMARK(BM_ParseCaps);

void BM_ScanCapsInputs(benchmark::State& state) {
  CapsInputs in;
  for (auto _ : state) {
    std::size_t n = 0;
    // A list of pointers, because a braced list of strings would copy every text inside the timed
    // loop.
    for (const std::string* s : {&in.names, &in.encoders, &in.decoders, &in.va, &in.nvencHelp,
                                 &in.scaleCuda, &in.filters}) {
      n += scanLines(*s);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes()));
}
BENCHMARK(BM_ScanCapsInputs);

// A host with eight GPUs, CRLF line ends.
std::string eightGPUs() {
  std::string one = fixture("nvidia-smi/crlf.query.txt");
  std::string s;
  // The copies are joined with nothing between them, so only the text's own final line end
  // separates one copy's last row from the next one's first.
  for (int i = 0; i < 4; ++i) s += one;
  return s;
}

void BM_ParseGPUs(benchmark::State& state) {
  std::string text = eightGPUs();
  for (auto _ : state) {
    auto gpus = quorvex::probe::ParseGPUs(text);
    benchmark::DoNotOptimize(gpus);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseGPUs);

void BM_ScanGPUs(benchmark::State& state) {
  std::string text = eightGPUs();
  // Keeping the count stops the compiler from dropping the scan as unused work.
  for (auto _ : state) benchmark::DoNotOptimize(scanLines(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanGPUs);

}  // namespace

BENCHMARK_MAIN();
