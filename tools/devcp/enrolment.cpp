/*
 * Takes a machine from its first registration to a node identity. Register files a row under the
 * claim code, an operator settles it through Admin and decide, and the machine polls Status until
 * it learns the outcome. A row leaves "pending" once and is not changed by these calls afterwards.
 * mu_ guards the rows and stays locked while decide calls add_, which takes the control plane's
 * node lock; code holding that lock must therefore not call in here.
 */
#include "enrolment.h"

#include <openssl/rand.h>

#include <filesystem>

#include "base/json.h"
#include "devcp.h"

namespace quorvex::devcp {

namespace {

using http::ServerRequest;
using http::ServerResponse;

ServerResponse jsonAnswer(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // On failure the result is empty, which callers must test for; otherwise it has two digits for
  // each byte.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // The high half comes first, so the byte 0xAF gives "af". c has to be unsigned: a negative
    // value would index before the table.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string formDecode(std::string_view s) {
  std::string plus(s);
  // Pluses are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // gives "a b+c".
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  // Text that cannot be unescaped counts as empty.
  return http::UnescapePath(plus).value_or("");
}

}  // namespace

base::Result<std::string> RandomToken() {
  // 32 random bytes, written as 64 hex digits.
  std::string t = randomHex(32);
  if (t.empty()) return base::Fail(base::Error("devcp: random source failed"));
  return t;
}

std::string QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    // The query is split before it is decoded, so an escaped "&" or "=" stays part of its value.
    // The first match wins: for "b", "a=1&b=2&b=3" gives "2". A missing key and an empty value
    // look the same to the caller.
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
  }
  return "";
}

Enrolment::Enrolment(EnrolOptions opts, AddNode add, const base::Logger& log)
    : opts_(std::move(opts)), add_(std::move(add)), log_(log) {}

ServerResponse Enrolment::Register(ServerRequest& req) {
  if (req.method != "POST") return http::TextError(405, "method not allowed");
  auto doc = base::json::Parse(req.body);
  Row row;
  base::Status st = doc ? base::Status() : base::Status(base::Fail(doc.error()));
  if (st) {
    base::json::ObjectReader r(*doc, "RegisterRequest");
    r.String("claim_code", row.claimCode);
    r.String("fingerprint", row.fingerprint);
    r.String("hostname", row.hostname);
    r.String("ipv4", row.ipv4);
    r.String("tls_cert", row.tlsCert);
    st = r.status();
  }
  // The status is tested first because doc holds no value after a failed parse.
  if (!st || !doc->is_object()) return http::TextError(400, "body is not a registration");
  // The host name and the address are optional and only shown to the operator.
  if (row.claimCode.empty() || row.fingerprint.empty() || row.tlsCert.empty()) {
    return http::TextError(400, "claim_code, fingerprint and tls_cert are required");
  }
  row.registeredAt = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string state;
  {
    std::lock_guard lk(mu_);
    auto it = rows_.find(row.claimCode);
    if (it != rows_.end() && it->second.fingerprint != row.fingerprint) {
      // Another machine showing the same code must not take over the row.
      log_.Printf("enrol: {} registered again from another fingerprint; refused", row.claimCode);
      return http::TextError(409, "claim code registered by another machine");
    }
    if (it == rows_.end()) {
      it = rows_.emplace(row.claimCode, row).first;
      log_.Printf("enrol: {} pending (host {}, ipv4 {})", row.claimCode,
                  row.hostname.empty() ? "-" : row.hostname, row.ipv4.empty() ? "-" : row.ipv4);
    } else if (it->second.state == "pending") {
      // A re-registration refreshes what the node reports about itself.
      row.state = "pending";
      // The whole row is replaced, registration time included. A settled row is left alone,
      // because overwriting it would lose the node id and secret that Status still has to deliver.
      it->second = row;
    }
    // A machine that registers again after the decision learns the settled state here, but gets
    // its secret only from Status.
    state = it->second.state;
  }
  base::json::Writer w;
  w.BeginObject().Key("status").String(state).Key("poll_after").Int(opts_.pollAfterSeconds);
  w.EndObject();
  return jsonAnswer(202, w.Take());
}

ServerResponse Enrolment::Status(ServerRequest& req) {
  if (req.method != "GET") return http::TextError(405, "method not allowed");
  std::string code = QueryValue(req.rawQuery, "claim_code");
  std::string fp = QueryValue(req.rawQuery, "fingerprint");
  Row row;
  {
    std::lock_guard lk(mu_);
    auto it = rows_.find(code);
    // The pair is the only credential before adoption: both must match.
    if (it == rows_.end() || code.empty() || it->second.fingerprint != fp) {
      // An unknown code and a wrong fingerprint get the same answer, so the reply does not tell
      // which codes exist.
      return http::TextError(404, "no pending enrolment for this claim code and fingerprint");
    }
    row = it->second;
  }
  base::json::Writer w;
  w.BeginObject().Key("status").String(row.state);
  // The id and secret are sent on every poll after the approval, so a machine that lost one answer
  // can ask again.
  if (row.state == "approved") {
    w.Key("node_id").String(row.nodeID).Key("node_secret").String(row.secret);
  }
  w.EndObject();
  return jsonAnswer(200, w.Take());
}

ServerResponse Enrolment::Admin(ServerRequest& req) {
  // Tested before the comparison: with an empty token the expected value would be a bare "Bearer
  // ", which a request could match.
  if (opts_.adminToken.empty()) return http::TextError(404, "admin routes are off (no token)");
  auto got = req.headers.Get("Authorization");
  if (!got || !SecretEqual(*got, "Bearer " + opts_.adminToken)) {
    log_.Printf("{} {}: unauthorized", req.method, req.path);
    return http::TextError(401, "unauthorized");
  }
  if (req.path == "/admin/enrol") {
    if (req.method != "GET") return http::TextError(405, "method not allowed");
    return list();
  }
  constexpr std::string_view prefix = "/admin/enrol/";
  // substr throws when the path is shorter than the prefix. The bare "/admin/enrol" is handled
  // above, so only paths under the prefix may be routed here.
  std::string action = req.path.substr(prefix.size());
  if (action != "adopt" && action != "reject" && action != "expire") return http::NotFound();
  if (req.method != "POST") return http::TextError(405, "method not allowed");
  return decide(action, req.body);
}

ServerResponse Enrolment::list() {
  base::json::Writer w;
  w.BeginArray();
  std::lock_guard lk(mu_);
  // The node secrets are left out of the listing.
  for (const auto& [code, r] : rows_) {
    w.BeginObject();
    w.Key("claim_code").String(r.claimCode);
    w.Key("state").String(r.state);
    w.Key("fingerprint").String(r.fingerprint);
    w.Key("hostname").String(r.hostname);
    w.Key("ipv4").String(r.ipv4);
    w.Key("node_id").String(r.nodeID);
    w.Key("registered_at").Int(r.registeredAt);
    w.EndObject();
  }
  w.EndArray();
  return jsonAnswer(200, w.Take());
}

ServerResponse Enrolment::decide(const std::string& action, const std::string& body) {
  auto doc = base::json::Parse(body);
  std::string code, nodeID, desired;
  base::Status st = doc ? base::Status() : base::Status(base::Fail(doc.error()));
  if (st) {
    base::json::ObjectReader r(*doc, "decision");
    r.String("claim_code", code);
    r.String("node_id", nodeID);
    r.String("desired", desired);
    st = r.status();
  }
  if (!st || !doc->is_object() || code.empty()) {
    return http::TextError(400, "body must be {\"claim_code\":...}");
  }
  // Held to the end, so two decisions on one code cannot both find it pending; the second gets
  // 409.
  std::lock_guard lk(mu_);
  auto it = rows_.find(code);
  if (it == rows_.end()) return http::TextError(404, "no enrolment with this claim code");
  Row& row = it->second;
  if (row.state != "pending") return http::TextError(409, "enrolment is already " + row.state);
  if (action == "adopt") {
    if (nodeID.empty()) nodeID = "node-" + randomHex(4);
    // An empty path stays empty, and the node is then served the inline document that AddNode
    // builds.
    if (!desired.empty() && std::filesystem::path(desired).is_relative()) {
      desired = (std::filesystem::path(opts_.desiredDir) / desired).string();
    }
    std::string secret = randomHex(32);  // same strength as RandomToken
    // A bare "node-" means that the random part of the generated id came back empty.
    if (secret.empty() || nodeID == "node-") return http::TextError(500, "random source failed");
    // The node is added before the row changes. If the id is taken, the row stays pending and the
    // operator can adopt it again under another id.
    if (auto added = add_(nodeID, secret, desired); !added) {
      return http::TextError(409, added.error().message());
    }
    row.nodeID = nodeID;
    row.secret = std::move(secret);
    row.state = "approved";
    log_.Printf("enrol: {} adopted as {}", code, nodeID);
  } else {
    row.state = action == "reject" ? "rejected" : "expired";
    log_.Printf("enrol: {} {}", code, row.state);
  }
  base::json::Writer w;
  w.BeginObject().Key("claim_code").String(code).Key("state").String(row.state);
  // Empty after a rejection or an expiry, since only adoption sets it.
  w.Key("node_id").String(row.nodeID).EndObject();
  return jsonAnswer(200, w.Take());
}

}  // namespace quorvex::devcp
