/*
 * Builds the preview server and the HTTPS endpoint in front of it, and takes them down in reverse
 * order. StartNodeEndpoint moves its inputs into the options of both; the endpoint's callbacks
 * then reach the agent, the previews and the counters through plain pointers, so these have to
 * outlive the endpoint.
 */
#include "node/endpoint.h"

#include <utility>

namespace quorvex::node {

preview::Tunables PreviewTunables(const config::Config& cfg) {
  // The values are matched by position, so their order has to follow that of preview::Tunables.
  return preview::Tunables{cfg.PreviewEnabled,       cfg.PreviewTTLSeconds,
                           cfg.PreviewMaxConcurrent, cfg.PreviewVideoSize,
                           cfg.PreviewVideoBitrate,  cfg.PreviewSegmentSeconds};
}

NodeEndpoint::~NodeEndpoint() {
  // The routes and the reaper hold a plain pointer to the preview server, so the endpoint has to
  // be gone before that server closes.
  endpoint.reset();
  if (previews) previews->Close();
}

std::unique_ptr<NodeEndpoint> StartNodeEndpoint(const base::Context& ctx, const config::Config& cfg,
                                                NodeEndpointInputs in, const base::Logger& logger) {
  auto ne = std::make_unique<NodeEndpoint>();
  preview::Options po;
  po.NodeID = cfg.NodeID;
  po.FfmpegBin = cfg.FfmpegBin;
  po.Dir = cfg.PreviewDir;
  po.LocalAddr = cfg.PreviewLocalAddr;
  po.Runtime = std::move(in.runtime);
  po.IPv4For = std::move(in.ipv4For);
  ne->previews = preview::Server::New(std::move(in.loader), std::move(po), logger);

  http::EndpointOptions eo;
  eo.addr = cfg.PreviewAddr;
  eo.certPem = std::move(in.certPem);
  eo.keyPem = std::move(in.keyPem);
  eo.secret = cfg.NodeSecret;
  std::shared_ptr<nodemetrics::Sources> sources;
  if (in.metrics) {
    // Shared, because the metrics route keeps its own copy after this function returns; without
    // metrics the pointer stays null and the route is not registered.
    sources = std::make_shared<nodemetrics::Sources>(std::move(*in.metrics));
    sources->previewSessions = [previews = ne->previews.get()] { return previews->Active(); };
    if (auto* c = sources->counters) {
      eo.onAnswer = [c](std::string_view route, int status) {
        c->requests.Add({route, std::to_string(status)});
      };
    }
  }
  eo.registerRoutes = [agent = in.agent, previews = ne->previews.get(), sources](http::Router& r) {
    agent::RegisterControl(*agent, r);
    previews->RegisterRoutes(r);
    if (sources) {
      nodemetrics::RegisterRoute(r, [sources](metrics::Format f) { return Scrape(*sources, f); });
    }
  };
  eo.reap = [previews = ne->previews.get()] { previews->ReapExpired(); };
  eo.reapInterval = in.reapInterval;
  eo.handshakeTimeout = in.handshakeTimeout;
  eo.headerTimeout = in.headerTimeout;
  eo.maxConnections = in.maxConnections;
  ne->endpoint = http::StartEndpoint(ctx, std::move(eo), logger);
  return ne;
}

}  // namespace quorvex::node
