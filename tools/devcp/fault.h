#pragma once
// Faults the development control plane can play to its nodes, for the
// node's fault tests: the word in a file, read again on every node call,
// switches how node calls are answered. An empty or missing file means no
// fault.
//   500, 503       that status, on every node call
//   garbage        the desired document is bytes that are not JSON
//   truncated      the desired document is cut in half
//   oversized      the desired document is one byte over the node's limit
//   redirect-http  every node call is sent to the same address over plain HTTP
#include <optional>
#include <string>

#include "http/server_message.h"

namespace quorvex::devcp {

class FaultFile {
 public:
  explicit FaultFile(std::string path) : path_(std::move(path)) {}

  // The answer the fault gives a node call instead of the real one, or
  // nullopt to serve it. real is the desired document when the call asks
  // for it (else nullptr).
  std::optional<http::ServerResponse> Answer(const http::ServerRequest& req,
                                             const std::string* realDesired) const;

 private:
  std::string path_;
};

}  // namespace quorvex::devcp
