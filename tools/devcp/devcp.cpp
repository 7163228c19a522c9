/*
 * Answers node and admin calls: serveNode splits the raw path into a node id and a call, looks the
 * call up in a table, checks the bearer, and then serves the desired document or takes or returns
 * a report. Nodes come from the config or, at run time, from enrolment, which calls back into
 * AddNode. nodesMu_ covers only the lookup in the node map, mu_ the cached files and reports, and
 * editMu_ a whole edit. EditChannel writes only to disk; the next desiredBytes call sees the
 * changed file and loads it. recorder_ and fault_ are read without a lock, so they must be set
 * before requests are served.
 */
#include "devcp.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/json.h"
#include "contract/desired.h"
#include "contract/reports.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::devcp {

// With the report cap at 256 the history must have room for at least 512 streams; raising one
// limit without the other stops the build here.
static_assert(History::kMaxStreams >= 2 * ControlPlane::kMaxReportStreams,
              "the history keeps a whole report and the one before it");

namespace {

using http::ServerRequest;
using http::ServerResponse;

ServerResponse jsonBody(std::string bytes) {
  ServerResponse r;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(bytes);
  return r;
}

ServerResponse noContent() {
  ServerResponse r;
  r.status = 204;
  return r;
}

// Splits "<id>/<call>" of a raw (still escaped) path; the id is one escaped
// segment, so an id holding "/" arrives as %2F.
bool splitNodePath(std::string_view rawRest, std::string& id, std::string& call) {
  // The split comes before the unescaping: "a%2Fb/health" gives the id "a/b" and the call
  // "health", whereas unescaping first would end the id at "a".
  size_t slash = rawRest.find('/');
  if (slash == std::string_view::npos) return false;
  auto dec = http::UnescapePath(rawRest.substr(0, slash));
  if (!dec || dec->empty()) return false;
  id = std::move(*dec);
  call = std::string(rawRest.substr(slash + 1));
  // A second slash, as in "n1/health/x", is refused. The call is not unescaped, so it has to match
  // the table byte for byte.
  return call.find('/') == std::string::npos;
}

// Whether doc reads as the record T: every member of the type the contract
// gives it (members it does not name are left alone).
template <class T>
base::Status readsAs(const base::json::Value& doc) {
  // The filled record is thrown away; only the status of reading it counts, and callers go on
  // working with the JSON document.
  T record{};
  return base::json::ReadRecord(doc, record);
}

// The pipeline's next generation; its generation must be a whole number
// below the largest one (anything else would be counted as 0 or wrap around,
// lowering what it should raise). None yet: 1.
base::Result<std::int64_t> nextGeneration(const base::json::Value& p) {
  auto g = p.find("generation");
  // An explicit null counts as no generation at all, so both give 1, while a stored 4 gives 5.
  if (g == p.end() || g->is_null()) return 1;
  auto gen = base::json::ToInt(*g);
  if (!gen) return base::Failf("generation {} is not a whole number", g->dump());
  // This has to be tested before the addition below, because overflow of a signed integer is
  // undefined.
  if (*gen == std::numeric_limits<std::int64_t>::max()) {
    return base::Failf("generation {} cannot be raised", *gen);
  }
  return *gen + 1;
}

// A health report's streams are few enough to keep (see kMaxReportStreams).
base::Status fewStreams(const base::json::Value& health) {
  // Only the count is judged: a report of 256 streams passes and one of 257 does not. A missing or
  // non-array member passes too, since postReport has already checked the types by the time it
  // asks.
  auto streams = health.find("streams");
  if (streams == health.end() || !streams->is_array() ||
      streams->size() <= ControlPlane::kMaxReportStreams) {
    return {};
  }
  return base::Failf("{} streams, more than the {} kept", streams->size(),
                     ControlPlane::kMaxReportStreams);
}

}  // namespace

bool SecretEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // The digests have the same size whatever the inputs were, which the comparison needs, as it
  // takes one length for both sides.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// Loads all nodes or none: the first node that breaks a rule fails the whole config, with the path
// in the message.
base::Result<std::vector<NodeConfig>> LoadConfig(const std::string& path) {
  auto text = fsatomic::ReadFile(path, fsatomic::kSmallFileLimit);
  if (!text) return base::Failf("devcp: config: {}", text.error());
  auto doc = base::json::Parse(*text);
  if (!doc) return base::Failf("devcp: config {}: {}", path, doc.error());
  std::optional<std::vector<NodeConfig>> nodes;
  base::json::ObjectReader r(*doc, "config");
  r.List("nodes", nodes, [](const base::json::Value& v, NodeConfig& n) -> base::Status {
    base::json::ObjectReader nr(v, "node");
    nr.String("id", n.id);
    nr.String("secret", n.secret);
    nr.String("desired", n.desiredPath);
    nr.String("endpoint", n.endpoint);
    nr.String("endpoint_cert", n.endpointCert);
    return nr.status();
  });
  if (auto st = r.status(); !st) return base::Failf("devcp: config {}: {}", path, st.error());
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A list that was left unset counts as no nodes, not as an error.
  std::vector<NodeConfig> out = nodes.value_or(std::vector<NodeConfig>{});
  for (auto& n : out) {
    if (n.id.empty()) return base::Failf("devcp: config {}: a node has no id", path);
    for (std::string* p : {&n.desiredPath, &n.endpointCert}) {
      // For a config at "/etc/cp/nodes.json", "n1.json" becomes "/etc/cp/n1.json". An empty path
      // must stay empty: joined to the directory it would name the directory itself and no longer
      // mean "not set".
      if (!p->empty() && std::filesystem::path(*p).is_relative()) *p = (dir / *p).string();
    }
    // Refused at load time, so a missing certificate shows up here and not at the first preview. A
    // certificate without an endpoint is accepted.
    if (!n.endpoint.empty() && n.endpointCert.empty()) {
      return base::Failf("devcp: config {}: node {} has an endpoint but no endpoint_cert", path,
                         n.id);
    }
  }
  return out;
}

// One row of the table in serveNode. serve is a plain function pointer, so a row's lambda can
// capture nothing and is handed the control plane, the node and the request instead.
struct ControlPlane::NodeCall {
  std::string_view prefix;
  std::string_view method;
  std::string_view call;
  ServerResponse (*serve)(ControlPlane&, const Node&, ServerRequest&);
};

ControlPlane::ControlPlane(std::vector<NodeConfig> nodes, const base::Logger& log,
                           EnrolOptions enrol, const base::TimeSource& time)
    : log_(log), time_(time) {
  for (auto& n : nodes) {
    // Without a secret this stays empty and does not become a bare "Bearer ", because authorize
    // refuses a node by testing for the empty string.
    std::string expected = n.secret.empty() ? "" : "Bearer " + n.secret;
    // The id is copied first, since n is moved into the map's value in the same call that needs
    // the key. When two nodes share an id, emplace keeps the first.
    std::string id = n.id;
    nodes_.emplace(std::move(id), Node{std::move(n), std::move(expected), ""});
  }
  // The callback holds this object's address, so the control plane must not be moved once it is
  // built.
  enrol_ = std::make_unique<Enrolment>(
      std::move(enrol),
      [this](const std::string& id, const std::string& secret, const std::string& desired) {
        // Adopted nodes get neither an endpoint nor a certificate; Endpoint then returns empty
        // strings for them.
        return AddNode(NodeConfig{id, secret, desired, "", ""});
      },
      log_);
}

std::size_t ControlPlane::NodeCount() const {
  std::shared_lock lk(nodesMu_);
  return nodes_.size();
}

base::Status ControlPlane::AddNode(NodeConfig n) {
  // Stricter than the config, where a node without a secret is accepted but can never
  // authenticate.
  if (n.id.empty() || n.secret.empty())
    return base::Fail(base::Error("a node needs an id and a secret"));
  base::json::Writer w;
  w.BeginObject().Key("node_id").String(n.id).Key("pipelines").BeginArray().EndArray().EndObject();
  // For a node "n1" without a file this is {"node_id":"n1","pipelines":[]}. With a file it must be
  // empty, because desiredBytes prefers the inline document and would never look at the file.
  std::string inlineDoc = n.desiredPath.empty() ? w.Take() : "";
  std::string expected = "Bearer " + n.secret;
  std::string id = n.id;
  // The strings are built before the exclusive lock is taken, to keep it short. The check and the
  // insertion share the lock, so two adoptions cannot both get the same id.
  std::unique_lock lk(nodesMu_);
  if (nodes_.contains(id)) return base::Failf("node id {} is taken", id);
  nodes_.emplace(std::move(id), Node{std::move(n), std::move(expected), std::move(inlineDoc)});
  return {};
}

void ControlPlane::Register(http::Router& router) {
  router.Handle("/api/node/", [this](ServerRequest& req) {
    return recorded(req, [this](ServerRequest& r) { return serveNode(r); });
  });
  // Admin calls are not wrapped in recorded(), which labels what it logs as traffic from node to
  // control plane.
  router.Handle("/admin/node/", [this](ServerRequest& req) { return serveNode(req); });
  // serveNode would read "/api/node/enrol/status" as the call "status" of a node named "enrol", so
  // the enrolment paths have handlers of their own.
  router.Handle("/api/node/enrol", [this](ServerRequest& req) {
    return recorded(req, [this](ServerRequest& r) { return enrol_->Register(r); });
  });
  router.Handle("/api/node/enrol/status", [this](ServerRequest& req) {
    return recorded(req, [this](ServerRequest& r) { return enrol_->Status(r); });
  });
  for (const char* p : {"/admin/enrol", "/admin/enrol/"}) {
    router.Handle(p, [this](ServerRequest& req) { return enrol_->Admin(req); });
  }
}

const ControlPlane::Node* ControlPlane::authorize(const ServerRequest& req,
                                                  std::string_view id) const {
  std::shared_lock lk(nodesMu_);
  auto it = nodes_.find(std::string(id));
  auto got = req.headers.Get("Authorization");
  // Unknown nodes and nodes without a secret are refused like a wrong secret.
  if (it == nodes_.end() || it->second.expected.empty() || !got) return nullptr;
  // The whole header value is compared, so the spelling of "Bearer" and the single space after it
  // count as much as the secret.
  return SecretEqual(*got, it->second.expected) ? &it->second : nullptr;
}

ServerResponse ControlPlane::serveNode(ServerRequest& req) {
  // The calls served under each node; a new call is one more line here.
  using CP = ControlPlane;
  static const NodeCall calls[] = {
      {"/api/node/", "GET", "desired",
       [](CP& cp, const Node& n, ServerRequest&) { return cp.desired(n); }},
      {"/api/node/", "POST", "health",
       [](CP& cp, const Node& n, ServerRequest& r) { return cp.postReport(n, r, false); }},
      {"/api/node/", "POST", "caps",
       [](CP& cp, const Node& n, ServerRequest& r) { return cp.postReport(n, r, true); }},
      {"/admin/node/", "GET", "health",
       [](CP& cp, const Node& n, ServerRequest&) { return cp.readReport(n, false); }},
      {"/admin/node/", "GET", "caps",
       [](CP& cp, const Node& n, ServerRequest&) { return cp.readReport(n, true); }},
  };
  std::string_view raw = req.target;
  // Without a "?" find gives npos and substr keeps the whole target; "/api/node/n1/desired?x=1" is
  // cut to "/api/node/n1/desired".
  raw = raw.substr(0, raw.find('?'));
  for (std::string_view prefix : {"/api/node/", "/admin/node/"}) {
    if (!raw.starts_with(prefix)) continue;
    std::string id, call;
    if (!splitNodePath(raw.substr(prefix.size()), id, call)) return http::NotFound();
    const NodeCall* match = nullptr;
    bool pathKnown = false;
    for (const auto& c : calls) {
      if (c.prefix != prefix || c.call != call) continue;
      // A known path with the wrong method is kept apart from an unknown one: POST to
      // "/api/node/n1/desired" gets 401 without the bearer and 405 with it, while an unknown call
      // gets 404 either way.
      pathKnown = true;
      if (c.method == req.method) match = &c;
    }
    if (!pathKnown) return http::NotFound();
    // The credential is checked before the method, so nothing about a node
    // is told to a caller without it.
    const Node* node = authorize(req, id);
    if (node == nullptr) {
      log_.Printf("{} {}: unauthorized", req.method, req.path);
      return http::TextError(401, "unauthorized");
    }
    if (match == nullptr) return http::TextError(405, "method not allowed");
    // Faults apply to node calls only and come after the bearer check, so the admin routes keep
    // showing the real reports.
    if (fault_ != nullptr && prefix == "/api/node/") {
      std::optional<std::string> doc;
      // Only this call has a document to hand over. If it cannot be read, the fault file is given
      // a null pointer.
      if (call == "desired") {
        if (auto b = desiredBytes(*node)) doc = std::move(*b);
      }
      // When the fault file has no answer for this request, the call goes on as usual.
      if (auto r = fault_->Answer(req, doc ? &*doc : nullptr)) return std::move(*r);
    }
    return match->serve(*this, *node, req);
  }
  return http::NotFound();
}

ServerResponse ControlPlane::recorded(ServerRequest& req, const http::Handler& serve) {
  if (recorder_ == nullptr) return serve(req);
  std::string reqBody = req.body;  // the handler may take it
  ServerResponse resp = serve(req);
  // Logged once the answer is known, so refusals such as a 401 from serveNode are recorded as
  // well.
  recorder_->Add({"node-to-cp", req.method, req.path, resp.status,
                  req.headers.Get("Content-Type").value_or(""), reqBody,
                  resp.headers.Get("Content-Type").value_or(""), resp.body});
  return resp;
}

ServerResponse ControlPlane::desired(const Node& node) {
  auto bytes = desiredBytes(node);
  // The error side already holds the finished answer, a 404 or a 500.
  if (!bytes) return std::move(bytes.error());
  return jsonBody(std::move(*bytes));
}

std::expected<std::string, ServerResponse> ControlPlane::desiredBytes(const Node& node) {
  if (!node.inlineDesired.empty()) return node.inlineDesired;
  const std::string& path = node.cfg.desiredPath;
  if (path.empty()) return std::unexpected(http::TextError(404, "no desired state for this node"));
  struct stat st {};
  // A file that is gone gives 404 at once, even if a good copy is cached. The cache is the
  // fallback only for a file that exists but cannot be read or parsed.
  if (::stat(path.c_str(), &st) != 0) {
    log_.Printf("desired for {}: {} is missing", node.cfg.id, path);
    return std::unexpected(http::TextError(404, "no desired state for this node"));
  }
  std::lock_guard lk(mu_);
  FileState& f = files_[node.cfg.id];
  std::int64_t mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The time alone is not enough: a file swapped in by a rename can carry the same time and size,
  // but has another inode.
  bool changed = !f.loaded || f.mtimeNs != mtimeNs || f.size != st.st_size ||
                 f.inode != std::int64_t(st.st_ino);
  if (changed) {
    // When the read or the parse fails, f is left untouched, so the stamps still differ and the
    // next call tries again.
    auto bytes = fsatomic::ReadFile(path, contract::kDesiredMaxBytes);
    auto doc = bytes ? base::json::Parse(*bytes) : base::Result<base::json::Value>();
    if (!bytes) {
      log_.Printf("desired for {}: {}", node.cfg.id, bytes.error());
    } else if (!doc || !doc->is_object()) {
      // A file caught half-edited: keep serving the last good document.
      log_.Printf("desired for {}: {} is not a JSON object; keeping the previous one", node.cfg.id,
                  path);
    } else {
      // The stamps are those taken before the read. If the file changes between the two, the next
      // stat differs from them and the file is loaded again; stamps taken after the read could
      // hide that change.
      f = FileState{true, mtimeNs, std::int64_t(st.st_size), std::int64_t(st.st_ino),
                    std::move(*bytes)};
      log_.Printf("desired for {}: loaded {} ({} bytes)", node.cfg.id, path, f.bytes.size());
    }
  }
  // Reached without a document only if no version of the file has loaded since the start.
  if (!f.loaded) return std::unexpected(http::TextError(500, "desired state unreadable"));
  return f.bytes;
}

ServerResponse ControlPlane::postReport(const Node& node, ServerRequest& req, bool caps) {
  auto doc = base::json::Parse(req.body);
  if (!doc || !doc->is_object()) return http::TextError(400, "body is not a JSON object");
  std::string_view kind = caps ? "caps" : "health";
  // Only a report of the contract's types is kept: the console draws what is
  // kept, and a node is no more trusted than its report is well-formed.
  auto typed = caps ? readsAs<contract::CapsReport>(*doc) : readsAs<contract::HealthReport>(*doc);
  // The streams are counted only after the types have been found right, so a type error is the one
  // reported.
  if (typed && !caps) typed = fewStreams(*doc);
  if (!typed) {
    log_.Printf("{} from {}: refused: {}", kind, node.cfg.id, typed.error());
    return http::TextError(400, fmt::format("{} report: {}", kind, typed.error().message()));
  }
  log_.Printf("{} from {}: {} bytes, {} keys", kind, node.cfg.id, req.body.size(), doc->size());
  // The time of receipt by this server's clock; a time inside the report is not used.
  std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_.WallNow().time_since_epoch())
          .count();
  // The body is moved only after its last use, the size in the log line above. The string is const
  // and shared, so a console copy taken earlier keeps its old bytes when a new report replaces the
  // pointer.
  auto bytes = std::make_shared<const std::string>(std::move(req.body));
  std::lock_guard lk(mu_);
  Reports& r = reports_[node.cfg.id];
  if (caps) {
    r.caps = std::move(bytes);
    r.capsAtMs = nowMs;
  } else {
    // Only health reports go into the history; of the caps just the latest is kept.
    r.history.Add(nowMs, *doc);
    r.health = std::move(bytes);
    r.healthAtMs = nowMs;
  }
  return noContent();
}

ServerResponse ControlPlane::readReport(const Node& node, bool caps) {
  std::lock_guard lk(mu_);
  // find is used rather than [], so asking about a node that never reported does not create an
  // entry for it.
  auto it = reports_.find(node.cfg.id);
  const std::shared_ptr<const std::string>* body = nullptr;
  if (it != reports_.end()) body = caps ? &it->second.caps : &it->second.health;
  // Covers both a node without an entry and one that has sent only the other kind of report.
  if (body == nullptr || !*body) return http::TextError(404, "no report yet");
  return jsonBody(**body);
}

namespace {

// A stored report as JSON, or null when there is none (or it no longer parses).
base::json::Value parsedOrNull(const std::shared_ptr<const std::string>& bytes) {
  if (!bytes) return nullptr;
  auto doc = base::json::Parse(*bytes);
  return doc ? std::move(*doc) : base::json::Value(nullptr);
}

base::json::Value secondsOrNull(std::int64_t ms) {
  // 0 is the default of a time never set and becomes null; 1500 becomes 1.5.
  return ms == 0 ? base::json::Value(nullptr) : base::json::Value(ms / 1000.0);
}

}  // namespace

base::json::Value ControlPlane::ConsoleState(std::int64_t nowMs) {
  std::vector<const Node*> nodes;
  {
    // The lock is dropped once the pointers are collected, so adding a node does not wait for the
    // file reads below.
    std::shared_lock lk(nodesMu_);
    for (const auto& [id, n] : nodes_) nodes.push_back(&n);
  }
  // The map has no fixed order; sorting by id keeps the nodes in the same place from one poll to
  // the next.
  std::ranges::sort(nodes, {}, [](const Node* n) { return n->cfg.id; });
  base::json::Value out = base::json::Value::array();
  for (const Node* n : nodes) {
    base::json::Value desiredDoc = nullptr;
    // A node whose document cannot be served is still listed, with null as its desired state.
    if (auto bytes = desiredBytes(*n)) {
      if (auto doc = base::json::Parse(*bytes)) desiredDoc = std::move(*doc);
    }
    base::json::Value node = {{"id", n->cfg.id},
                              {"has_endpoint", !n->cfg.endpoint.empty()},
                              {"editable", !n->cfg.desiredPath.empty()},
                              {"desired", std::move(desiredDoc)}};
    // Stays at its defaults for a node that never reported, which gives null for both reports and
    // both times.
    Reports r;
    {
      std::lock_guard lk(mu_);
      if (auto it = reports_.find(n->cfg.id); it != reports_.end()) r = it->second;
    }
    node.update({{"health", parsedOrNull(r.health)},
                 {"health_at", secondsOrNull(r.healthAtMs)},
                 {"caps", parsedOrNull(r.caps)},
                 {"caps_at", secondsOrNull(r.capsAtMs)},
                 {"history", r.history.ToJSON()}});
    out.push_back(std::move(node));
  }
  return {{"now", nowMs / 1000.0}, {"nodes", std::move(out)}};
}

base::Result<base::json::Value> ControlPlane::EditChannel(const std::string& id,
                                                          const std::string& pipeline,
                                                          std::string_view action) {
  if (action != "raise" && action != "stop" && action != "start") {
    return base::Failf("unknown action {:?}", action);
  }
  std::string path;
  {
    std::shared_lock lk(nodesMu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return base::Failf("unknown node {}", id);
    path = it->second.cfg.desiredPath;
  }
  if (path.empty()) return base::Failf("node {} has no desired-state file to edit", id);
  // Held from the read to the write. Otherwise two raises could both read generation 4 and both
  // write 5, losing one.
  std::lock_guard lk(editMu_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Failf("{} is missing", path);
  // Read from disk and not through desiredBytes, whose fallback to the last good document would
  // let an edit overwrite a file that is half-edited.
  auto bytes = fsatomic::ReadFile(path, contract::kDesiredMaxBytes);
  if (!bytes) return base::Failf("read {}: {}", path, bytes.error());
  auto doc = base::json::Parse(*bytes);
  if (!doc || !doc->is_object()) return base::Failf("{} is not a JSON object", path);
  auto pls = doc->find("pipelines");
  if (pls == doc->end() || !pls->is_array()) return base::Failf("node {} has no pipelines", id);
  for (auto& p : *pls) {
    auto pid = p.find("id");
    // Entries that are not objects or have another id are passed over; the first match is edited
    // and ends the search.
    if (!p.is_object() || pid == p.end() || *pid != pipeline) continue;
    if (action == "raise") {
      auto next = nextGeneration(p);
      if (!next) return base::Failf("pipeline {} of node {}: {}", pipeline, id, next.error());
      // p refers into doc, so the change is part of what is dumped below. Stop and start leave the
      // generation as it is.
      p["generation"] = *next;
    } else if (action == "stop") {
      p["command"] = "stop";
    } else {
      // Starting means having no command member, so the key is removed rather than set to another
      // word.
      p.erase("command");
    }
    // The file keeps the mode the operator gave it; the umask that applies
    // when the new file is made could take bits away, hence the chmod.
    mode_t mode = st.st_mode & 07777;
    // The whole document is written back: members this tool does not know
    // stay as they were.
    if (auto w = fsatomic::WriteFile(path, doc->dump() + "\n", mode); !w) {
      return base::Failf("write {}: {}", path, w.error());
    }
    // For a regular file with st_mode 0100640 the mask leaves 0640. A failure is only logged,
    // since the new content is already in place and the edit has taken effect.
    if (::chmod(path.c_str(), mode) != 0) {
      log_.Printf("desired for {}: chmod {:o} {}: {}", id, mode, path, std::strerror(errno));
    }
    log_.Printf("desired for {}: {} of pipeline {}", id, action, pipeline);
    return p;
  }
  return base::Failf("node {} has no pipeline {}", id, pipeline);
}

std::optional<NodeEndpoint> ControlPlane::Endpoint(const std::string& id) const {
  std::shared_lock lk(nodesMu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  // The strings are copied, so the caller can use them without the lock. A known node without an
  // endpoint gives an empty address, not nullopt.
  return NodeEndpoint{it->second.cfg.endpoint, it->second.cfg.endpointCert, it->second.cfg.secret};
}

}  // namespace quorvex::devcp
