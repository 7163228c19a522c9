/*
 * Pulls the node's desired document and posts its reports to the control plane. Requests get their
 * address from url() and their bearer header from authorize(), then go out through client(). A
 * pull is a single attempt whose body is capped as it streams in; posts share postJSON, which
 * tries again after a growing wait. The public settings are read without a lock, so set them
 * before calls run side by side.
 */
#include "cpclient/http.h"

#include <fmt/format.h>

#include <algorithm>

#include "cpclient/pinned.h"

namespace quorvex::cpclient {
namespace {

constexpr std::size_t kErrorBodyLimit = 512;

}  // namespace

void sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d) {
  ctx.SleepFor(std::chrono::duration_cast<base::Clock::duration>(d));
}

// Works on bytes, so a multi-byte character becomes several escapes. The unsigned type keeps the
// index in range: 0xC3 gives kHex[12] and kHex[3], "%C3". '%' itself is escaped, so pass the raw
// id, not an escaped one.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HTTP::url(std::string_view format) const {
  std::string_view base = BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The base is an argument, not part of the format, so braces in it stay plain text.
  return fmt::format("{}{}", base, fmt::format(fmt::runtime(format), EscapePathSegment(NodeID)));
}

void HTTP::authorize(http::Request& req) const {
  req.headers.Set("Authorization", "Bearer " + Secret);
}

const http::Client& HTTP::client() const {
  if (HTTPClient) return *HTTPClient;
  // Built on first use and shared by every HTTP that has no client of its own; the language makes
  // this initialization thread-safe.
  static const std::shared_ptr<const http::Client> fallback = http::DefaultClient();
  return *fallback;
}

const SleepFunc& HTTP::sleeper() const {
  static const SleepFunc fallback = sleepCtx;
  return sleep ? sleep : fallback;
}

base::Result<contract::Desired> HTTP::PullDesired(const base::Context& ctx) {
  auto req = http::NewRequest("GET", url("/api/node/{}/desired"));
  if (!req) return base::Fail(req.error());
  authorize(*req);
  std::string body;
  auto resp = client().Stream(ctx, *req, [&](const http::Response& head, std::string_view chunk) {
    // One byte past the limit tells a document too long from one just long enough.
    std::size_t limit = head.status == 200 ? contract::kDesiredMaxBytes + 1 : kErrorBodyLimit;
    // The subtraction can't wrap, as reading stops once the limit is reached. With limit 512 and
    // 500 bytes held, a 100-byte chunk adds 12 and ends the read.
    body.append(chunk.substr(0, limit - body.size()));
    return body.size() >= limit ? base::Status(base::Fail(http::ErrStopBody())) : base::Status();
  });
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Failf("pull desired: status {}: {}", resp->status, body);
  }
  // A body cut at the limit could still parse: a longer document is refused.
  if (body.size() > contract::kDesiredMaxBytes) {
    return base::Failf("pull desired: document over {} bytes", contract::kDesiredMaxBytes);
  }
  auto d = contract::ParseDesiredFirst(body);
  if (!d) return base::Failf("pull desired: decode: {}", d.error());
  return d;
}

base::Status HTTP::PostHealth(const base::Context& ctx, const contract::HealthReport& r) {
  return postJSON(ctx, url("/api/node/{}/health"),
                  std::make_shared<const std::string>(contract::ToJSON(r)));
}

base::Status HTTP::PostCaps(const base::Context& ctx, const contract::CapsReport& r) {
  return postJSON(ctx, url("/api/node/{}/caps"),
                  std::make_shared<const std::string>(contract::ToJSON(r)));
}

// Retries = 2 means three attempts, with waits of 500 and 1000 ms between them at the default
// Backoff; a negative Retries still sends once. Any status outside 200 to 299 is retried, 4xx
// included.
base::Status HTTP::postJSON(const base::Context& ctx, const std::string& target,
                            std::shared_ptr<const std::string> body) {
  base::Error last;
  for (int attempt = 0; attempt <= std::max(Retries, 0); ++attempt) {
    if (attempt > 0) {
      sleeper()(ctx, attempt * Backoff);
      // The wait may have ended early with ctx; this keeps another request from going out.
      if (ctx.Done()) return base::Fail(ctx.Err());
    }
    auto req = http::NewRequest("POST", target, body);
    if (!req) return base::Fail(req.error());
    req->headers.Set("Content-Type", "application/json");
    authorize(*req);
    auto resp = client().Do(ctx, *req, kErrorBodyLimit);
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) return {};
    last = base::Errorf("status {}", resp->status);
  }
  return base::Failf("post {}: {}", target, last);
}

base::Result<std::shared_ptr<HTTP>> New(std::string baseURL, std::string nodeID, std::string secret,
                                        const std::string& caFile) {
  auto transport = PinnedTransport(caFile);
  if (!transport) return base::Fail(transport.error());
  auto c = std::make_shared<HTTP>();
  c->BaseURL = std::move(baseURL);
  c->NodeID = std::move(nodeID);
  c->Secret = std::move(secret);
  c->HTTPClient = std::make_shared<const http::Client>(std::move(*transport));
  return c;
}

}  // namespace quorvex::cpclient
