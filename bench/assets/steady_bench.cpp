// The reconcile pass's view of the asset cache: Ensure for a pipeline of 10
// assets that are already cached and proved. Run plain for the time per
// call; run as `assets_steady_bench --calls N` (N calls, then exit) under
// strace for the system calls per asset, see syscalls.sh.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/materializer.h"
#include "assets/sha256.h"

namespace {

using quorvex::assets::Materializer;
using quorvex::assets::Sha256;
using quorvex::contract::Asset;

constexpr int kAssets = 10;

// A temporary cache holding kAssets proved files, removed at the end.
struct Cache {
  std::string dir;
  std::vector<Asset> assets;
  Materializer m;

  Cache() {
    char tmpl[] = "/tmp/qvx-assets-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    m.CacheDir = dir + "/cache";
    std::filesystem::create_directories(m.CacheDir);
    for (int i = 0; i < kAssets; ++i) {
      std::string content(256 * 1024, static_cast<char>('a' + i));
      Sha256 h;
      h.Update(content);
      // The url is never used: the files are there and right.
      Asset a{.sha = h.HexDigest(), .ext = "mp4", .url = "https://127.0.0.1:9/never"};
      std::ofstream(m.CacheDir + "/" + a.sha + ".mp4", std::ios::binary) << content;
      assets.push_back(a);
    }
    // First use hashes every file once; from here on the stamps hold.
    if (auto st = m.Ensure(quorvex::base::Context::Background(), assets); !st) {
      std::fprintf(stderr, "prime: %s\n", st.error().message().c_str());
      std::abort();
    }
  }
  ~Cache() { std::filesystem::remove_all(dir); }
};

// One cache for every run and thread, removed at exit.
Cache& shared() {
  static Cache c;
  return c;
}

void BM_EnsureSteady(benchmark::State& state) {
  Cache& c = shared();
  auto ctx = quorvex::base::Context::Background();
  for (auto _ : state) {
    auto st = c.m.Ensure(ctx, c.assets);
    benchmark::DoNotOptimize(st);
  }
  state.counters["per_asset"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kAssets,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnsureSteady);

// Two reconcile workers on pipelines sharing the same assets, as the
// reconciler's pool can run them.
BENCHMARK(BM_EnsureSteady)->Threads(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--calls") {
    Cache c;
    long n = std::strtol(argv[2], nullptr, 10);
    auto ctx = quorvex::base::Context::Background();
    for (long i = 0; i < n; ++i) {
      if (!c.m.Ensure(ctx, c.assets)) return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
