#pragma once
// Helpers of the whole-binary tests: waiting for a condition and one child
// process of the test with its standard error collected.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"

namespace quorvex::e2e {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 30s;

// Polls cond every 20 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds deadline = kDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One running process of the test (a worker, the agent) with its standard
// error collected.
class Worker {
 public:
  Worker(std::vector<std::string> argv, std::vector<std::string> env) {
    base::SpawnOptions so;
    so.argv = std::move(argv);
    so.pipeStderr = true;
    so.discardStdout = true;
    so.env = std::move(env);
    auto p = base::Subprocess::Start(ctx_, std::move(so));
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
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
  // A worker still running is stopped as systemd would, so that it ends its
  // ffmpeg; a SIGKILL (the context) would leave that child behind.
  ~Worker() {
    proc_->Signal(SIGTERM);
    (void)Wait();
    cancel_();
  }

  pid_t Pid() const { return proc_->Pid(); }
  void Signal(int sig) { proc_->Signal(sig); }
  std::string Stderr() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Waits for the end of the process (killed after the deadline).
  base::ExitStatus Wait() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto kill = ctx.AfterFunc([this] { proc_->Kill(); });
    auto st = proc_->Wait();
    if (reader_.joinable()) reader_.join();
    return st;
  }

 private:
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::unique_ptr<base::Subprocess> proc_;
  mutable std::mutex mu_;
  std::string err_;
  std::jthread reader_;
};

}  // namespace quorvex::e2e
