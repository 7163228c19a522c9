#pragma once
// The development control plane run as a child of a test, with its state in
// a temporary directory.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "support/pki.h"
#include "support/tempdir.h"

namespace quorvex::testsupport {

// The built quorvex-devcp.
std::string DevcpBinary();

class DevcpProcess {
 public:
  // Runs devcp on dir/cfg.json (written by the caller), its CA written to
  // dir/ca.pem and its port to dir/port, with extra flags after those, and
  // waits until it listens. keepLog: its standard error is kept for Stop,
  // else discarded. A failure to start fails the test and leaves Port() 0.
  DevcpProcess(const TempDir& dir, std::vector<std::string> extra, bool keepLog = false);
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
  // SIGTERM, then everything the process logged (with keepLog).
  std::string Stop();

 private:
  std::unique_ptr<base::Subprocess> proc_;
  bool keepLog_;
  int port_ = 0;
  TestCert ca_;
};

}  // namespace quorvex::testsupport
