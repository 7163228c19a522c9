#pragma once
// The development control plane's behaviour: per-node bearer check, the
// desired-state document read from a file (again whenever the file
// changes), and the latest health and capability report of each node.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "enrolment.h"
#include "fault.h"
#include "history.h"
#include "http/router.h"
#include "nodelink.h"
#include "record.h"

namespace quorvex::devcp {

struct NodeConfig {
  std::string id;
  std::string secret;
  std::string desiredPath;  // relative paths are taken from the config's directory
  // The node's own endpoint and the certificate it serves (previews).
  std::string endpoint, endpointCert;
};

// {"nodes":[{"id":"n1","secret":"…","desired":"n1.json",
//            "endpoint":"https://127.0.0.1:19180","endpoint_cert":"n1/cert.pem"}]}
base::Result<std::vector<NodeConfig>> LoadConfig(const std::string& path);

class ControlPlane {
 public:
  // A health report naming more streams is refused whole, like a malformed
  // one: a node runs tens of channels, and one naming thousands would make
  // every console poll draw them all.
  static constexpr std::size_t kMaxReportStreams = 256;

  // time stamps the reports (its wall clock).
  ControlPlane(std::vector<NodeConfig> nodes, const base::Logger& log, EnrolOptions enrol = {},
               const base::TimeSource& time = base::RealTime());

  // Mounts every route. Node calls live under "/api/node/<id>/<call>";
  // the table in serveNode() (the .cpp) lists them: a new call is one line.
  void Register(http::Router& router);
  std::size_t NodeCount() const;
  // Adds a node at run time (adoption); fails when the id is taken. Without
  // a desired file the node is served an empty document.
  base::Status AddNode(NodeConfig n);
  // Every call served to a node is logged there; must outlive this.
  void SetRecorder(Recorder* r) { recorder_ = r; }
  Recorder* recorder() const { return recorder_; }
  // Node calls are answered as the fault file says; must outlive this.
  void SetFault(const FaultFile* f) { fault_ = f; }

  // What the console shows: every node with its latest reports, recent
  // history and channels. nowMs is Unix milliseconds. Each node's reports
  // are copied under the lock and drawn after it, so the nodes' own calls
  // never wait for the drawing.
  base::json::Value ConsoleState(std::int64_t nowMs);
  // Edits one pipeline of a node's desired-state file: "raise" adds one to
  // its generation, "stop" sets its command to "stop", "start" clears it.
  // Returns the edited pipeline.
  base::Result<base::json::Value> EditChannel(const std::string& id, const std::string& pipeline,
                                              std::string_view action);
  // The node's endpoint; nullopt for an unknown node.
  std::optional<NodeEndpoint> Endpoint(const std::string& id) const;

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
    // Shared, so a copy for the console costs no copy of the bytes.
    std::shared_ptr<const std::string> health, caps;
    std::int64_t healthAtMs = 0, capsAtMs = 0;
    History history;
  };
  struct NodeCall;

  http::ServerResponse serveNode(http::ServerRequest& req);
  // The node of a request whose bearer is right, or nullptr.
  const Node* authorize(const http::ServerRequest& req, std::string_view id) const;
  http::ServerResponse desired(const Node& node);
  // The node's current document (cached while its file is unchanged), or
  // the answer to give instead.
  std::expected<std::string, http::ServerResponse> desiredBytes(const Node& node);
  // Serves one call and logs it to the recorder, when there is one.
  http::ServerResponse recorded(http::ServerRequest& req, const http::Handler& serve);
  http::ServerResponse postReport(const Node& node, http::ServerRequest& req, bool caps);
  http::ServerResponse readReport(const Node& node, bool caps);

  const base::Logger& log_;
  const base::TimeSource& time_;
  // Nodes are added (adoption) but never removed or changed, so a pointer
  // to one stays valid once the lookup is done.
  mutable std::shared_mutex nodesMu_;
  std::unordered_map<std::string, Node> nodes_;
  std::unique_ptr<Enrolment> enrol_;
  std::mutex mu_;  // guards files_ and reports_
  std::unordered_map<std::string, FileState> files_;
  std::unordered_map<std::string, Reports> reports_;
  std::mutex editMu_;  // one edit of a desired file at a time
  Recorder* recorder_ = nullptr;
  const FaultFile* fault_ = nullptr;
};

// Constant-time equality of two secrets (their lengths may leak nothing
// either: both are hashed first).
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace quorvex::devcp
