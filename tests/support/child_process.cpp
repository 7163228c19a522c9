/*
 * Runs a program with its standard error piped into a string that a reader thread fills under a
 * mutex. Wait() reaps the child and then joins that thread, so Stderr() called afterwards returns
 * all the reader collected.
 */
#include "support/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace quorvex::testsupport {

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::optional<std::vector<std::string>> env) {
  process::SpawnOptions so;
  so.argv = std::move(argv);
  so.pipeStderr = true;
  so.discardStdout = true;
  so.env = std::move(env);
  auto p = process::Subprocess::Start(cc_.first, std::move(so));
  if (!p) throw std::runtime_error(p.error().message());
  proc_ = std::move(*p);
  // Started once proc_ is set, because the thread reads through it without a lock.
  reader_ = std::jthread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(proc_->StderrFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  proc_->Signal(SIGTERM);
  (void)Wait();
  cc_.second();
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lk(mu_);
  return err_;
}

process::ExitStatus ChildProcess::Wait() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto kill = ctx.AfterFunc([this] { proc_->Kill(); });
  auto st = proc_->Wait();
  // A second Wait(), such as the destructor's after a test's own, finds the thread no longer
  // joinable and skips this.
  if (reader_.joinable()) reader_.join();
  return st;
}

}  // namespace quorvex::testsupport
