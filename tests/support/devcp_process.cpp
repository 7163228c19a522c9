#include "support/devcp_process.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/curl.h"

namespace quorvex::testsupport {

std::string DevcpBinary() { return QUORVEX_DEVCP_BIN; }

DevcpProcess::DevcpProcess(const TempDir& dir, std::vector<std::string> extra, bool keepLog)
    : keepLog_(keepLog) {
  ca_.certPath = dir / "ca.pem";
  base::SpawnOptions o;
  o.argv = {DevcpBinary(), "--config",    dir / "cfg.json", "--ca-out",  ca_.certPath,
            "--listen",    "127.0.0.1:0", "--port-file",    dir / "port"};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.pipeStderr = keepLog;
  o.discardStderr = !keepLog;
  auto p = base::Subprocess::Start(base::Context::Background(), std::move(o));
  if (!p) {
    ADD_FAILURE() << "start devcp: " << p.error().message();
    return;
  }
  proc_ = std::move(*p);
  // The port file is whole once it ends with a line feed; the deadline only
  // bounds a broken run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string port;
  while ((port = ReadText(dir / "port")).find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "devcp wrote no port";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = std::stoi(port);
}

DevcpProcess::~DevcpProcess() {
  if (proc_) (void)Stop();
}

std::string DevcpProcess::URL(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::pair<std::string, std::string> DevcpProcess::Call(const std::string& method,
                                                       const std::string& path,
                                                       const std::optional<std::string>& auth,
                                                       const std::string& body) const {
  std::vector<std::string> args = {"-X", method, "-w", "\n%{http_code}"};
  if (auth) args.insert(args.end(), {"-H", "Authorization: " + *auth});
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(URL(path));
  auto r = Curl(ca_, args);
  EXPECT_TRUE(r.status.ok()) << r.err;
  size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {"", r.out};
  return {r.out.substr(nl + 1), r.out.substr(0, nl)};
}

std::string DevcpProcess::Stop() {
  if (!proc_) return "";
  proc_->Signal(SIGTERM);
  std::string log;
  if (keepLog_) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(proc_->StderrFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_TRUE(proc_->Wait().ok());
  proc_.reset();
  return log;
}

}  // namespace quorvex::testsupport
