#pragma once
// Throwaway TLS material for the development control plane: a CA made at
// start, and a server certificate it issues for localhost, 127.0.0.1 and
// ::1. The CA key never leaves memory; only the CA certificate is written
// out, for the node to pin.
#include <string>

#include "base/error.h"

namespace quorvex::devcp {

struct DevCerts {
  std::string caPem;          // CA certificate
  std::string serverCertPem;  // server certificate, then the CA (chain)
  std::string serverKeyPem;   // PKCS #8
};

base::Result<DevCerts> MintDevCerts();

}  // namespace quorvex::devcp
