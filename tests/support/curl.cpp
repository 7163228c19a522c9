/*
 * Builds one curl command line and runs it in two ways, to completion with the result captured or
 * in the background with a pipe. When curl cannot be run, both fail the test through EXPECT and
 * return an empty result or null.
 */
#include "support/curl.h"

#include <gtest/gtest.h>

namespace quorvex::testsupport {

// The "*" after --noproxy keeps proxy variables in the environment from diverting the call.
std::vector<std::string> CurlArgv(const TestCert& cert, std::vector<std::string> extra) {
  // -N: a pipe would otherwise hold back what curl has received.
  std::vector<std::string> argv = {"curl",      "-sS", "-N",       "--no-progress-meter",
                                   "--noproxy", "*",   "--cacert", cert.certPath};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

process::Captured Curl(const TestCert& cert, std::vector<std::string> extra) {
  process::SpawnOptions o;
  o.argv = CurlArgv(cert, std::move(extra));
  auto r = process::Capture(base::Context::Background(), std::move(o), 64 << 20);
  EXPECT_TRUE(r.has_value());
  return r ? *r : process::Captured{};
}

std::unique_ptr<process::Subprocess> SpawnCurl(const TestCert& cert,
                                               std::vector<std::string> extra) {
  process::SpawnOptions o;
  o.argv = CurlArgv(cert, std::move(extra));
  o.pipeStdout = true;
  auto p = process::Subprocess::Start(base::Context::Background(), std::move(o));
  EXPECT_TRUE(p.has_value());
  return p ? std::move(*p) : nullptr;
}

}  // namespace quorvex::testsupport
