/*
 * Starts the control plane binary, learns its port from a file the child writes, and talks to it
 * with curl pinned to the CA file the child was told to write. Start failures are reported as test
 * failures, not exceptions, so the object exists either way.
 */
#include "support/devcp_process.h"

#include <csignal>
#include <exception>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/curl.h"
#include "support/eventually.h"

namespace quorvex::testsupport {

std::string DevcpBinary() { return QUORVEX_DEVCP_BIN; }

DevcpProcess::DevcpProcess(const std::string& dir, std::vector<std::string> extra,
                           const DevcpFiles& files) {
  ca_.certPath = dir + "/" + files.ca;
  const std::string portFile = dir + "/" + files.port;
  // Port 0 lets the kernel choose a free port, so parallel tests don't collide; the port file
  // tells which one it was.
  std::vector<std::string> argv = {DevcpBinary(), "--config",    dir + "/" + files.config,
                                   "--ca-out",    ca_.certPath,  "--listen",
                                   "127.0.0.1:0", "--port-file", portFile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  try {
    proc_ = std::make_unique<ChildProcess>(std::move(argv));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "start devcp: " << e.what();
    // proc_ stays null here, which makes Stop() and the destructor do nothing.
    return;
  }
  // The port file is whole once it ends with a line feed.
  std::string port;
  if (!Eventually([&] { return (port = ReadText(portFile)).find('\n') != std::string::npos; })) {
    ADD_FAILURE() << "devcp wrote no port\n" << proc_->Stderr();
    // The child is kept, so the destructor still stops it.
    return;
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
  // -w prints a line feed and the status after the body, so the last line feed separates them:
  // "a\nb\n404" gives status "404" and body "a\nb".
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
  auto st = proc_->Wait();
  EXPECT_TRUE(st.ok()) << "devcp ended with " << st.String();
  // Read after Wait(), which has joined the reader, and before reset() destroys the text.
  std::string log = proc_->Stderr();
  proc_.reset();
  return log;
}

}  // namespace quorvex::testsupport
