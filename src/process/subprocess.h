#pragma once
// Child processes: argv without a shell, standard input from /dev/null,
// optional pipes for standard output and standard error, SIGKILL the moment
// the context ends, and reaping with exit status or terminating signal.
// Children inherit no descriptor beyond 0, 1 and 2, and start with default
// signal dispositions and an empty signal mask.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvex::process {

struct ExitStatus {
  int code = 0;    // exit code; -1 when ended by a signal
  int signal = 0;  // terminating signal, 0 when it exited

  bool ok() const { return code == 0 && signal == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
  // No error when ok(); else an Error with String() as its text and this
  // status as its detail (As<ExitStatus>()).
  base::Error Err() const;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // program first; looked up on our PATH when it has no '/'
  bool pipeStdout = false;        // else inherited
  bool pipeStderr = false;        // else inherited
  bool stderrToStdout = false;    // standard error into the stdout pipe (combined output)
  bool discardStdout = false;     // /dev/null instead of inherited (a pipe wins)
  bool discardStderr = false;     // /dev/null instead of inherited (a pipe wins)
  std::optional<std::vector<std::string>> env;  // "K=V" entries; nullopt inherits ours
  // A process group of its own, so that a kill also reaches what the child
  // started (a shell's commands, a tool that forks).
  bool ownGroup = false;
  // Killed when the starting thread ends (see SpawnPlan): for a child that
  // must never outlive the process that supervises it.
  bool dieWithParent = false;
};

class Subprocess {
 public:
  // Starts the child. Fails with "start <program>: <reason>" when it cannot
  // be run (not found, not executable) or ctx has already ended.
  static base::Result<std::unique_ptr<Subprocess>> Start(const base::Context& ctx,
                                                         SpawnOptions opts);

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills and reaps a child still running: no child outlives its owner.
  ~Subprocess();

  pid_t Pid() const { return pid_; }
  // Read ends of the pipes, -1 when not piped. Owned here; callers read them
  // to end of file and may close them early with CloseStdout/CloseStderr.
  int StdoutFd() const { return outFd_; }
  int StderrFd() const { return errFd_; }
  void CloseStdout();
  void CloseStderr();

  // Blocks until the child ends and reaps it; later calls return the same.
  ExitStatus Wait();
  // SIGKILL, unless the child has been reaped already (never a reused pid).
  void Kill();
  // Sends sig under the same rule as Kill.
  void Signal(int sig);

 private:
  Subprocess() = default;
  // Shared with the context callback, which may still be running on another
  // thread while this object is destroyed.
  struct KillState {
    std::mutex mu;  // guards reaped against a kill racing the reap
    pid_t pid = -1;
    bool group = false;  // signals go to the child's process group
    bool reaped = false;
    void Signal(int sig);
  };
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::shared_ptr<KillState> ks_ = std::make_shared<KillState>();
  ExitStatus status_;
  std::mutex waitMu_;  // one waiter at a time
  base::AfterFuncHandle onDone_;
};

struct Captured {
  std::string out;  // standard output (with standard error when combined)
  std::string err;  // standard error when piped apart
  ExitStatus status;
  bool truncated = false;  // output beyond the limit was read and dropped
};

// Runs the child to its end, reading both pipes together so it never blocks
// on a full pipe. At most limit bytes of each stream are kept. When ctx ends
// the child and everything it started in its process group (it gets one of
// its own) are killed, and Capture returns at once with what was read and
// the child's status (normally "signal: killed").
base::Result<Captured> Capture(const base::Context& ctx, SpawnOptions opts,
                               std::size_t limit = 1 << 20);

}  // namespace quorvex::process
