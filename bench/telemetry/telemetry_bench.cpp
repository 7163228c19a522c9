// The worker parses a full progress buffer every second and matches every
// stderr line; both are measured against a plain scan for "\n" over the
// same bytes, the least any line-based reader can cost.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ffmpeg/buffers.h"
#include "telemetry/progress.h"
#include "telemetry/stderr.h"

namespace {

using namespace quorvex;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/ffmpeg/" + name,
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A progress buffer as the child reader leaves it just before it shrinks:
// the fixture's reports repeated up to the 64 KiB limit.
std::string fullProgress(const std::string& file) {
  auto ls = lines(fixture(file));
  std::string prog;
  for (;;) {
    for (const auto& l : ls) {
      if (prog.size() + l.size() + 1 > ffmpeg::kProgressLimit) return prog;
      ffmpeg::appendProgress(prog, l);
    }
  }
}

std::size_t lineScan(std::string_view text) {
  std::size_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const auto* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) break;
    ++n;
    p = nl + 1;
  }
  return n;
}

// Video output: every wanted key sits in the last report.
const std::string& videoProgress() {
  static const std::string s = fullProgress("progress.txt");
  return s;
}
// Audio-only output: no "fps" key anywhere, so the whole buffer is walked.
const std::string& audioProgress() {
  static const std::string s = fullProgress("audio_only_progress.txt");
  return s;
}

void BM_LineScan_Progress(benchmark::State& st, const std::string* text) {
  for (auto _ : st) benchmark::DoNotOptimize(lineScan(*text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text->size()));
}

void BM_ParseProgress(benchmark::State& st, const std::string* text) {
  for (auto _ : st) benchmark::DoNotOptimize(telemetry::ParseProgress(*text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text->size()));
}

BENCHMARK_CAPTURE(BM_LineScan_Progress, video, &videoProgress());
BENCHMARK_CAPTURE(BM_ParseProgress, video, &videoProgress());
BENCHMARK_CAPTURE(BM_LineScan_Progress, audio_only, &audioProgress());
BENCHMARK_CAPTURE(BM_ParseProgress, audio_only, &audioProgress());

// Real level-tagged logs, one line at a time as the stderr reader sees them.
const std::vector<std::string>& stderrLines(const char* file) {
  static std::map<std::string, std::vector<std::string>> cache;
  auto [it, fresh] = cache.try_emplace(file);
  if (fresh) it->second = lines(fixture(file));
  return it->second;
}

std::size_t totalBytes(const std::vector<std::string>& ls) {
  std::size_t n = 0;
  for (const auto& l : ls) n += l.size() + 1;
  return n;
}

void BM_LineScan_Stderr(benchmark::State& st, const char* file) {
  const auto& ls = stderrLines(file);
  std::string text;
  for (const auto& l : ls) text += l + "\n";
  for (auto _ : st) benchmark::DoNotOptimize(lineScan(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["lines"] = static_cast<double>(ls.size());
}

void BM_StderrMatchers(benchmark::State& st, const char* file) {
  const auto& ls = stderrLines(file);
  for (auto _ : st) {
    long errors = 0;
    int specs = 0;
    for (const auto& l : ls) {
      errors += telemetry::CountDecodeErrors(l);
      specs += telemetry::ParseInputSpec(l).has_value();
    }
    benchmark::DoNotOptimize(errors);
    benchmark::DoNotOptimize(specs);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * totalBytes(ls)));
  st.counters["lines"] = static_cast<double>(ls.size());
}

// Each matcher alone, to see which one a ratio comes from.
template <bool kErrors, bool kSpec>
void BM_Matcher(benchmark::State& st, const char* file) {
  const auto& ls = stderrLines(file);
  for (auto _ : st) {
    long n = 0;
    for (const auto& l : ls) {
      if constexpr (kErrors) n += telemetry::CountDecodeErrors(l);
      if constexpr (kSpec) n += telemetry::ParseInputSpec(l).has_value();
    }
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * totalBytes(ls)));
}

void BM_CountDecodeErrors(benchmark::State& st, const char* file) {
  BM_Matcher<true, false>(st, file);
}
void BM_ParseInputSpec(benchmark::State& st, const char* file) {
  BM_Matcher<false, true>(st, file);
}
BENCHMARK_CAPTURE(BM_CountDecodeErrors, err_level, "err_level.txt");
BENCHMARK_CAPTURE(BM_ParseInputSpec, err_level, "err_level.txt");
BENCHMARK_CAPTURE(BM_CountDecodeErrors, info_level, "info_level.txt");
BENCHMARK_CAPTURE(BM_ParseInputSpec, info_level, "info_level.txt");
BENCHMARK_CAPTURE(BM_CountDecodeErrors, live, "live_stderr.txt");
BENCHMARK_CAPTURE(BM_ParseInputSpec, live, "live_stderr.txt");

// As the stderr reader runs them: the input-spec matcher only until its
// first hit, the decoder-error matcher on every line.
void BM_StderrReader(benchmark::State& st, const char* file) {
  const auto& ls = stderrLines(file);
  for (auto _ : st) {
    long errors = 0;
    bool seen = false;
    for (const auto& l : ls) {
      errors += telemetry::CountDecodeErrors(l);
      if (!seen) seen = telemetry::ParseInputSpec(l).has_value();
    }
    benchmark::DoNotOptimize(errors);
    benchmark::DoNotOptimize(seen);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * totalBytes(ls)));
}
BENCHMARK_CAPTURE(BM_StderrReader, err_level, "err_level.txt");
BENCHMARK_CAPTURE(BM_StderrReader, info_level, "info_level.txt");
BENCHMARK_CAPTURE(BM_StderrReader, live, "live_stderr.txt");

BENCHMARK_CAPTURE(BM_LineScan_Stderr, err_level, "err_level.txt");
BENCHMARK_CAPTURE(BM_StderrMatchers, err_level, "err_level.txt");
BENCHMARK_CAPTURE(BM_LineScan_Stderr, info_level, "info_level.txt");
BENCHMARK_CAPTURE(BM_StderrMatchers, info_level, "info_level.txt");
BENCHMARK_CAPTURE(BM_LineScan_Stderr, live, "live_stderr.txt");
BENCHMARK_CAPTURE(BM_StderrMatchers, live, "live_stderr.txt");

}  // namespace

BENCHMARK_MAIN();
