/*
 * Turns the two enrolment calls into typed results whose errors tell the caller whether to retry.
 * Register and PollStatus each build a request, send it through fetch and sort the outcome by
 * status: no answer, 429 or 5xx becomes a transient error, the expected success code is decoded,
 * and the rest is final, except that a 404 to a poll yields ErrPendingUnknown. The server's
 * requested delay travels inside the transient error, where retryAfterOf finds it. The client
 * keeps no state between calls.
 */
#include "enrol/client.h"

#include <charconv>

#include "base/json.h"
#include "base/saturate.h"
#include "cpclient/pinned.h"

namespace quorvex::enrol {

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool transientStatus(int status) { return status == 429 || status >= 500; }

std::chrono::seconds retryHeader(const http::Response& r) {
  return parseRetryAfter(r.headers.Get("Retry-After").value_or(""));
}

}  // namespace

base::Error makeTransient(const base::Error& err, std::chrono::seconds retryAfter) {
  // Same text as the cause, which stays reachable as the cause.
  return base::Error::Wrap(err.message(), err).WithDetail(transientErr{retryAfter});
}

bool isTransient(const base::Error& err) { return err.As<transientErr>() != nullptr; }

std::chrono::seconds retryAfterOf(const base::Error& err) {
  const auto* t = err.As<transientErr>();
  // Zero means that no delay was asked for, so the caller's own floor decides the wait.
  return t ? t->retryAfter : std::chrono::seconds(0);
}

const base::Error& ErrPendingUnknown() {
  static const base::Error e("enrol: pending row unknown to control plane");
  return e;
}

std::string ToJSON(const RegisterRequest& r) { return base::json::EncodeRecord(r); }

std::chrono::seconds parseRetryAfter(std::string_view v) {
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a plain number of at least 1: "120" gives 120 s and "7200" is cut to
  // 3600 s, while "0", "-5", "10s" and the HTTP date form give zero. A number too large for long
  // long sets ec and gives zero as well, not the maximum.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) {
    return std::chrono::seconds(0);
  }
  return std::chrono::seconds(base::Clamp(n, 1, kMaxWaitSeconds));
}

std::string trunc(std::string_view body) {
  if (body.size() <= kQuoteLimit) return std::string(body);
  return std::string(body.substr(0, kQuoteLimit)) + "\u2026";
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a signed char
  // could index before the table. A '/' (0x2F) becomes "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const http::Client& Client::client() const { return HTTP ? *HTTP : *http::DefaultClient(); }

// An answer counts by its status line: a body that breaks off later leaves
// what was read of it. Without a status there was no answer.
base::Result<http::Response> Client::fetch(const base::Context& ctx,
                                           const http::Request& req) const {
  std::optional<http::Response> head;
  std::string body;
  auto keep = http::KeepBody(body, kBodyLimit);
  auto r = client().Stream(ctx, req, [&](const http::Response& h, std::string_view chunk) {
    // The head is kept from the first callback, because a stream that fails later returns only an
    // error and the status would be lost with it.
    if (!head) head = h;
    return keep(h, chunk);
  });
  // Only a failure before any callback counts as no answer. With a head in hand the error is
  // dropped, and a body cut short shows up at worst as a decode error in the caller.
  if (!r && !head) return r;
  http::Response resp = r ? std::move(*r) : std::move(*head);
  resp.body = std::move(body);
  return resp;
}

base::Result<RegisterResponse> Client::Register(
    const base::Context& ctx, const std::string& claimCode, const std::string& fingerprint,
    const std::string& hostname, const std::string& ipv4, const std::string& certPEM) const {
  auto body = std::make_shared<const std::string>(
      ToJSON(RegisterRequest{claimCode, fingerprint, hostname, ipv4, certPEM}));
  auto req = http::NewRequest("POST", BaseURL + "/api/node/enrol", body);
  if (!req) return base::Fail(req.error());
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Accept", "application/json");
  auto resp = fetch(ctx, *req);
  // Nothing was received, so there is no header to read and the delay is zero.
  if (!resp) return base::Fail(makeTransient(base::Errorf("enrol register: {}", resp.error()), {}));
  if (transientStatus(resp->status)) {
    return base::Fail(makeTransient(
        base::Errorf("enrol register: status {}: {}", resp->status, trunc(resp->body)),
        retryHeader(*resp)));
  }
  // Only 202 is success here; even a 200 ends as a final error. A body that fails to decode is
  // final too, so the driver does not repeat the call.
  if (resp->status == 202) {
    auto r = base::json::DecodeRecord<RegisterResponse>(base::json::ParseFirst(resp->body));
    if (!r) return base::Failf("enrol register: decode body: {}", r.error());
    return r;
  }
  return base::Failf("enrol register: status {}: {}", resp->status, trunc(resp->body));
}

base::Result<StatusResponse> Client::PollStatus(const base::Context& ctx,
                                                const std::string& fingerprint,
                                                const std::string& claimCode) const {
  // Both values are escaped because a claim code read from the cache file is not checked against
  // its form and could hold characters such as '&'.
  std::string url = BaseURL + "/api/node/enrol/status?claim_code=" + formEscape(claimCode) +
                    "&fingerprint=" + formEscape(fingerprint);
  auto req = http::NewRequest("GET", url);
  if (!req) return base::Fail(req.error());
  req->headers.Set("Accept", "application/json");
  auto resp = fetch(ctx, *req);
  if (!resp) return base::Fail(makeTransient(base::Errorf("enrol status: {}", resp.error()), {}));
  if (transientStatus(resp->status)) {
    return base::Fail(
        makeTransient(base::Errorf("enrol status: status {}: {}", resp->status, trunc(resp->body)),
                      retryHeader(*resp)));
  }
  // Kept apart from the final errors because the driver answers it by registering again.
  if (resp->status == 404) return base::Fail(ErrPendingUnknown());
  if (resp->status == 200) {
    auto r = base::json::DecodeRecord<StatusResponse>(base::json::ParseFirst(resp->body));
    if (!r) return base::Failf("enrol status: decode body: {}", r.error());
    return r;
  }
  return base::Failf("enrol status: status {}: {}", resp->status, trunc(resp->body));
}

base::Result<Client> NewClient(const std::string& baseURL, const std::string& caFile) {
  auto transport = cpclient::PinnedTransport(caFile);
  if (!transport) return base::Fail(transport.error());
  Client c;
  c.BaseURL = trimSlashes(baseURL);
  c.HTTP = std::make_shared<const http::Client>(std::move(*transport));
  return c;
}

}  // namespace quorvex::enrol
