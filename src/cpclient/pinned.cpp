#include "cpclient/pinned.h"

#include <string_view>

#include "fsatomic/read.h"
#include "http/client_curl.h"

namespace quorvex::cpclient {

namespace {

// Room for a whole system bundle of roots, should one be pinned.
constexpr std::size_t kPinFileLimit = 4 << 20;

// The certificates of every block that parses, each block taken on its own:
// a damaged or stray block is skipped and the ones after it still count, as
// standard certificate-pool loaders do.
std::string certificatesOf(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::string out;
  for (auto at = pem.find(kBegin); at != std::string_view::npos;) {
    auto next = pem.find(kBegin, at + kBegin.size());
    out += http::ValidPEMCertificates(pem.substr(at, next - at));
    at = next;
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<http::RoundTripper>> PinnedTransport(const std::string& caFile) {
  http::TransportOptions opts;
  if (!caFile.empty()) {
    auto pem = fsatomic::ReadFile(caFile, kPinFileLimit);
    if (!pem) return base::Failf("cpclient: read CA pin {}: {}", caFile, pem.error());
    // Only what parses as a certificate is handed on, so the transport
    // trusts exactly what was checked here (a key alone is refused).
    opts.caPEM = certificatesOf(*pem);
    if (opts.caPEM.empty())
      return base::Failf("cpclient: CA pin {} has no valid certificate", caFile);
  }
  return http::NewTransport(opts);
}

}  // namespace quorvex::cpclient
