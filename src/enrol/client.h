#pragma once
// The two enrolment calls to the control plane, made before the node has
// any credential: registration and the adoption poll. Every outcome is
// success, transient (worth retrying, maybe after a delay the server chose),
// ErrPendingUnknown, or final.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "http/client.h"

namespace quorvex::enrol {

inline constexpr std::size_t kBodyLimit = 1 << 20;  // bytes of an answer read
inline constexpr std::size_t kQuoteLimit = 256;     // bytes of a body quoted in an error
// The longest poll interval ("poll_after") or retry delay ("Retry-After")
// the control plane can ask for: larger values are cut to it, so a wild
// answer neither overflows nor parks the node for years.
inline constexpr std::int64_t kMaxWaitSeconds = 3600;

// Detail carried by a transient error (the error's text is its cause's).
struct transientErr {
  std::chrono::seconds retryAfter{0};
};
base::Error makeTransient(const base::Error& err, std::chrono::seconds retryAfter);
// Whether err is transient, and the delay it asks for.
bool isTransient(const base::Error& err);
std::chrono::seconds retryAfterOf(const base::Error& err);

// "enrol: pending row unknown to control plane"; test with Is().
const base::Error& ErrPendingUnknown();

struct RegisterRequest {
  std::string ClaimCode;    // "claim_code"
  std::string Fingerprint;  // "fingerprint"
  std::string Hostname;     // "hostname", left out when empty
  std::string IPv4;         // "ipv4", left out when empty
  std::string TLSCert;      // "tls_cert"
};

void fields(auto& v, base::json::RecordOf<RegisterRequest> auto& r) {
  v("RegisterRequest", "claim_code", r.ClaimCode, "fingerprint", r.Fingerprint, "hostname",
    base::json::OmitIfEmpty(r.Hostname), "ipv4", base::json::OmitIfEmpty(r.IPv4), "tls_cert",
    r.TLSCert);
}
std::string ToJSON(const RegisterRequest& r);

struct RegisterResponse {
  std::string Status;          // "status"
  std::int64_t PollAfter = 0;  // "poll_after", seconds
};

void fields(auto& v, base::json::RecordOf<RegisterResponse> auto& r) {
  v("RegisterResponse", "status", r.Status, "poll_after", r.PollAfter);
}

struct StatusResponse {
  std::string Status;      // "status"
  std::string NodeID;      // "node_id"
  std::string NodeSecret;  // "node_secret"
};

void fields(auto& v, base::json::RecordOf<StatusResponse> auto& r) {
  v("StatusResponse", "status", r.Status, "node_id", r.NodeID, "node_secret", r.NodeSecret);
}

struct Client {
  std::string BaseURL;                       // trailing slashes removed
  std::shared_ptr<const http::Client> HTTP;  // null: http::DefaultClient()

  base::Result<RegisterResponse> Register(const base::Context& ctx, const std::string& claimCode,
                                          const std::string& fingerprint,
                                          const std::string& hostname, const std::string& ipv4,
                                          const std::string& certPEM) const;
  base::Result<StatusResponse> PollStatus(const base::Context& ctx, const std::string& fingerprint,
                                          const std::string& claimCode) const;

  const http::Client& client() const;

 private:
  base::Result<http::Response> fetch(const base::Context& ctx, const http::Request& req) const;
};

// A client over the pinned transport of caFile ("" = system roots), 30 s a call.
base::Result<Client> NewClient(const std::string& baseURL, const std::string& caFile);

// Whole seconds of a Retry-After value, at most kMaxWaitSeconds; zero for
// anything else.
std::chrono::seconds parseRetryAfter(std::string_view v);
// body cut to 256 bytes with "…" appended when longer.
std::string trunc(std::string_view body);
// Form encoding of one query value (space as '+').
std::string formEscape(std::string_view s);

}  // namespace quorvex::enrol
