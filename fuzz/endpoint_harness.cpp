/*
 * Runs one byte string through an in-memory server in front of the control and preview routes. The
 * first call builds one set of objects: the preview server, both route groups on a shared router,
 * then the server around that router's handler and the bearer admission. Later calls reuse them,
 * so whatever the preview server keeps carries over from one input to the next.
 */
#include "endpoint_harness.h"

#include <memory>

#include "agent/control.h"
#include "http/endpoint.h"
#include "preview/preview.h"
#include "support.h"

namespace quorvex::fuzz {

namespace {

// Answers with a fixed node ID and drops applied documents and capability refreshes, so a request
// that gets this far changes nothing here.
class FakeAgent final : public agent::ControlTarget {
 public:
  std::string NodeID() const override { return "node-1"; }
  void ApplyDesired(const contract::Desired&) override {}
  void RefreshCaps(const base::Context&) override {}
};

class FixedDesired final : public preview::DesiredLoader {
 public:
  base::Result<std::optional<contract::Desired>> Load() const override {
    contract::Desired d;
    d.node_id = "node-1";
    contract::Pipeline p;
    p.id = "p1";
    p.slug = "one";
    p.input = {.kind = "udp_ts",
               .url = "udp://@239.1.1.1:5000",
               .multicast_iface = "eth9",
               .passphrase = ""};
    d.pipelines = std::vector<contract::Pipeline>{p};
    return std::optional<contract::Desired>(d);
  }
};

// The routes as the node registers them, once per process.
struct Endpoint {
  FakeAgent agent;
  std::unique_ptr<preview::Server> previews;
  http::Router router;
  std::unique_ptr<http::MemoryServer> server;
};

// Builds on first use and never deletes the object, so the agent and router handed to the routes
// stay alive until the process exits.
Endpoint& endpoint() {
  static Endpoint* e = [] {
    auto* e = new Endpoint();
    static const base::Logger quiet = QuietLogger();
    preview::Options po;
    po.NodeID = "node-1";
    po.FfmpegBin = ScratchDir() + "/no-ffmpeg";
    po.Dir = ScratchDir() + "/preview";
    po.Runtime = [] {
      return preview::Tunables{.Enabled = true,
                               .TTLSeconds = 120,
                               .MaxConcurrent = 2,
                               .VideoSize = "640x360",
                               .VideoBitrate = "800k",
                               .SegmentSeconds = 2};
    };
    po.IPv4For = [](std::string_view) { return std::string("192.0.2.7"); };
    e->previews = preview::Server::New(std::make_shared<FixedDesired>(), std::move(po), quiet);
    agent::RegisterControl(e->agent, e->router);
    e->previews->RegisterRoutes(e->router);
    http::ServerOptions so;
    so.handler = e->router.AsHandler();
    so.admit = http::BearerAdmission(kNodeSecret, e->router);
    e->server = std::make_unique<http::MemoryServer>(std::move(so));
    return e;
  }();
  return *e;
}

}  // namespace

void ServeEndpoint(http::MemoryProtocol proto, std::string_view bytes) {
  auto got = endpoint().server->Serve(proto, bytes);
  if (!got.closed) Fail("the connection stayed open after the client closed it");
}

}  // namespace quorvex::fuzz
