/*
 * Serves the node's control routes by passing each request to a ControlTarget. The desired and
 * caps-refresh handlers take POST only, call the target before they answer, and reply 204 with an
 * empty body; the health handler ignores the request and replies with JSON.
 */
#include "agent/control.h"

#include "base/json.h"

namespace quorvex::agent {

namespace {
http::ServerResponse noContent() {
  http::ServerResponse r;
  r.status = 204;
  return r;
}
}  // namespace

void RegisterControl(ControlTarget& target, http::Router& router) {
  router.Handle(
      "/control/desired", [&target](http::ServerRequest& r) { return handleDesired(target, r); },
      http::RouteOptions{kMaxDesiredBytes, false});
  router.Handle(
      "/control/caps-refresh",
      [&target](http::ServerRequest& r) { return handleCapsRefresh(target, r); },
      http::RouteOptions{0, true});
  router.Handle("/control/health",
                [&target](http::ServerRequest& r) { return handleControlHealth(target, r); });
}

http::ServerResponse handleDesired(ControlTarget& target, http::ServerRequest& req) {
  if (req.method != "POST") return http::TextError(405, "method not allowed");
  // Parsing comes first, so a payload that cannot be read gets a 400 and leaves the target's state
  // as it was.
  auto d = contract::ParseDesiredFirst(req.body);
  if (!d) return http::TextError(400, "bad desired payload");
  target.ApplyDesired(*d);
  return noContent();
}

http::ServerResponse handleCapsRefresh(ControlTarget& target, http::ServerRequest& req) {
  if (req.method != "POST") return http::TextError(405, "method not allowed");
  // The 204 tells the caller that the refresh has ended, not that the capabilities were posted.
  target.RefreshCaps(req.ctx);
  return noContent();
}

http::ServerResponse handleControlHealth(ControlTarget& target, http::ServerRequest&) {
  base::json::Writer w;
  w.BeginObject().Key("node_id").String(target.NodeID()).Key("status").String("ok").EndObject();
  http::ServerResponse r;
  r.headers.Set("Content-Type", "application/json");
  r.body = w.Take() + "\n";
  return r;
}

}  // namespace quorvex::agent
