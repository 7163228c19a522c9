/*
 * Turns one command line into one HTTP request to the control plane's enrolment routes and prints
 * the answer. The arguments are checked in full before the token and CA files are read, and both
 * files are read before anything is sent. The verb picks the request: list is a GET without a
 * body, the others POST a JSON object to a path ending in the verb. Problems found before sending
 * go through usage() and return 2, and those after it return 1.
 */
#include "admin.h"

#include <fmt/format.h>

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "cpclient/pinned.h"
#include "enrol/claimcode.h"
#include "fsatomic/read.h"
#include "http/client.h"

namespace quorvex::devcp {

namespace {

constexpr std::string_view kUsage =
    R"(usage: quorvex-devcp enrol list   --url URL --ca FILE --admin-token-file FILE
       quorvex-devcp enrol adopt  CLAIM-CODE [--node-id ID] [--desired FILE] --url URL --ca FILE --admin-token-file FILE
       quorvex-devcp enrol reject CLAIM-CODE --url URL --ca FILE --admin-token-file FILE
       quorvex-devcp enrol expire CLAIM-CODE --url URL --ca FILE --admin-token-file FILE

  --url               the running control plane ("https://127.0.0.1:9443")
  --ca                its CA certificate (the server's --ca-out)
  --admin-token-file  its admin token (the server's --admin-token-file)
  --node-id           the id to give the adopted node (default: node-<random>)
  --desired           the adopted node's desired-state file, relative to the
                      server's config directory (default: an empty document)
)";

// Also used for an unreadable token file, a CA that does not load and a URL that does not parse,
// so these exit with 2 as well.
int usage(std::string_view msg) {
  fmt::print(stderr, "quorvex-devcp enrol: {}\n{}", msg, kUsage);
  return 2;
}

struct Args {
  std::string verb, code, url, ca, tokenFile, nodeID, desired;
};

}  // namespace

int RunEnrolAdmin(const std::vector<std::string_view>& args) {
  Args a;
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view f = args[i];
    if (f == "--help" || f == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // Points at the field the flag fills, or is null for anything else. Flags may therefore stand
    // before, between or after the positional words, and a repeated flag keeps its last value.
    std::string* into = f == "--url"                ? &a.url
                        : f == "--ca"               ? &a.ca
                        : f == "--admin-token-file" ? &a.tokenFile
                        : f == "--node-id"          ? &a.nodeID
                        : f == "--desired"          ? &a.desired
                                                    : nullptr;
    if (into == nullptr) {
      if (f.starts_with("-")) return usage(fmt::format("unknown flag {}", f));
      positional.push_back(f);
      continue;
    }
    // The following argument is taken as the value whatever it looks like, so only a flag in last
    // place is reported here.
    if (i + 1 >= args.size()) return usage(fmt::format("flag {} needs a value", f));
    *into = std::string(args[++i]);
  }
  if (positional.empty()) return usage("a verb is required");
  a.verb = positional[0];
  bool list = a.verb == "list";
  // The verb becomes part of the request path further down, so only these fixed words may get past
  // this point.
  if (!list && a.verb != "adopt" && a.verb != "reject" && a.verb != "expire") {
    return usage(fmt::format("unknown verb {}", a.verb));
  }
  if (positional.size() != (list ? 1u : 2u)) {
    return usage(list ? "list takes no claim code" : a.verb + " needs one claim code");
  }
  if (!list) a.code = positional[1];
  if (a.url.empty() || a.ca.empty() || a.tokenFile.empty()) {
    return usage("--url, --ca and --admin-token-file are required");
  }
  auto token = fsatomic::ReadFile(a.tokenFile);
  if (!token) return usage(fmt::format("admin token: {}", token.error()));
  auto transport = cpclient::PinnedTransport(a.ca);
  if (!transport) return usage(transport.error().message());
  http::Client client(std::move(*transport));

  std::string base = a.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Stays null for list, which also decides below that no Content-Type is sent.
  std::shared_ptr<const std::string> body;
  if (!list) {
    base::json::Writer w;
    w.BeginObject().Key("claim_code").String(a.code);
    // Optional fields are left out rather than sent empty, which leaves the defaults to the
    // server.
    if (!a.nodeID.empty()) w.Key("node_id").String(a.nodeID);
    if (!a.desired.empty()) w.Key("desired").String(a.desired);
    w.EndObject();
    body = std::make_shared<const std::string>(w.Take());
  }
  auto req = http::NewRequest(list ? "GET" : "POST",
                              base + (list ? "/admin/enrol" : "/admin/enrol/" + a.verb), body);
  if (!req) return usage(req.error().message());
  // Token files often end with a newline, which must not get into a header value.
  req->headers.Set("Authorization", "Bearer " + std::string(enrol::trimSpace(*token)));
  if (body) req->headers.Set("Content-Type", "application/json");
  auto resp = client.Do(base::Context::Background(), *req, 1 << 20);
  if (!resp) {
    fmt::print(stderr, "quorvex-devcp enrol: {}\n", resp.error());
    return 1;
  }
  if (resp->status != 200) {
    fmt::print(stderr, "quorvex-devcp enrol: {} refused: status {}: {}", a.verb, resp->status,
               resp->body);
    return 1;
  }
  auto doc = base::json::Parse(resp->body);
  if (!doc) {
    fmt::print(stderr, "quorvex-devcp enrol: bad answer: {}\n", doc.error());
    return 1;
  }
  // A key that is missing or not a string prints as "-", so an answer lacking a field still gives
  // a full row.
  auto str = [](const base::json::Value& v, const char* k) {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string("-");
  };
  if (list) {
    fmt::print("{:<16} {:<9} {:<14} {:<20} {:<16} {}\n", "CLAIM CODE", "STATE", "NODE", "HOSTNAME",
               "IPV4", "FINGERPRINT");
    for (const auto& r : *doc) {
      // str() passes an empty string through unchanged, and an empty cell would make the row look
      // shifted, so these columns turn it into "-" too.
      auto orDash = [](std::string s) { return s.empty() ? std::string("-") : s; };
      fmt::print("{:<16} {:<9} {:<14} {:<20} {:<16} {}\n", str(r, "claim_code"), str(r, "state"),
                 orDash(str(r, "node_id")), orDash(str(r, "hostname")), orDash(str(r, "ipv4")),
                 str(r, "fingerprint"));
    }
    return 0;
  }
  // The id printed is the one in the answer, because without --node-id the operator has not chosen
  // one.
  if (a.verb == "adopt") {
    fmt::print("adopted {} as {}\n", a.code, str(*doc, "node_id"));
  } else {
    fmt::print("{} {}\n", a.code, str(*doc, "state"));
  }
  return 0;
}

}  // namespace quorvex::devcp
