#include "cpclient/pinned.h"

#include "fsatomic/read.h"
#include "http/client_curl.h"

namespace quorvex::cpclient {

namespace {

// Room for a whole system bundle of roots, should one be pinned.
constexpr std::size_t kPinFileLimit = 4 << 20;

}  // namespace

base::Result<std::shared_ptr<http::RoundTripper>> PinnedTransport(const std::string& caFile) {
  http::TransportOptions opts;
  if (!caFile.empty()) {
    auto pem = fsatomic::ReadFile(caFile, kPinFileLimit);
    if (!pem) return base::Failf("cpclient: read CA pin {}: {}", caFile, pem.error());
    // Only what parses as a certificate is handed on, so the transport
    // trusts exactly what was checked here (a key alone is refused).
    opts.caPEM = http::ValidPEMCertificates(*pem);
    if (opts.caPEM.empty())
      return base::Failf("cpclient: CA pin {} has no valid certificate", caFile);
  }
  return http::NewTransport(opts);
}

}  // namespace quorvex::cpclient
