#pragma once
// Request router: exact paths and path prefixes (a pattern ending in "/"
// serves its whole subtree), the longest pattern winning. Paths are matched in
// clean form: a request for a subtree root without its slash ("/preview") is
// redirected to it ("/preview/"), and "." / ".." steps or doubled slashes are
// redirected to the cleaned path, 301 with Location and the query kept.
// Anything else unmatched gets the standard 404.
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/server_message.h"

namespace quorvex::http {

// What a route asks of the server before its handler runs.
struct RouteOptions {
  // Largest request body the route takes; 0 keeps the router's default.
  std::size_t maxBodyBytes = 0;
  // The handler may block for seconds: run it on the server's slow lane.
  bool slow = false;
};

class Router {
 public:
  // Body cap of paths whose route sets none (and of paths no route serves):
  // small, since only documents pushed to the node carry a body.
  static constexpr std::size_t kDefaultMaxBody = 64 * 1024;

  // Registers handler for pattern, which must start with "/". A second
  // registration of the same pattern replaces the first.
  void Handle(std::string pattern, Handler handler, RouteOptions opts = {});

  // The options of the route that path would reach, with the body cap
  // filled in; a path answered by a redirect or 404 gets the defaults.
  RouteOptions Options(std::string_view path) const;

  // The pattern of the route path would reach, as registered; empty when
  // none would (a redirect or 404). Bounded, so fit for a metrics label.
  std::string Pattern(std::string_view path) const;

  ServerResponse Serve(ServerRequest& req) const;
  // A handler that routes through this router, which must outlive it.
  Handler AsHandler() const {
    return [this](ServerRequest& r) { return Serve(r); };
  }

 private:
  struct Route {
    Handler handler;
    RouteOptions opts;
    std::string pattern;
  };
  // The route of the longest matching pattern, or null.
  std::shared_ptr<const Route> match(std::string_view path) const;
  bool shouldRedirectToSlash(std::string_view path) const;
  // The route that serves path itself, without a redirect first; or null.
  std::shared_ptr<const Route> routeFor(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes_;
};

// The lexical clean form of a URL path: rooted, no "." or ".." steps, no
// doubled slashes, a final slash kept when the path had one.
std::string CleanPath(std::string_view p);

}  // namespace quorvex::http
