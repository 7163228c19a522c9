#pragma once
// The node's TLS identity: an ECDSA P-256 key and a self-signed certificate
// in "key.pem" and "cert.pem" of one directory, made once and loaded on
// every later start.
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace quorvex::enrol {

struct TLSIdentity {
  std::string CertPEM;  // the bytes of cert.pem, final newline included
  std::string KeyPEM;   // PKCS #8 "PRIVATE KEY" block; checked to match the certificate
};

// Loads the pair in dir, or mints a new one when neither file exists. One
// file without the other is refused and left as it is.
base::Result<TLSIdentity> LoadOrMintTLS(const std::string& dir);

// What minting reads from the machine, replaceable in tests.
struct MintEnv {
  std::function<std::string()> hostname;  // "" when unknown
  std::function<std::chrono::system_clock::time_point()> now;
};
MintEnv systemMintEnv();
base::Result<TLSIdentity> LoadOrMintTLSWith(const std::string& dir, const MintEnv& env);

// Checks that certPEM holds at least one certificate and keyPEM a private
// key belonging to the first one.
base::Status checkKeyPair(const std::string& certPEM, const std::string& keyPEM);

// The machine's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace quorvex::enrol
