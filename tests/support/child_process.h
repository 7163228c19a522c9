#pragma once
// A process a test keeps running beside it (an agent, a worker, the control
// plane, a tool), with its standard error collected as it comes.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "process/subprocess.h"

namespace quorvex::testsupport {

class ChildProcess {
 public:
  // env nullopt: the test's own environment. Throws std::runtime_error when
  // the program cannot be started.
  explicit ChildProcess(std::vector<std::string> argv,
                        std::optional<std::vector<std::string>> env = std::nullopt);
  // A child still running is stopped as systemd would stop it, so that a
  // worker ends its ffmpeg; a SIGKILL would leave that grandchild behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return proc_->Pid(); }
  void Signal(int sig) { proc_->Signal(sig); }
  // Everything it wrote to standard error so far.
  std::string Stderr() const;
  // Waits for its end; a child still there after 60 s is killed, so a hung
  // one fails the test rather than stalling the suite.
  process::ExitStatus Wait();

 private:
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  std::unique_ptr<process::Subprocess> proc_;
  mutable std::mutex mu_;
  std::string err_;
  std::jthread reader_;
};

}  // namespace quorvex::testsupport
