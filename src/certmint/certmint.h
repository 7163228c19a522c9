#pragma once
// An ECDSA P-256 key and an X.509 v3 certificate for it, signed by an
// issuer or by itself, with a random 128-bit serial and SHA-256. Each
// caller names its own profile: the subject, the validity and the
// extensions, in OpenSSL's configuration syntax.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvex::certmint {

struct Extension {
  int nid;            // NID_basic_constraints, NID_subject_alt_name, ...
  std::string value;  // "critical,CA:TRUE", "DNS:localhost,IP:127.0.0.1", ...
};

struct Spec {
  std::string commonName;
  std::string organization;  // left out when empty
  std::chrono::system_clock::time_point notBefore, notAfter;
  std::vector<Extension> extensions;  // added in this order
};

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPEM;  // one CERTIFICATE block
  std::string keyPEM;   // PKCS #8 "PRIVATE KEY" block
};

// A new key and its certificate, signed by issuer, or self-signed when
// issuer is null. The error names the step that failed and OpenSSL's reason.
base::Result<Issued> Mint(const Spec& spec, const Issued* issuer = nullptr);

}  // namespace quorvex::certmint
