#include "console.h"

#include <cctype>
#include <chrono>

#include "previewcheck.h"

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

// The page may load only its own files and call only this server; what a
// node wrote can never be run as script, whatever the page does with it.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; connect-src 'self'; media-src 'self' blob:; frame-ancestors 'none'";

// A node's own words in an error of ours: one line, printable, short.
std::string nodeText(std::string_view body) {
  std::string out;
  for (char c : body.substr(0, 200)) {
    out += std::isprint(static_cast<unsigned char>(c)) ? c : ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A node's answer that is not content. Statuses that describe the preview
// itself keep their meaning; any other (a refused credential, a server
// error) is the node's failure, not the operator's: a 401 or 403 passed on
// would read as the console's own token refused.
ServerResponse nodeRefusal(const std::string& node, std::string_view method, std::string_view path,
                           const NodeAnswer& a) {
  std::string said = nodeText(a.body);
  switch (a.status) {
    case 400:
    case 404:
    case 409:
    case 429:
      return http::TextError(a.status, fmt::format("node {}: {}", node, said));
    default:
      return http::TextError(502, fmt::format("node {} answered {} to {} {}{}{}", node, a.status,
                                              method, path, said.empty() ? "" : ": ", said));
  }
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
  r.headers.Set("Content-Security-Policy", std::string(kPagePolicy));
  r.headers.Set("X-Content-Type-Options", "nosniff");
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
  if (!PlainName(slug) || (!start && !PlainName(file))) {
    return http::TextError(400, "bad channel or file name");
  }
  auto ep = cp_.Endpoint(node);
  if (!ep) return http::TextError(404, "unknown node");
  if (ep->url.empty()) return http::TextError(409, "no endpoint is configured for this node");
  std::string path = "/preview/" + slug + (start ? "" : "/" + file);
  auto answer = CallNode(*ep, req.method, path, kMaxPreviewFile);
  if (!answer) {
    log_.Printf("preview {} of {}: {}", slug, node, answer.error());
    return http::TextError(502, fmt::format("node {}: {}", node, answer.error().message()));
  }
  if (Recorder* rec = cp_.recorder()) {
    rec->Add({"cp-to-node", req.method, path, answer->status, "", "", answer->contentType,
              answer->body});
  }
  if (start) {
    // The playlist's name, to be fetched beside this route.
    if (answer->status == 202) return json(200, {{"playlist", "index.m3u8"}});
    return nodeRefusal(node, req.method, path, *answer);
  }
  if (answer->status != 200) return nodeRefusal(node, req.method, path, *answer);
  if (auto why = RefusePreviewFile(file, answer->contentType, answer->body)) {
    log_.Printf("preview {} of {}: refused: {}", slug, node, *why);
    return http::TextError(502, fmt::format("node {}: {}", node, *why));
  }
  ServerResponse r;
  r.headers.Set("Content-Type", MediaType(answer->contentType));
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(answer->body);
  return r;
}

}  // namespace quorvex::devcp
