/*
 * Builds X.509 certificates in memory for tests. The public makers choose a kind and pass it to
 * make, which sets validity and extensions, has certmint::Mint issue the pair and throws when
 * minting fails. TestPKI::Get keeps one CA and leaf for the whole process, while WriteTestCert
 * mints anew on each call and puts the result on disk.
 */
#include "support/pki.h"

#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

#include "certmint/certmint.h"
#include "support/tempdir.h"

namespace quorvex::testsupport {
namespace {

enum class Kind { CA, Leaf, SelfSigned };

KeyPair make(const std::string& cn, const KeyPair* issuer, const char* sans, Kind kind) {
  using namespace std::chrono_literals;
  certmint::Spec spec;
  spec.commonName = cn;
  spec.notBefore = std::chrono::system_clock::now() - 1h;
  // Counted from notBefore, so the certificate ends 24 hours from now: made at 12:00, it runs from
  // 11:00 to 12:00 the next day.
  spec.notAfter = spec.notBefore + 25h;
  switch (kind) {
    case Kind::CA:
      spec.extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"}};
      break;
    case Kind::Leaf:
      spec.extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_ext_key_usage, "serverAuth"}};
      if (sans != nullptr) spec.extensions.push_back({NID_subject_alt_name, sans});
      break;
    case Kind::SelfSigned:
      // Like `openssl req -x509`: a CA without key usage limits, so it also
      // signs the handshake.
      spec.extensions = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_alt_name, sans}};
      break;
  }
  certmint::Issued signer;
  // Issued takes the handles before the PEM texts and KeyPair the other way round, so both brace
  // lists must keep their order.
  if (issuer != nullptr) signer = {issuer->cert, issuer->key, issuer->certPEM, issuer->keyPEM};
  auto minted = certmint::Mint(spec, issuer != nullptr ? &signer : nullptr);
  if (!minted) throw std::runtime_error("test certificate: " + minted.error().message());
  return KeyPair{minted->certPEM, minted->keyPEM, minted->cert, minted->key};
}

}  // namespace

KeyPair MakeCert(const std::string& cn, const KeyPair* issuer, const char* sans) {
  return make(cn, issuer, sans, issuer == nullptr ? Kind::CA : Kind::Leaf);
}

KeyPair MakeSelfSigned(const std::string& cn, const char* sans) {
  return make(cn, nullptr, sans, Kind::SelfSigned);
}

const TestPKI& TestPKI::Get() {
  static const TestPKI pki = [] {
    TestPKI p;
    p.ca = MakeCert("quorvex test CA", nullptr);
    // Needs p.ca filled first, since its key signs the leaf.
    p.leaf = MakeCert("127.0.0.1", &p.ca, "IP:127.0.0.1");
    return p;
  }();
  return pki;
}

TestCert WriteTestCert(const TempDir& dir) {
  KeyPair kp = MakeSelfSigned("localhost", "DNS:localhost,IP:127.0.0.1");
  TestCert c{dir / "cert.pem", dir / "key.pem", kp.certPEM, kp.keyPEM};
  WriteText(c.certPath, c.certPem);
  WriteText(c.keyPath, c.keyPem);
  return c;
}

}  // namespace quorvex::testsupport
