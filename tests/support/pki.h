#pragma once
// Certificates made in-process for tests: P-256 keys, a CA and leaves it
// signs, or one self-signed certificate that is its own trust anchor.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quorvex::testsupport {

class TempDir;

struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// A P-256 certificate valid from an hour ago for a day: a CA when issuer is
// null, else a leaf for sans ("DNS:localhost,IP:127.0.0.1") signed by issuer.
KeyPair MakeCert(const std::string& cn, const KeyPair* issuer, const char* sans = nullptr);

// A self-signed server certificate for sans that also serves as the CA a
// client pins.
KeyPair MakeSelfSigned(const std::string& cn, const char* sans);

// A CA and a leaf for 127.0.0.1, made once per test binary.
struct TestPKI {
  KeyPair ca;
  KeyPair leaf;
  static const TestPKI& Get();
};

// A self-signed certificate for localhost and 127.0.0.1 written to a
// directory: certPath holds certPem, keyPath keyPem.
struct TestCert {
  std::string certPath, keyPath, certPem, keyPem;
};
TestCert WriteTestCert(const TempDir& dir);

}  // namespace quorvex::testsupport
