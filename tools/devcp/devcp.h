#pragma once
// The development control plane's behaviour: per-node bearer check, the
// desired-state document read from a file (again whenever the file
// changes), and the latest health and capability report of each node.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "enrolment.h"
#include "http/router.h"

namespace quorvex::devcp {

struct NodeConfig {
  std::string id;
  std::string secret;
  std::string desiredPath;  // relative paths are taken from the config's directory
};

// {"nodes":[{"id":"n1","secret":"…","desired":"n1.json"}]}
base::Result<std::vector<NodeConfig>> LoadConfig(const std::string& path);

class ControlPlane {
 public:
  ControlPlane(std::vector<NodeConfig> nodes, const base::Logger& log, EnrolOptions enrol = {});

  // Mounts every route. Node calls live under "/api/node/<id>/<call>"; add
  // one to nodeRoutes() in the .cpp to serve a new call.
  void Register(http::Router& router);
  std::size_t NodeCount() const;
  // Adds a node at run time (adoption); fails when the id is taken. Without
  // a desired file the node is served an empty document.
  base::Status AddNode(NodeConfig n);

 private:
  struct Node {
    NodeConfig cfg;
    std::string expected;       // "Bearer " + secret, empty when no secret is set
    std::string inlineDesired;  // served when set (adopted nodes without a file)
  };
  struct FileState {
    bool loaded = false;
    std::int64_t mtimeNs = 0, size = -1, inode = 0;
    std::string bytes;
  };
  struct Reports {
    std::optional<std::string> health, caps;
  };
  struct NodeCall;

  http::ServerResponse serveNode(http::ServerRequest& req);
  // The node of a request whose bearer is right, or nullptr.
  const Node* authorize(const http::ServerRequest& req, std::string_view id) const;
  http::ServerResponse desired(const Node& node);
  http::ServerResponse postReport(const Node& node, http::ServerRequest& req, bool caps);
  http::ServerResponse readReport(const Node& node, bool caps);

  const base::Logger& log_;
  // Nodes are added (adoption) but never removed or changed, so a pointer
  // to one stays valid once the lookup is done.
  mutable std::shared_mutex nodesMu_;
  std::unordered_map<std::string, Node> nodes_;
  std::unique_ptr<Enrolment> enrol_;
  std::mutex mu_;  // guards files_ and reports_
  std::unordered_map<std::string, FileState> files_;
  std::unordered_map<std::string, Reports> reports_;
};

// Constant-time equality of two secrets (their lengths may leak nothing
// either: both are hashed first).
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace quorvex::devcp
