#pragma once
// Helpers for the server tests: curl as the independent client, a suite
// with one throwaway certificate and a server over its router, and a gate
// that holds a handler until the test lets it go.
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"
#include "process/subprocess.h"
#include "support/curl.h"
#include "support/pki.h"
#include "support/tempdir.h"

namespace quorvex::http::testing {

using testsupport::Curl;
using testsupport::CurlArgv;
using testsupport::ReadText;
using testsupport::SpawnCurl;
using testsupport::TempDir;
using testsupport::TestCert;
using testsupport::WriteText;

// Holds handlers at Enter until Release; the test learns that a handler is
// inside from WaitEntered.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  void WaitEntered(int n = 1) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// A fixture with one throwaway certificate for the whole suite.
class CertSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new TempDir();
    cert_ = new TestCert(testsupport::WriteTestCert(*certDir_));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete certDir_;
    cert_ = nullptr;
    certDir_ = nullptr;
  }
  static std::string keyPath() { return cert_->keyPath; }

  static inline TempDir* certDir_ = nullptr;
  static inline TestCert* cert_ = nullptr;
};

// A suite whose tests each start one server, with the suite's certificate,
// over router_. A test's TearDown lets held handlers go, then resets server_.
class ServerSuite : public CertSuite {
 protected:
  ServerOptions options(std::string addr, std::string keyPem = cert_->keyPem) {
    ServerOptions o;
    o.addr = std::move(addr);
    o.certPem = cert_->certPem;
    o.keyPem = std::move(keyPem);
    o.handler = router_.AsHandler();
    return o;
  }
  void startWith(ServerOptions o) {
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }
  std::string url(std::string_view path) const {
    return fmt::format("https://localhost:{}{}", server_->Port(), path);
  }

  Router router_;
  std::unique_ptr<Server> server_;
};

// Reads one line from fd (without the line feed); false at end of file.
inline bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace quorvex::http::testing
