#include "console.h"

#include <chrono>

namespace quorvex::devcp {

namespace {

using http::ServerRequest;
using http::ServerResponse;

constexpr std::string_view kRoot = "/console/";
constexpr std::size_t kMaxPreviewFile = 16 << 20;

std::string pageType(std::string_view file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"}};
  for (auto [ext, type] : kTypes) {
    if (file.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

ServerResponse json(int status, const base::json::Value& v) {
  ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-store");
  r.body = v.dump(-1, ' ', false, base::json::Value::error_handler_t::replace);
  return r;
}

// The decoded "/"-separated segments of an escaped path; nullopt when one
// does not decode or is empty.
std::optional<std::vector<std::string>> segments(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    size_t slash = raw.find('/');
    auto dec = http::UnescapePath(raw.substr(0, slash));
    if (!dec || dec->empty()) return std::nullopt;
    out.push_back(std::move(*dec));
    raw = slash == std::string_view::npos ? std::string_view{} : raw.substr(slash + 1);
  }
  return out;
}

// Names passed on to the node's endpoint: a channel slug or a playlist or
// segment file, never anything that could reach another path there.
bool plainName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

Console::Console(ControlPlane& cp, ConsoleOptions opts, const base::Logger& log)
    : cp_(cp), opts_(std::move(opts)), log_(log) {}

void Console::Register(http::Router& router) {
  // Previews wait on the node's endpoint: the slow lane.
  router.Handle(
      std::string(kRoot), [this](ServerRequest& req) { return serve(req); },
      http::RouteOptions{0, true});
}

ServerResponse Console::serve(ServerRequest& req) {
  std::string_view raw = req.target;
  raw = raw.substr(0, raw.find('?'));
  raw.remove_prefix(std::min(raw.size(), kRoot.size()));
  if (raw.starts_with("api/") || raw == "api") {
    auto expected = "Bearer " + opts_.adminToken;
    auto got = req.headers.Get("Authorization");
    if (opts_.adminToken.empty() || !got || !SecretEqual(*got, expected)) {
      return http::TextError(401, "unauthorized");
    }
    auto parts = segments(raw.substr(std::min<size_t>(raw.size(), 4)));
    if (!parts) return http::NotFound();
    return api(req, *parts);
  }
  if (req.method != "GET" && req.method != "HEAD")
    return http::TextError(405, "method not allowed");
  std::string rel = req.path.substr(std::min(req.path.size(), kRoot.size()));
  if (rel.empty()) rel = "index.html";
  ServerResponse r = http::ServeFileBeneath(opts_.dir, rel, pageType(rel));
  r.headers.Set("Cache-Control", "no-cache");
  return r;
}

ServerResponse Console::api(ServerRequest& req, const std::vector<std::string>& p) {
  const std::string_view m = req.method;
  // GET state
  if (p.size() == 1 && p[0] == "state") {
    if (m != "GET") return http::TextError(405, "method not allowed");
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return json(200, cp_.ConsoleState(now.count()));
  }
  if (p.size() < 4 || p[0] != "nodes") return http::NotFound();
  // POST nodes/<id>/channels/<pipeline>/<raise|stop|start>
  if (p.size() == 5 && p[2] == "channels") {
    if (m != "POST") return http::TextError(405, "method not allowed");
    auto edited = cp_.EditChannel(p[1], p[3], p[4]);
    if (!edited) return http::TextError(409, edited.error().message());
    return json(200, *edited);
  }
  // POST nodes/<id>/preview/<slug>; GET nodes/<id>/preview/<slug>/<file>
  if (p[2] == "preview" && (p.size() == 4 || p.size() == 5)) {
    return preview(req, p[1], p[3], p.size() == 5 ? p[4] : "");
  }
  return http::NotFound();
}

ServerResponse Console::preview(ServerRequest& req, const std::string& node,
                                const std::string& slug, const std::string& file) {
  bool start = file.empty();
  if (req.method != (start ? "POST" : "GET")) return http::TextError(405, "method not allowed");
  if (!plainName(slug) || (!start && !plainName(file))) {
    return http::TextError(400, "bad channel or file name");
  }
  auto ep = cp_.Endpoint(node);
  if (!ep) return http::TextError(404, "unknown node");
  if (ep->url.empty()) return http::TextError(409, "no endpoint is configured for this node");
  std::string path = "/preview/" + slug + (start ? "" : "/" + file);
  auto answer = CallNode(*ep, req.method, path, kMaxPreviewFile);
  if (!answer) {
    log_.Printf("preview {} of {}: {}", slug, node, answer.error());
    return http::TextError(502, answer.error().message());
  }
  if (Recorder* rec = cp_.recorder()) {
    rec->Add({"cp-to-node", req.method, path, answer->status, "", "", answer->contentType,
              answer->body});
  }
  // The playlist's name, to be fetched beside this route.
  if (start && answer->status == 202) return json(200, {{"playlist", "index.m3u8"}});
  ServerResponse r;
  r.status = answer->status;
  r.headers.Set("Content-Type",
                answer->contentType.empty() ? "application/octet-stream" : answer->contentType);
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(answer->body);
  return r;
}

}  // namespace quorvex::devcp
