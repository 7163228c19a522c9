// The `agent` role: builds the node agent's components and runs it until
// the run's context ends.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/adapters.h"
#include "agent/agent.h"
#include "assets/materializer.h"
#include "base/log.h"
#include "base/spawn.h"
#include "cpclient/http.h"
#include "cpclient/pinned.h"
#include "endpoint.h"
#include "enrol/tlscert.h"
#include "fsatomic/dir.h"
#include "http/client.h"
#include "monitors.h"
#include "netif/netif.h"
#include "nodemetrics/counters.h"
#include "nodemetrics/monitors.h"
#include "nodemetrics/status.h"
#include "preview/preview.h"
#include "prober.h"
#include "roles.h"
#include "sdnotify/service.h"
#include "startgate/held.h"
#include "sysd/systemctl.h"
#include "version.h"

namespace quorvex::node {

namespace {

// The channels' monitors, reading the agent's settings at each start and
// writing into the telemetry store. They run only inside a.Run, which waits
// for them, so the agent outlives every call.
base::Result<agent::MonitorFunc> monitorFunc(const agent::Agent* const& a,
                                             const streamstore::Store& streams,
                                             std::shared_ptr<nodemetrics::Counters> counters,
                                             const base::Logger& log) {
  auto events = std::make_shared<nodemetrics::MonitorEvents>(std::move(counters), log);
  tsmonitor::Hooks ts;
  ts.IPv4For = &netif::IPv4For;
  ts.AppendParams = &netif::AppendParams;
  ts.Ran = [events](std::string_view tool, const execx::Outcome& o) {
    events->Ran("input", tool, o);
  };
  outmonitor::Hooks out;
  out.Ran = [events](std::string_view tool, const execx::Outcome& o) {
    events->Ran("output", tool, o);
  };
  return newMonitorFunc([&a] { return a->Runtime(); }, streams, std::move(ts), std::move(out));
}

// Descriptors kept for the agent's own work (units, monitors, pulls, files)
// whatever the endpoint's clients do.
constexpr std::uint64_t kOwnDescriptors = 256;

// Raises the soft descriptor limit to the hard one: the usual soft default
// of 1024 is far below what the endpoint and the agent's own work need.
// Returns the limit now in force.
std::uint64_t raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // Programs we start get the limit they would have had without us.
  base::SetChildFileLimit(rl);
  if (rl.rlim_cur < rl.rlim_max && rl.rlim_max != RLIM_INFINITY) {
    rlimit want{rl.rlim_max, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

// The endpoint's connection limit: the setting, lowered so that the
// agent's own share of descriptors stays free.
std::size_t connectionLimit(std::int64_t setting, std::uint64_t fileLimit) {
  std::uint64_t room =
      fileLimit > 2 * kOwnDescriptors ? fileLimit - kOwnDescriptors : fileLimit / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(room, std::max<std::int64_t>(setting, 1))));
}

// The start gate's use as the workers see it: slots from the agent's
// current settings, holders from the kernel's lock table.
std::function<std::optional<nodemetrics::GateUse>()> gateUse(const agent::Agent& a,
                                                             std::string dir) {
  return [&a, dir = std::move(dir)]() -> std::optional<nodemetrics::GateUse> {
    const int slots =
        static_cast<int>(std::clamp<std::int64_t>(a.Runtime().WorkerStartConcurrency, 0, INT_MAX));
    std::ifstream in("/proc/locks");
    std::stringstream locks;
    locks << in.rdbuf();
    return nodemetrics::GateUse{
        startgate::HeldSlots(startgate::Store::New(dir, slots), locks.str()), slots};
  };
}

// The service manager's side: readiness, status and watchdog, when
// NOTIFY_SOCKET names one.
std::shared_ptr<sdnotify::Service> serviceNotifier(const agent::Agent* const& a,
                                                   std::shared_ptr<nodemetrics::Counters> counters,
                                                   const base::Logger& log) {
  sdnotify::ServiceOptions so;
  auto n =
      sdnotify::Notifier::Open(std::getenv("NOTIFY_SOCKET") ? std::getenv("NOTIFY_SOCKET") : "");
  if (!n) {
    log.Warnf("{}", n.error());
  } else {
    so.notifier = std::move(*n);
  }
  if (auto wd = sdnotify::WatchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                                         ::getpid())) {
    so.watchdog = *wd;
  }
  so.status = [&a, counters] { return nodemetrics::StatusLine(*a, *counters); };
  so.logger = log;
  return std::make_shared<sdnotify::Service>(std::move(so));
}

}  // namespace

int runAgent(const base::Context& ctx, config::Config cfg) {
  // Each of the agent's threads would get a malloc arena of its own, each
  // holding its own high-water mark; two serve its little contention.
  ::mallopt(M_ARENA_MAX, 2);
  base::Logger log(fmt::format("quorvex-node[agent {}] ", cfg.NodeID));
  const std::uint64_t fileLimit = raiseFileLimit();
  if (auto st = cfg.RequireIdentity(); !st) {
    fmt::print(stderr, "quorvex-node: {}\n", st.error());
    return 2;
  }

  auto cp = cpclient::New(cfg.ControlPlaneURL, cfg.NodeID, cfg.NodeSecret, cfg.CPCAFile);
  if (!cp) {
    log.Errorf("control-plane client: {}", cp.error());
    return 1;
  }
  auto transport = cpclient::PinnedTransport(cfg.CPCAFile);
  if (!transport) {
    log.Errorf("asset transport: {}", transport.error());
    return 1;
  }
  auto materializer = std::make_shared<assets::Materializer>(
      cfg.AssetCacheDir, cfg.NodeSecret,
      std::make_shared<http::Client>(*transport, std::chrono::seconds(30)));

  // A directory that cannot be made shows up later as failing writes.
  auto cache = nodestore::Store::New(cfg.NodeStatePath);
  // A save cut short by a crash leaves its temporary (up to a whole
  // document) until the next save, which waits for the control plane.
  if (auto st = cache.RemoveStaleTemporary(); !st) log.Warnf("desired-state cache: {}", st.error());
  (void)fsatomic::MkdirAll(cfg.HealthDir, 0755);
  auto streams = streamstore::Store::New(cfg.HealthDir);
  (void)fsatomic::MkdirAll(effectiveDir(cfg), 0755);
  auto eff = effstore::Store::New(effectiveDir(cfg));

  auto counters = std::make_shared<nodemetrics::Counters>();
  auto units =
      std::make_shared<nodemetrics::CountingSystemctl>(std::make_shared<sysd::Exec>(), counters);
  auto host = std::make_shared<nodemetrics::SamplingProber>(newProber(cfg));
  const agent::Agent* self = nullptr;  // set below, before Run starts any task
  auto service = serviceNotifier(self, counters, log);

  agent::Deps deps;
  deps.nodeID = cfg.NodeID;
  deps.cp = std::make_shared<nodemetrics::CountingClient>(*cp, counters, base::RealTime());
  deps.cache = std::make_shared<agent::CacheFiles>(cache, log);
  auto streamFiles = std::make_shared<agent::StreamFiles>(streams.Memoized());
  deps.streams = streamFiles;
  deps.sysctl = units;
  deps.assets = materializer;
  deps.prober = host;
  auto monitor = monitorFunc(self, streams, counters, log);
  if (!monitor) {
    log.Errorf("monitors: {}", monitor.error());
    return 1;
  }
  deps.monitor = std::move(*monitor);
  deps.monitorEnabled = true;
  deps.eff = std::make_shared<agent::EffFiles>(eff, log);
  deps.logger = log;
  deps.observer = std::make_shared<nodemetrics::CountingObserver>(counters, service);
  agent::Agent a(std::move(deps));
  self = &a;
  a.SetRuntime(cfg);

  // The TLS identity lives beside the identity file, as enrolment made it.
  std::filesystem::path idDir = std::filesystem::path(cfg.IdentityPath).parent_path();
  if (idDir.empty()) idDir = ".";
  auto tls = enrol::LoadOrMintTLS((idDir / "tls").string());
  if (!tls) {
    log.Errorf("tls identity: {}", tls.error());
    return 1;
  }
  NodeEndpointInputs in;
  in.agent = &a;
  in.loader = std::make_shared<preview::StoreLoader>(cache);
  in.runtime = [&a] { return PreviewTunables(a.Runtime()); };
  in.ipv4For = [](std::string_view iface) { return netif::IPv4For(iface); };
  in.certPem = std::move(tls->CertPEM);
  in.keyPem = std::move(tls->KeyPEM);
  in.maxConnections = connectionLimit(cfg.EndpointMaxConnections, fileLimit);

  nodemetrics::Sources ms;
  ms.agent = &a;
  ms.streams = streamFiles.get();
  ms.counters = counters.get();
  ms.units = units.get();
  ms.host = host.get();
  ms.gate = gateUse(a, gateDir(cfg));
  ms.version = version::kVersion;
  ms.commit = version::kCommit;
  in.metrics = std::move(ms);
  // Declared after the agent so it ends first: its requests reach the agent,
  // and its destruction waits for them and ends every preview.
  auto endpoint = startNodeEndpoint(ctx, cfg, std::move(in), log);

  auto [run, endRun] = base::WithCancel(ctx);
  std::jthread notifier([&service, run = run] { service->Run(run); });
  auto st = a.Run(ctx);
  endRun();
  if (!st) {
    log.Errorf("agent exited: {}", st.error());
    return 1;
  }
  return 0;
}

}  // namespace quorvex::node
