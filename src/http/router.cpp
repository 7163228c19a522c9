/*
 * Finds the handler for a request path and redirects paths that are not in their canonical form.
 * Handle writes the route table under the exclusive lock; Serve, Options and Pattern read it under
 * the shared one, and the private lookups rely on their caller holding it. Routes are immutable
 * and shared, so a handler runs after the lock is released even if its pattern is replaced
 * meanwhile.
 */
#include "http/router.h"

#include <mutex>
#include <vector>

namespace quorvex::http {

namespace {

// Lexical processing of a rooted path: the result never climbs above "/".
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // At the root there is nothing to drop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string withQuery(std::string path, const std::string& rawQuery) {
  // Only the path is escaped; the query is appended unchanged.
  std::string u = EscapePath(path);
  if (!rawQuery.empty()) u += "?" + rawQuery;
  return u;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(rooted);
  // Puts back the trailing slash the segment split loses: "/a//b/../c/" becomes "/a/c/".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

void Router::Handle(std::string pattern, Handler handler, RouteOptions opts) {
  std::unique_lock lk(mu_);
  auto route = std::make_shared<const Route>(Route{std::move(handler), opts, pattern});
  routes_.insert_or_assign(std::move(pattern), std::move(route));
}

std::string Router::Pattern(std::string_view path) const {
  std::shared_lock lk(mu_);
  auto r = routeFor(path);
  return r ? r->pattern : std::string();
}

// Null for a path that is not clean or lacks its trailing slash, so Pattern then gives an empty
// string and Options the default cap.
std::shared_ptr<const Router::Route> Router::routeFor(std::string_view path) const {
  if (CleanPath(path) != path || shouldRedirectToSlash(path)) return nullptr;
  return match(path);
}

RouteOptions Router::Options(std::string_view path) const {
  RouteOptions o;
  {
    std::shared_lock lk(mu_);
    if (auto r = routeFor(path)) o = r->opts;
  }
  if (o.maxBodyBytes == 0) o.maxBodyBytes = kDefaultMaxBody;
  return o;
}

// An exact pattern wins; otherwise the longest one ending in "/" that prefixes the path, so
// "/a/b/c" prefers "/a/b/" to "/a/".
std::shared_ptr<const Router::Route> Router::match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  std::shared_ptr<const Route> best;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    if (pattern.back() != '/' || pattern.size() <= bestLen) continue;
    if (path.starts_with(pattern)) {
      best = h;
      bestLen = pattern.size();
    }
  }
  return best;
}

bool Router::shouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || routes_.contains(path)) return false;
  return routes_.contains(std::string(path) + "/");
}

ServerResponse Router::Serve(ServerRequest& req) const {
  if (req.target == "*") {
    ServerResponse r;
    r.status = 400;
    r.headers.Set("Connection", "close");
    return r;
  }
  std::shared_ptr<const Route> h;
  {
    std::shared_lock lk(mu_);
    std::string clean = req.method == "CONNECT" ? req.path : CleanPath(req.path);
    // Tested on the cleaned path and before the clean-path redirect, so "/x/../docs" reaches a
    // registered "/docs/" in one redirect instead of two.
    if (shouldRedirectToSlash(clean)) {
      return Redirect(req, withQuery(clean + "/", req.rawQuery), 301);
    }
    if (clean != req.path) return Redirect(req, withQuery(clean, req.rawQuery), 301);
    h = match(req.path);
  }
  if (h == nullptr) return NotFound();
  return h->handler(req);
}

}  // namespace quorvex::http
