#include "node/agent.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/adapters.h"
#include "agent/agent.h"
#include "assets/materializer.h"
#include "config/live.h"
#include "config/paths.h"
#include "cpclient/http.h"
#include "cpclient/pinned.h"
#include "enrol/tlscert.h"
#include "fsatomic/dir.h"
#include "http/client.h"
#include "netif/netif.h"
#include "node/endpoint.h"
#include "node/monitors.h"
#include "node/prober.h"
#include "nodemetrics/counters.h"
#include "nodemetrics/monitors.h"
#include "nodemetrics/status.h"
#include "preview/preview.h"
#include "sampling/holds.h"
#include "sdnotify/service.h"
#include "startgate/held.h"
#include "sysd/systemctl.h"

namespace quorvex::node {

namespace {

// The channels' monitors, reading the live settings at each start and
// writing into the telemetry store.
base::Result<agent::MonitorFunc> monitorFunc(std::shared_ptr<const config::Live> live,
                                             const streamstore::Store& streams,
                                             std::shared_ptr<nodemetrics::Counters> counters,
                                             sampling::InputHolds* holds, const base::Logger& log) {
  auto events = std::make_shared<nodemetrics::MonitorEvents>(counters, log);
  tsmonitor::Hooks ts;
  ts.IPv4For = &netif::IPv4For;
  ts.holds = holds;
  ts.Ran = [events](std::string_view tool, const process::Outcome& o) {
    events->Ran("input", tool, o);
  };
  ts.Audio = [events](tsmonitor::AudioCheck a) { events->Audio(a); };
  ts.Coverage = [events](const contract::Pipeline& p, std::optional<tsmonitor::NotSampled> why,
                         std::string_view line) { events->Coverage(p, why, line); };
  outmonitor::Hooks out;
  out.Ran = [events](std::string_view tool, const process::Outcome& o) {
    events->Ran("output", tool, o);
  };
  auto collided = [counters, log](int port, const std::string& a, const std::string& b) {
    counters->outputPortCollisions.Add({});
    log.Warnf(
        "output monitor: pipelines {} and {} share output monitor port {}; neither is sampled "
        "while both run (change QUORVEX_OUTPUT_MONITOR_PORT_RANGE or a pipeline id)",
        a, b, port);
  };
  return newMonitorFunc([live] { return live->Get(); }, streams, std::move(ts), std::move(out),
                        std::move(collided));
}

// The start gate's use as the workers see it: slots from the live settings,
// holders from the kernel's lock table.
std::function<std::optional<nodemetrics::GateUse>()> gateUse(
    std::shared_ptr<const config::Live> live, std::string dir) {
  return [live = std::move(live), dir = std::move(dir)]() -> std::optional<nodemetrics::GateUse> {
    const int slots =
        static_cast<int>(std::clamp<std::int64_t>(live->Get().WorkerStartConcurrency, 0, INT_MAX));
    std::ifstream in("/proc/locks");
    std::stringstream locks;
    locks << in.rdbuf();
    return nodemetrics::GateUse{
        startgate::HeldSlots(startgate::Store::New(dir, slots), locks.str()), slots};
  };
}

// The service manager's side: readiness, status and watchdog, when
// NOTIFY_SOCKET names one.
std::shared_ptr<sdnotify::Service> serviceNotifier(std::shared_ptr<nodemetrics::Counters> counters,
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
  so.status = [counters](const agent::AgentStatus& st) {
    return nodemetrics::StatusLine(st, *counters);
  };
  so.logger = log;
  return std::make_shared<sdnotify::Service>(std::move(so));
}

}  // namespace

int RunAgent(const base::Context& ctx, const config::Config& cfg, const AgentProcess& proc,
             const base::Logger& log) {
  const config::NodePaths paths = config::PathsOf(cfg);
  auto live = std::make_shared<config::Live>(cfg);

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
  (void)fsatomic::MkdirAll(paths.effective, 0755);
  auto eff = effstore::Store::New(paths.effective);

  auto counters = std::make_shared<nodemetrics::Counters>();
  auto units =
      std::make_shared<nodemetrics::CountingSystemctl>(std::make_shared<sysd::Exec>(), counters);
  auto host = std::make_shared<nodemetrics::SamplingProber>(newProber(cfg));
  auto service = serviceNotifier(counters, log);

  agent::Deps deps;
  deps.nodeID = cfg.NodeID;
  deps.cp = std::make_shared<nodemetrics::CountingClient>(*cp, counters, base::RealTime());
  deps.cache = std::make_shared<agent::CacheFiles>(cache, log);
  auto streamFiles = std::make_shared<agent::StreamFiles>(streams.Memoized());
  deps.streams = streamFiles;
  deps.sysctl = units;
  deps.assets = materializer;
  deps.prober = host;
  // Holds outlive the agent: its monitors' samples end through them.
  auto holds = std::make_shared<sampling::InputHolds>(base::RealTime());
  auto monitor = monitorFunc(live, streams, counters, holds.get(), log);
  if (!monitor) {
    log.Errorf("monitors: {}", monitor.error());
    return 1;
  }
  deps.monitor = std::move(*monitor);
  deps.monitorEnabled = true;
  // A channel started or restarted live keeps the monitor off its unicast
  // input for about one sample interval: time for its worker to start and
  // its ffmpeg to bind the port, which later samples then find held.
  deps.holdInput = [holds, live](const base::Context& c, std::string_view id) {
    const auto cfg = live->Get();
    holds->Hold(c, id, cfg.TsMonitorInterval + cfg.TsMonitorWindow);
  };
  deps.eff = std::make_shared<agent::EffFiles>(eff, log);
  deps.logger = log;
  deps.observer = std::make_shared<nodemetrics::CountingObserver>(counters, service);
  deps.settings = live;
  agent::Agent a(std::move(deps));

  auto tls = enrol::LoadOrMintTLS(paths.tls);
  if (!tls) {
    log.Errorf("tls identity: {}", tls.error());
    return 1;
  }
  NodeEndpointInputs in;
  in.agent = &a;
  in.loader = std::make_shared<preview::StoreLoader>(cache);
  in.runtime = [live] { return PreviewTunables(live->Get()); };
  in.ipv4For = [](std::string_view iface) { return netif::IPv4For(iface); };
  in.certPem = std::move(tls->CertPEM);
  in.keyPem = std::move(tls->KeyPEM);
  in.maxConnections = proc.maxConnections;

  nodemetrics::Sources ms;
  ms.agent = &a;
  ms.streams = streamFiles.get();
  ms.counters = counters.get();
  ms.units = units.get();
  ms.host = host.get();
  ms.gate = gateUse(live, paths.gate);
  ms.version = proc.version;
  ms.commit = proc.commit;
  in.metrics = std::move(ms);
  // Declared after the agent so it ends first: its requests reach the agent,
  // and its destruction waits for them and ends every preview.
  auto endpoint = StartNodeEndpoint(ctx, cfg, std::move(in), log);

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
