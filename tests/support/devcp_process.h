#pragma once
// The development control plane run as a child of a test, with its files in
// a directory of the test's.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/pki.h"
#include "support/tempdir.h"

namespace quorvex::testsupport {

// The built quorvex-devcp.
std::string DevcpBinary();

// Names, inside the control plane's directory, of the config it reads and
// of the CA and port files it writes. Control planes sharing a directory
// (one config, one document) need a CA and port file each.
struct DevcpFiles {
  std::string config = "cfg.json";
  std::string ca = "ca.pem";
  std::string port = "port";
};

class DevcpProcess {
 public:
  // Runs devcp on dir/<config> (written by the caller), its CA written to
  // dir/<ca> and its port to dir/<port>, with extra flags after those, and
  // waits until it listens. A failure to start fails the test and leaves
  // Port() 0.
  DevcpProcess(const std::string& dir, std::vector<std::string> extra,
               const DevcpFiles& files = {});
  DevcpProcess(const TempDir& dir, std::vector<std::string> extra)
      : DevcpProcess(dir.path(), std::move(extra)) {}
  ~DevcpProcess();
  DevcpProcess(const DevcpProcess&) = delete;
  DevcpProcess& operator=(const DevcpProcess&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port><path>".
  std::string URL(std::string_view path = "/") const;
  const TestCert& CA() const { return ca_; }
  // Status and body of one call through curl; auth is the whole
  // Authorization value.
  std::pair<std::string, std::string> Call(const std::string& method, const std::string& path,
                                           const std::optional<std::string>& auth,
                                           const std::string& body = "") const;
  // SIGTERM, then everything the process logged.
  std::string Stop();

 private:
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
  TestCert ca_;
};

}  // namespace quorvex::testsupport
