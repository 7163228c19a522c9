#pragma once
// curl as the independent client of the node's HTTPS servers, pinned to a
// test certificate.
#include <memory>
#include <string>
#include <vector>

#include "process/subprocess.h"
#include "support/pki.h"

namespace quorvex::testsupport {

// curl argv with the pin and the common flags; extra arguments follow.
std::vector<std::string> CurlArgv(const TestCert& cert, std::vector<std::string> extra);
// Runs curl to its end.
process::Captured Curl(const TestCert& cert, std::vector<std::string> extra);
// curl in the background, its standard output on a pipe.
std::unique_ptr<process::Subprocess> SpawnCurl(const TestCert& cert,
                                               std::vector<std::string> extra);

}  // namespace quorvex::testsupport
