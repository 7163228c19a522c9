#pragma once
// The control plane's pushes to the node: a new desired state at once, a
// capability refresh, and a liveness check, as three routes of the node's
// endpoint.
#include <cstddef>
#include <string>

#include "base/context.h"
#include "contract/desired.h"
#include "http/router.h"

namespace quorvex::agent {

// What the control routes need of the agent. Every operation is safe to
// call from many requests at once.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  virtual std::string NodeID() const = 0;
  // Takes the document as authoritative (replaces the desired set, applies
  // the settings, saves the cache) and kicks the reconciler without waiting.
  virtual void ApplyDesired(const contract::Desired& d) = 0;
  // Probes and posts the capabilities to their end; a failed post is logged
  // there, not returned. Ends early when ctx ends.
  virtual void RefreshCaps(const base::Context& ctx) = 0;
};

// A pushed document may be as large as a pulled one.
inline constexpr std::size_t kMaxDesiredBytes = 64 << 20;

// "/control/desired", "/control/caps-refresh" (on the slow lane: it runs
// probe programs for seconds), "/control/health"; exact paths. target must
// outlive the router.
void RegisterControl(ControlTarget& target, http::Router& router);

http::ServerResponse handleDesired(ControlTarget& target, http::ServerRequest& req);
http::ServerResponse handleCapsRefresh(ControlTarget& target, http::ServerRequest& req);
http::ServerResponse handleControlHealth(ControlTarget& target, http::ServerRequest& req);

}  // namespace quorvex::agent
