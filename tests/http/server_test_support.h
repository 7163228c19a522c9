#pragma once
// Helpers for the server tests: a throwaway certificate, curl as the
// independent client, and a gate that holds a handler until the test lets
// it go.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"

namespace quorvex::http::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qhttp-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A self-signed P-256 certificate for localhost and 127.0.0.1.
struct TestCert {
  std::string certPath, certPem, keyPem;
};

inline TestCert MakeCert(const TempDir& dir) {
  TestCert c;
  c.certPath = dir / "cert.pem";
  std::string key = dir / "key.pem";
  base::SpawnOptions o;
  o.argv = {"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-256",
            "-nodes",
            "-keyout",
            key,
            "-out",
            c.certPath,
            "-days",
            "2",
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1"};
  auto r = base::Capture(base::Context::Background(), std::move(o));
  EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().message());
  c.certPem = ReadAll(c.certPath);
  c.keyPem = ReadAll(key);
  return c;
}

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

// curl argv with the pin and the common flags; extra arguments follow.
inline std::vector<std::string> CurlArgv(const TestCert& cert, std::vector<std::string> extra) {
  // -N: a pipe would otherwise hold back what curl has received.
  std::vector<std::string> argv = {"curl",      "-sS", "-N",       "--no-progress-meter",
                                   "--noproxy", "*",   "--cacert", cert.certPath};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

inline base::Captured Curl(const TestCert& cert, std::vector<std::string> extra) {
  base::SpawnOptions o;
  o.argv = CurlArgv(cert, std::move(extra));
  auto r = base::Capture(base::Context::Background(), std::move(o), 64 << 20);
  EXPECT_TRUE(r.has_value());
  return r ? *r : base::Captured{};
}

// curl in the background, its standard output on a pipe.
inline std::unique_ptr<base::Subprocess> SpawnCurl(const TestCert& cert,
                                                   std::vector<std::string> extra) {
  base::SpawnOptions o;
  o.argv = CurlArgv(cert, std::move(extra));
  o.pipeStdout = true;
  auto p = base::Subprocess::Start(base::Context::Background(), std::move(o));
  EXPECT_TRUE(p.has_value());
  return p ? std::move(*p) : nullptr;
}

// A fixture with one throwaway certificate for the whole suite.
class CertSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new TempDir();
    cert_ = new TestCert(MakeCert(*certDir_));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete certDir_;
    cert_ = nullptr;
    certDir_ = nullptr;
  }
  static std::string keyPath() { return (*certDir_) / "key.pem"; }

  static inline TempDir* certDir_ = nullptr;
  static inline TestCert* cert_ = nullptr;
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
