#pragma once
// Calls from the control plane to a node's own HTTPS endpoint (previews).
// The node serves a self-signed certificate naming no address, so the
// connection trusts exactly that certificate, read from the file the
// configuration names, and skips the host name check: only the holder of
// the node's key can present it.
#include <chrono>
#include <string>

#include "base/error.h"

namespace quorvex::devcp {

struct NodeEndpoint {
  std::string url;       // "https://127.0.0.1:19180"; empty: the node has none
  std::string certPath;  // the node's certificate (PEM), read at every call
  std::string secret;    // the node's bearer secret
};

struct NodeAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One call; bodies beyond maxBody bytes fail the call rather than being cut.
base::Result<NodeAnswer> CallNode(const NodeEndpoint& ep, const std::string& method,
                                  const std::string& path, std::size_t maxBody,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorvex::devcp
