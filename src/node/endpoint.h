#pragma once
// The node's HTTPS endpoint with everything behind it: the agent's control
// routes, the preview server and the node's metrics.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/control.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "http/endpoint.h"
#include "nodemetrics/scrape.h"
#include "preview/preview.h"

namespace quorvex::node {

// The preview settings of a runtime configuration.
preview::Tunables PreviewTunables(const config::Config& cfg);

// Destroying it waits for the endpoint to end, then ends every preview
// (ffmpeg killed, directories removed).
struct NodeEndpoint {
  std::unique_ptr<preview::Server> previews;
  std::unique_ptr<http::Endpoint> endpoint;
  ~NodeEndpoint();
};

struct NodeEndpointInputs {
  agent::ControlTarget* agent = nullptr;  // must outlive the endpoint
  // The desired-state cache, as the preview's source of channels.
  std::shared_ptr<const preview::DesiredLoader> loader;
  // The current preview settings, read at every preview request.
  std::function<preview::Tunables()> runtime;
  // The host's interface lookup for multicast inputs.
  preview::IPv4Lookup ipv4For;
  // The node's TLS identity.
  std::string certPem, keyPem;
  // The sources of "/metrics"; without them the endpoint has no such route.
  // Their previewSessions is filled in with the endpoint's preview server.
  std::optional<nodemetrics::Sources> metrics;
  // Tests shorten these; the agent leaves them.
  std::chrono::nanoseconds reapInterval = std::chrono::seconds(30);
  std::optional<std::chrono::milliseconds> handshakeTimeout, headerTimeout;
  // The agent's share of its descriptors for clients.
  std::size_t maxConnections = 1024;
};

// http::StartEndpoint with the node's own routes, from the configuration as
// it was at start (NodeID, NodeSecret, FfmpegBin, PreviewAddr, PreviewDir,
// PreviewLocalAddr).
std::unique_ptr<NodeEndpoint> StartNodeEndpoint(const base::Context& ctx, const config::Config& cfg,
                                                NodeEndpointInputs in, const base::Logger& logger);

}  // namespace quorvex::node
