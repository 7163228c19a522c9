// The agent's own CPU per tool run, children excluded: the monitors start
// about three runs per channel every 10 s, so at 1000 channels this figure
// times 300 is what starting tools costs the agent each second.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "process/run.h"
#include "process/runner.h"
#include "process/subprocess.h"

namespace {

using namespace quorvex;

double selfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

const std::vector<std::string> kArgv{"/bin/true"};
constexpr int kBatch = 64;  // runs in flight at once, as in a monitors' burst

void BM_Runner(benchmark::State& state) {
  auto r = process::Runner::New().value();
  double cpu = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int left = kBatch;
    double before = selfCpuSeconds();
    for (int i = 0; i < kBatch; i++) {
      r->Start(base::Context::Background(), std::chrono::seconds(10), kArgv, [&](process::Outcome) {
        std::lock_guard lk(mu);
        if (--left == 0) cv.notify_all();
      });
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
    cpu += selfCpuSeconds() - before;
  }
  state.counters["own_cpu_us_per_run"] =
      benchmark::Counter(cpu * 1e6 / double(state.iterations() * kBatch));
}
BENCHMARK(BM_Runner)->UseRealTime()->Unit(benchmark::kMillisecond);

// One process start and reap on this thread, nothing around it: the floor
// under either way.
void BM_StartAndWait(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    double before = selfCpuSeconds();
    process::SpawnOptions o;
    o.argv = kArgv;
    auto p = process::Subprocess::Start(base::Context::Background(), o);
    if (!p) state.SkipWithError("start failed");
    benchmark::DoNotOptimize((*p)->Wait());
    cpu += selfCpuSeconds() - before;
  }
  state.counters["own_cpu_us_per_run"] = benchmark::Counter(cpu * 1e6 / double(state.iterations()));
}
BENCHMARK(BM_StartAndWait)->UseRealTime()->Unit(benchmark::kMillisecond);

// The former way: a thread per run, each blocked in RunBounded.
void BM_ThreadPerRun(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    double before = selfCpuSeconds();
    std::vector<std::jthread> runs;
    for (int i = 0; i < kBatch; i++) {
      runs.emplace_back([] {
        benchmark::DoNotOptimize(
            process::RunBounded(base::Context::Background(), std::chrono::seconds(10), kArgv));
      });
    }
    runs.clear();
    cpu += selfCpuSeconds() - before;
  }
  state.counters["own_cpu_us_per_run"] =
      benchmark::Counter(cpu * 1e6 / double(state.iterations() * kBatch));
}
BENCHMARK(BM_ThreadPerRun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
