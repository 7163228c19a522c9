// The node's TLS identity pair as loaded at start: the certificate file and
// the key file, cut from one input at "\n%%\n".
#include <cstdint>
#include <filesystem>

#include "enrol/tlscert.h"
#include "support.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), "\n%%\n", 2);
  parts.resize(2);
  std::string cert(parts[0]), key(parts[1]);
  bool paired = static_cast<bool>(enrol::checkKeyPair(cert, key));
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/tls";
    std::filesystem::create_directories(d);
    return d;
  }();
  (void)fuzz::WriteScratch("tls/cert.pem", cert);
  (void)fuzz::WriteScratch("tls/key.pem", key);
  auto loaded = enrol::LoadOrMintTLS(dir);
  // Both files exist, so nothing is minted: the load stands or falls with the pair.
  if (static_cast<bool>(loaded) != paired) fuzz::Fail("loading disagrees with the pair check");
  if (loaded && (loaded->CertPEM != cert || loaded->KeyPEM != key))
    fuzz::Fail("loaded other bytes");
  return 0;
}
