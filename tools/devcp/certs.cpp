/*
 * Mints a CA first and then a server certificate signed by it, and returns both with the server's
 * key. A failure at either step ends the call with an error naming that certificate.
 */
#include "certs.h"

#include <openssl/x509v3.h>

#include "certmint/certmint.h"

namespace quorvex::devcp {

base::Result<DevCerts> MintDevCerts() {
  using namespace std::chrono_literals;
  // Read once so that both certificates cover the same period. Starting an hour back lets a peer
  // whose clock is slightly behind accept them.
  auto now = std::chrono::system_clock::now();
  certmint::Spec caSpec{"quorvex devcp CA",
                        "quorvex devcp",
                        now - 1h,
                        now + 30 * 24h,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}}};
  auto ca = certmint::Mint(caSpec);
  if (!ca) return base::Failf("devcp: CA certificate: {}", ca.error());
  certmint::Spec serverSpec{"localhost",
                            "quorvex devcp",
                            now - 1h,
                            now + 30 * 24h,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                             {NID_authority_key_identifier, "keyid"}}};
  // The CA must exist by now: it signs this certificate, and its subject key identifier supplies
  // the "keyid" asked for above.
  auto server = certmint::Mint(serverSpec, &*ca);
  if (!server) return base::Failf("devcp: server certificate: {}", server.error());
  return DevCerts{ca->certPEM, server->certPEM + ca->certPEM, server->keyPEM};
}

}  // namespace quorvex::devcp
