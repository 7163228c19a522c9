// The `agent` role: builds the node agent's components and runs it until
// the run's context ends.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agent/adapters.h"
#include "agent/agent.h"
#include "assets/materializer.h"
#include "base/log.h"
#include "cpclient/http.h"
#include "cpclient/pinned.h"
#include "endpoint.h"
#include "enrol/tlscert.h"
#include "fsatomic/dir.h"
#include "http/client.h"
#include "monitors.h"
#include "netif/netif.h"
#include "preview/preview.h"
#include "prober.h"
#include "roles.h"
#include "sysd/systemctl.h"

namespace quorvex::node {

namespace {

// The channels' monitors, reading the agent's settings at each start and
// writing into the telemetry store. They run only inside a.Run, which waits
// for them, so the agent outlives every call.
agent::MonitorFunc monitorFunc(const agent::Agent* const& a, const streamstore::Store& streams) {
  tsmonitor::Hooks ts;
  ts.IPv4For = &netif::IPv4For;
  ts.AppendParams = &netif::AppendParams;
  return newMonitorFunc([&a] { return a->Runtime(); }, streams, std::move(ts));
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

}  // namespace

int runAgent(const base::Context& ctx, config::Config cfg) {
  base::Logger log(fmt::format("quorvex-node[agent {}] ", cfg.NodeID));
  const std::uint64_t fileLimit = raiseFileLimit();
  if (auto st = cfg.RequireIdentity(); !st) {
    fmt::print(stderr, "quorvex-node: {}\n", st.error());
    return 2;
  }

  auto cp = cpclient::New(cfg.ControlPlaneURL, cfg.NodeID, cfg.NodeSecret, cfg.CPCAFile);
  if (!cp) {
    log.Printf("control-plane client: {}", cp.error());
    return 1;
  }
  auto transport = cpclient::PinnedTransport(cfg.CPCAFile);
  if (!transport) {
    log.Printf("asset transport: {}", transport.error());
    return 1;
  }
  auto materializer = std::make_shared<assets::Materializer>(
      cfg.AssetCacheDir, cfg.NodeSecret,
      std::make_shared<http::Client>(*transport, std::chrono::seconds(30)));

  // A directory that cannot be made shows up later as failing writes.
  auto cache = nodestore::Store::New(cfg.NodeStatePath);
  (void)fsatomic::MkdirAll(cfg.HealthDir, 0755);
  auto streams = streamstore::Store::New(cfg.HealthDir);
  (void)fsatomic::MkdirAll(effectiveDir(cfg), 0755);
  auto eff = effstore::Store::New(effectiveDir(cfg));

  agent::Deps deps;
  deps.nodeID = cfg.NodeID;
  deps.cp = *cp;
  deps.cache = std::make_shared<agent::CacheFiles>(cache, log);
  deps.streams = std::make_shared<agent::StreamFiles>(streams);
  deps.sysctl = std::make_shared<sysd::Exec>();
  deps.assets = materializer;
  deps.prober = newProber(cfg);
  const agent::Agent* self = nullptr;  // set below, before Run starts any monitor
  deps.monitor = monitorFunc(self, streams);
  deps.monitorEnabled = true;
  deps.eff = std::make_shared<agent::EffFiles>(eff, log);
  deps.logger = log;
  agent::Agent a(std::move(deps));
  self = &a;
  a.SetRuntime(cfg);

  // The TLS identity lives beside the identity file, as enrolment made it.
  std::filesystem::path idDir = std::filesystem::path(cfg.IdentityPath).parent_path();
  if (idDir.empty()) idDir = ".";
  auto tls = enrol::LoadOrMintTLS((idDir / "tls").string());
  if (!tls) {
    log.Printf("tls identity: {}", tls.error());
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
  // Declared after the agent so it ends first: its requests reach the agent,
  // and its destruction waits for them and ends every preview.
  auto endpoint = startNodeEndpoint(ctx, cfg, std::move(in), log);

  if (auto st = a.Run(ctx); !st) {
    log.Printf("agent exited: {}", st.error());
    return 1;
  }
  return 0;
}

}  // namespace quorvex::node
