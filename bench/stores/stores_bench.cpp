// The desired-state cache and the effective argv are flushed (data before
// the rename, directory after); stream telemetry is rewritten every second
// per channel and is not. These benchmarks show what the flush costs on the
// disk under QUORVEX_BENCH_DIR (default: the temporary directory), and what
// one health tick's Collect costs for a full node.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "effstore/store.h"
#include "nodestore/store.h"
#include "streamstore/store.h"

namespace {

using namespace quorvex;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("QUORVEX_BENCH_DIR");
    std::string tmpl =
        (std::filesystem::path(base != nullptr ? base
                                               : std::filesystem::temp_directory_path().string()) /
         "quorvex-bench-XXXXXX")
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

contract::Desired nodeDocument(int channels) {
  contract::Desired d;
  d.node_id = "node-bench";
  d.pipelines.emplace();
  for (int i = 0; i < channels; i++) {
    contract::Pipeline p;
    p.id = "pipeline-" + std::to_string(i);
    p.slug = "channel-" + std::to_string(i);
    p.generation = 7;
    p.resolved_backend = "nvenc";
    p.argv = std::vector<std::string>{
        "ffmpeg", "-hide_banner", "-i",     "udp://239.1.1.1:5000", "-c:v", "h264_nvenc", "-b:v",
        "6M",     "-f",           "mpegts", "udp://10.0.0.1:6000"};
    p.slate.argv = p.argv;
    p.renditions = std::vector<contract::Rendition>{{1080, 6000}, {720, 3000}};
    p.input.kind = "udp_ts";
    p.input.url = "udp://239.1.1.1:5000";
    d.pipelines->push_back(std::move(p));
  }
  return d;
}

contract::Telemetry runningRecord(const std::string& id) {
  contract::Telemetry t;
  t.pipeline_id = id;
  t.pid = 4242;
  t.ts = 1700000000;
  t.state = "running";
  t.uptime_seconds = 3600;
  t.input = {.source = "primary", .pat_present = true, .pmt_present = true, .codec = "h264"};
  t.renditions = {{.height = 1080, .cap_kbps = 6000}, {.height = 720, .cap_kbps = 3000}};
  t.output_bitrate_kbps = 9128;
  t.encoder_backend = "nvenc";
  t.gpu_session = contract::GPUSession{.backend = "nvenc"};
  return t;
}

void BM_DesiredCacheSave(benchmark::State& state) {
  BenchDir dir;
  auto store = nodestore::Store::New(dir.path() + "/desired.json");
  auto doc = nodeDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!store.Save(doc)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(contract::ToJSON(doc).size()));
}
BENCHMARK(BM_DesiredCacheSave)->Arg(1)->Arg(32)->UseRealTime();

void BM_EffectiveWrite(benchmark::State& state) {
  BenchDir dir;
  auto store = effstore::Store::New(dir.path());
  effstore::Effective e{.mode = "slate", .argv = *nodeDocument(1).pipelines->front().slate.argv};
  for (auto _ : state) {
    if (!store.Write("channel-0", e)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_EffectiveWrite)->UseRealTime();

void BM_TelemetryWrite(benchmark::State& state) {
  BenchDir dir;
  auto store = streamstore::Store::New(dir.path());
  auto t = runningRecord("pipeline-0");
  for (auto _ : state) {
    t.uptime_seconds++;
    if (!store.WriteHealth("pipeline-0", t)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_TelemetryWrite)->UseRealTime();

// One health tick: every channel's record with both samples folded in.
void BM_Collect(benchmark::State& state) {
  BenchDir dir;
  auto store = streamstore::Store::New(dir.path());
  for (int i = 0; i < state.range(0); i++) {
    std::string id = "pipeline-" + std::to_string(i);
    (void)store.WriteHealth(id, runningRecord(id));
    (void)store.WriteTs(id, {.pat_present = true, .bitrate_kbps = 9000, .pid = 1, .ts = 2});
    (void)store.WriteOutput(id, {.bitrate_kbps = 9100, .av_drift_ms = 12, .ts = 2});
  }
  for (auto _ : state) {
    auto got = store.Collect();
    if (!got || got->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("collect lost records");
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Collect)->Arg(8)->Arg(64);

// One second of the agent's input watch on a node at its pace: every
// worker has rewritten its record and a tenth of the input samples are new
// (one every 10 s); the watch reads each channel's record and sample. The
// second argument: a memoized store, which reads and decodes only the
// files that changed. Only the reads are timed.
void BM_InputWatch(benchmark::State& state) {
  BenchDir dir;
  const int n = static_cast<int>(state.range(0));
  auto writer = streamstore::Store::New(dir.path());
  auto reader = state.range(1) ? writer.Memoized() : writer;
  std::vector<std::string> ids;
  for (int i = 0; i < n; i++) {
    ids.push_back("pipeline-" + std::to_string(i));
    (void)writer.WriteHealth(ids.back(), runningRecord(ids.back()));
    (void)writer.WriteTs(ids.back(),
                         {.pat_present = true, .bitrate_kbps = 9000, .pid = 1, .ts = 2});
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; i++) {
      auto t = runningRecord(ids[i]);
      t.uptime_seconds = round;
      (void)writer.WriteHealth(ids[i], t);
      if (i % 10 == round % 10) {
        (void)writer.WriteTs(ids[i],
                             {.pat_present = true, .bitrate_kbps = round, .pid = 1, .ts = 2});
      }
    }
    state.ResumeTiming();
    for (const auto& id : ids) {
      benchmark::DoNotOptimize(reader.LoadHealth(id));
      benchmark::DoNotOptimize(reader.LoadTs(id));
    }
    round++;
  }
}
BENCHMARK(BM_InputWatch)->Args({200, 0})->Args({200, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
