// The agent's steady state: every channel active at its applied generation
// (a reconcile pass decides that nothing is to be done), and one health
// report over every channel's telemetry. Collaborators answer from memory,
// except for the failover pass, which reads its files from disk.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "agent/adapters.h"
#include "agent/agent.h"
#include "nodemetrics/scrape.h"
#include "peer.h"

namespace quorvex::agent {
namespace {

// Each benchmark builds an agent whose Deps are mostly in-memory fakes, then times one of its
// passes through AgentTestPeer or, for the scrape, through nodemetrics. Fixture fills the fakes
// and the desired document from the same ids and slugs, then ingests and reconciles once before
// the timed loop, so the loop meets a settled agent. The failover benchmark builds its own agent
// over real files in a temporary directory and never reconciles. The health and failover
// benchmarks check after the loop that the channel count came out right, so a pass that skipped
// work does not report a good time.
class Units final : public sysd::Systemctl {
 public:
  std::vector<std::string> active;
  base::Result<std::vector<std::string>> ActiveSlugs(const base::Context&) override {
    return active;
  }
  base::Status ResetFailed(const base::Context&, std::string_view) override { return {}; }
  base::Status Restart(const base::Context&, std::string_view) override { return {}; }
  base::Status Start(const base::Context&, std::string_view) override { return {}; }
  base::Status Stop(const base::Context&, std::string_view) override { return {}; }
};

class CP final : public cpclient::Client {
 public:
  // Overwritten by each report, not summed, so after a loop it holds the size of the last report
  // alone.
  std::size_t streams = 0;
  base::Status PostCaps(const base::Context&, const contract::CapsReport&) override { return {}; }
  base::Status PostHealth(const base::Context&, const contract::HealthReport& r) override {
    streams = r.streams.size();
    return {};
  }
  // Pulling fails every time, so the desired state comes only from the document handed to ingest.
  base::Result<contract::Desired> PullDesired(const base::Context&) override {
    return base::Fail(base::Error("down"));
  }
};

class Streams final : public StreamCollector {
 public:
  std::vector<contract::Telemetry> records;
  // Returns a copy, log tails included. With Fixture's 200 records the tails alone are 20 * 8000 +
  // 180 * 200 = 196,000 bytes per call.
  std::optional<std::vector<contract::Telemetry>> Collect() override { return records; }
  std::optional<contract::Telemetry> LoadHealth(std::string_view) override { return {}; }
  std::optional<contract::TsAnalyze> LoadTs(std::string_view) override { return {}; }
};

class NoProbes final : public Prober {
 public:
  std::vector<contract::Cap> Caps(const base::Context&) override { return {}; }
  contract::Health Health(const base::Context&) override { return {}; }
  // An engaged optional around an empty list, which differs from nullopt: there is an answer, and
  // it names no interfaces.
  std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context&) override {
    return std::vector<contract::NetIface>{};
  }
};

class NoCache final : public DesiredCache {
 public:
  // Success with nothing stored, as opposed to an error.
  base::Result<std::optional<contract::Desired>> Load() override { return std::nullopt; }
  base::Status Save(const contract::Desired&) override { return {}; }
};

class NoEff final : public EffStore {
 public:
  base::Result<std::optional<effstore::Effective>> Load(std::string_view) override {
    return std::nullopt;
  }
  base::Status Remove(std::string_view) override { return {}; }
  base::Status Write(std::string_view, const effstore::Effective&) override { return {}; }
};

// Keeps its own shared pointers to units, cp and streams beside the copies given to the agent, so
// a benchmark can read or change what the agent sees after the Deps have been moved away.
struct Fixture {
  std::shared_ptr<Units> units = std::make_shared<Units>();
  std::shared_ptr<CP> cp = std::make_shared<CP>();
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  // Monitors that do nothing until their context ends.
  std::mutex monitorMu;
  // Declared before agent, as the mutex is, so both outlive it: members are destroyed in reverse
  // order, and the monitor callback below writes here through this.
  std::vector<base::AfterFuncHandle> monitorEnds;
  std::unique_ptr<Agent> agent;

  explicit Fixture(int n) {
    Deps d;
    d.nodeID = "bench";
    d.cp = cp;
    d.cache = std::make_shared<NoCache>();
    d.streams = streams;
    d.sysctl = units;
    d.assets = std::make_shared<assets::Materializer>("/nonexistent", "");
    d.prober = std::make_shared<NoProbes>();
    // The callback is registered before the lock is taken, so the mutex guards only the push_back.
    // Capturing this ties the agent to this Fixture object's address.
    d.monitor = [this](const base::Context& ctx, contract::Pipeline, std::function<void()> ended) {
      auto h = ctx.AfterFunc(std::move(ended));
      std::lock_guard lk(monitorMu);
      monitorEnds.push_back(std::move(h));
    };
    d.monitorEnabled = true;
    d.eff = std::make_shared<NoEff>();
    // The sink discards its text, so no terminal or file write enters the timing.
    d.logger = base::Logger(
        "", [](std::string_view) {}, [] { return base::WallClock::now(); });
    agent = std::make_unique<Agent>(std::move(d));

    contract::Desired doc;
    // pipelines is optional and must be engaged before push_back goes through it. With n = 0 the
    // document holds an empty list, not an absent one.
    doc.pipelines.emplace();
    for (int i = 0; i < n; i++) {
      contract::Pipeline p;
      p.id = fmt::format("pl-ch{}", i);
      p.slug = fmt::format("ch{}", i);
      p.generation = 3;
      p.argv = std::vector<std::string>{"ffmpeg", "-i", "udp://239.0.0.1:5000", "-f", "mpegts"};
      doc.pipelines->push_back(p);
      // Listed as active before the reconcile below, so the pass finds a unit already there for
      // every pipeline.
      units->active.push_back(p.slug);

      contract::Telemetry t;
      t.pipeline_id = p.id;
      // Every tenth channel has failed and carries a long log tail: for n = 200 that is 0, 10, ...
      // 190, so 20 failed and 180 running.
      t.state = i % 10 == 0 ? "failed" : "running";
      t.log_tail = std::string(i % 10 == 0 ? 8000 : 200, 'x');
      t.renditions.resize(3);
      streams->records.push_back(t);
      // Every fourth channel is put on the slate: 50 of 200. Multiples of 20 are both failed and
      // on the slate, 10 channels in all.
      if (i % 4 == 0) AgentTestPeer(*agent).setMode(p.slug, p.id, kModeSlate);
    }
    AgentTestPeer(*agent).ingest(doc, false);
    AgentTestPeer(*agent).reconcile(
        base::Context::Background());  // adopts every unit, starts the monitors
  }
};

// Shared by the four benchmarks, both to build the channels and to work out the per-channel
// figures and checks.
constexpr int kChannels = 200;

void BM_ReconcilePass(benchmark::State& state) {
  Fixture f(kChannels);
  for (auto _ : state) AgentTestPeer(*f.agent).reconcile(base::Context::Background());
  state.SetItemsProcessed(state.iterations() * kChannels);
  // kIsRate divides the count by the elapsed time and kInvert turns that over, giving seconds per
  // channel. For example, 1000 passes are 200,000 channels; in 2 s that is 10 microseconds each.
  state.counters["per_channel"] =
      benchmark::Counter(double(state.iterations() * kChannels),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time rather than this thread's CPU time, so waiting for work done on other threads counts
// too.
BENCHMARK(BM_ReconcilePass)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HealthComposition(benchmark::State& state) {
  Fixture f(kChannels);
  for (auto _ : state) AgentTestPeer(*f.agent).publishHealth(base::Context::Background());
  // Looks at the last report only, since each PostHealth replaces the count.
  if (f.cp->streams != kChannels) state.SkipWithError("not every stream was reported");
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.counters["per_channel"] =
      benchmark::Counter(double(state.iterations() * kChannels),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HealthComposition)->Unit(benchmark::kMicrosecond);

// One failover pass over 200 channels whose input samples and worker
// records are files on disk, every input healthy: the judgement alone, with
// no transition and no unit command.
void BM_TrackerPass(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id keeps two benchmark processes running at once out of each other's files; the
  // remove_all below clears what an earlier process with the same id left.
  const auto dir = fs::temp_directory_path() / fmt::format("failover-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "health");
  fs::create_directories(dir / "effective");
  // One store serves both sides: it writes the samples and records below, and StreamFiles wraps it
  // for the agent's reads.
  auto files = streamstore::Store::New((dir / "health").string());
  auto units = std::make_shared<Units>();
  {
    // The inner block destroys the agent before the directory it reads from is removed.
    Deps d;
    d.nodeID = "bench";
    d.cp = std::make_shared<CP>();
    d.cache = std::make_shared<NoCache>();
    d.streams = std::make_shared<StreamFiles>(files);
    d.sysctl = units;
    d.assets = std::make_shared<assets::Materializer>("/nonexistent", "");
    d.prober = std::make_shared<NoProbes>();
    d.eff = std::make_shared<EffFiles>(effstore::Store::New((dir / "effective").string()));
    d.logger = base::Logger(
        "", [](std::string_view) {}, [] { return base::WallClock::now(); });
    Agent agent(std::move(d));
    agent.SetRuntime(config::Defaults());

    contract::Desired doc;
    doc.pipelines.emplace();
    for (int i = 0; i < kChannels; i++) {
      contract::Pipeline p;
      p.id = fmt::format("pl-ch{}", i);
      p.slug = fmt::format("ch{}", i);
      p.input.kind = "udp_ts";
      // Only the slate has a command here. The main argv stays unset, as this benchmark runs no
      // reconcile pass.
      p.slate.argv = std::vector<std::string>{"ffmpeg", "-i", "slate.png"};
      doc.pipelines->push_back(p);
      (void)files.WriteTs(p.id, {.pat_present = true,
                                 .pmt_present = true,
                                 .bitrate_kbps = 4000,
                                 .pid = 100 + i,
                                 .ts = 1'700'000'000});
      contract::Telemetry t{.pipeline_id = p.id, .pid = 200 + i, .state = "running"};
      t.renditions.resize(3);
      (void)files.WriteHealth(p.id, t);
    }
    AgentTestPeer in(agent);
    in.ingest(doc, false);
    const base::Context ctx = base::Context::Background();
    in.watchInputsOnce(ctx);  // first sight: states created, effective files read
    for (auto _ : state) in.watchInputsOnce(ctx);
    // The modes are counted by pipeline id, so the check relies on the ids pl-ch0 to pl-ch199
    // being distinct.
    if (in.modesByID().size() != kChannels) state.SkipWithError("not every channel was judged");
    state.SetItemsProcessed(state.iterations() * kChannels);
    state.counters["per_channel"] =
        benchmark::Counter(double(state.iterations() * kChannels),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TrackerPass)->Unit(benchmark::kMicrosecond);

// One scrape of "/metrics" over 200 channels (a quarter on the slate, three
// renditions each): the exposition composed from the agent's state and
// the telemetry records, in the text format.
void BM_Scrape(benchmark::State& state) {
  Fixture f(kChannels);
  // Edits the records in place. The agent holds the same Streams object, so it sees these values
  // as well as the scrape does.
  for (auto& t : f.streams->records) {
    t.output_bitrate_kbps = 4500;
    t.input.bitrate_kbps = 5000;
    for (auto& r : t.renditions) {
      // Replaces the whole rendition, so fields not named here go back to their defaults.
      r = {.height = 720, .cap_kbps = 3000, .bitrate_kbps = 2999.5, .fps = 25, .dropped_frames = 1};
    }
  }
  auto counters = std::make_shared<nodemetrics::Counters>();
  // Wraps the same Units, but the agent was built earlier and still calls the bare one. Before the
  // timing starts, only the ActiveSlugs call below passes through the counting wrapper.
  auto units = std::make_shared<nodemetrics::CountingSystemctl>(f.units, counters);
  (void)units->ActiveSlugs(base::Context::Background());
  nodemetrics::Sources src;
  // Sources takes raw pointers, so the fixture, counters and units must outlive every scrape; all
  // three are locals of this function.
  src.agent = f.agent.get();
  src.streams = f.streams.get();
  src.counters = counters.get();
  src.units = units.get();
  src.version = "0.1.0";
  src.commit = "0000000";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = nodemetrics::Scrape(src, metrics::Format::Text);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // A plain counter without rate flags: the size of the last scrape, not a total over the
  // iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_channel"] =
      benchmark::Counter(double(state.iterations() * kChannels),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvex::agent

BENCHMARK_MAIN();
