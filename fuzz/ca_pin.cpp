// The CA pin file: PEM blocks of which only whole certificates count.
#include <cstdint>

#include "cpclient/pinned.h"
#include "http/client_curl.h"
#include "support.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::Text(data, size);
  (void)cpclient::PinnedTransport(fuzz::WriteScratch("ca.pem", text));
  // What is kept must be certificates only, and keep all of them.
  auto kept = http::ValidPEMCertificates(text);
  if (http::ValidPEMCertificates(kept) != kept) fuzz::Fail("kept certificates do not re-validate");
  return 0;
}
