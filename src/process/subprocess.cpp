#include "process/subprocess.h"

#include "process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quorvex::process {

std::string ExitStatus::String() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  // The lower-cased description: "signal: killed", "signal: terminated".
  const char* d = ::sigdescr_np(signal);
  if (d == nullptr || *d == '\0') return fmt::format("signal: {}", signal);
  std::string s = d;
  if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return "signal: " + s;
}

base::Error ExitStatus::Err() const {
  if (ok()) return base::Error();
  return base::Error(String()).WithDetail(*this);
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::unique_ptr<Subprocess>> Subprocess::Start(const base::Context& ctx,
                                                            SpawnOptions opts) {
  if (opts.argv.empty()) return base::Fail(base::Error("start: empty argv"));
  const std::string& prog = opts.argv[0];
  if (ctx.Done()) return base::Failf("start {}: {}", prog, ctx.Err());

  std::array<int, 2> outPipe{-1, -1};
  std::array<int, 2> errPipe{-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
  };
  bool wantOut = opts.pipeStdout || opts.stderrToStdout;
  if (wantOut && ::pipe2(outPipe.data(), O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return base::Failf("start {}: pipe: {}", prog, std::strerror(e));
  }
  if (opts.pipeStderr && !opts.stderrToStdout && ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return base::Failf("start {}: pipe: {}", prog, std::strerror(e));
  }

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (auto& e : *opts.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  SpawnPlan plan;
  plan.file = prog.c_str();
  plan.path = std::getenv("PATH");
  plan.argv = argv.data();
  plan.envp = opts.env ? envp.data() : environ;
  if (wantOut) plan.stdoutFd = outPipe[1];
  if (opts.stderrToStdout) {
    plan.stderrFd = outPipe[1];
  } else if (opts.pipeStderr) {
    plan.stderrFd = errPipe[1];
  }
  plan.discardStdout = opts.discardStdout;
  plan.discardStderr = opts.discardStderr;
  plan.ownGroup = opts.ownGroup;
  plan.dieWithParent = opts.dieWithParent;
  pid_t pid = Spawn(plan);
  if (pid < 0) {
    int e = errno;
    cleanup();
    return base::Failf("start {}: {}", prog, std::strerror(e));
  }
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);

  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  p->outFd_ = outPipe[0];
  p->errFd_ = errPipe[0];
  p->ks_->pid = pid;
  p->ks_->group = opts.ownGroup;
  p->onDone_ = ctx.AfterFunc([ks = p->ks_] { ks->Signal(SIGKILL); });
  return p;
}

Subprocess::~Subprocess() {
  onDone_.Stop();
  Kill();
  Wait();
  CloseStdout();
  CloseStderr();
}

void Subprocess::CloseStdout() { closeFd(outFd_); }
void Subprocess::CloseStderr() { closeFd(errFd_); }

void Subprocess::KillState::Signal(int sig) {
  std::lock_guard lk(mu);
  // Before the reap the group id cannot have been reused: the leader,
  // even as a zombie, still holds it.
  if (!reaped && pid > 0) ::kill(group ? -pid : pid, sig);
}

void Subprocess::Signal(int sig) { ks_->Signal(sig); }

void Subprocess::Kill() { Signal(SIGKILL); }

ExitStatus Subprocess::Wait() {
  std::lock_guard wl(waitMu_);
  {
    std::lock_guard lk(ks_->mu);
    if (ks_->reaped || pid_ <= 0) return status_;
  }
  // Wait without reaping, so a Kill racing us still targets our own child.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lk(ks_->mu);
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  ks_->reaped = true;
  if (r == pid_) {
    if (WIFEXITED(ws)) {
      status_ = {WEXITSTATUS(ws), 0};
    } else if (WIFSIGNALED(ws)) {
      status_ = {-1, WTERMSIG(ws)};
    }
  } else {
    status_ = {-1, 0};  // reaped by someone else; nothing more can be known
  }
  return status_;
}

namespace {

// The eventfd that tells Capture its context has ended. The context callback
// may still be running after Capture returns, so it shares ownership.
struct Wakeup {
  int fd = -1;
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
};

struct Stream {
  int fd;
  std::string* into;
};

// Keeps at most limit bytes in into; the rest is dropped and flagged.
void keepBytes(std::string& into, const char* buf, size_t n, size_t limit, bool& truncated) {
  size_t keep = into.size() < limit ? std::min(limit - into.size(), n) : 0;
  into.append(buf, keep);
  if (keep < n) truncated = true;
}

}  // namespace

base::Result<Captured> Capture(const base::Context& ctx, SpawnOptions opts, std::size_t limit) {
  opts.pipeStdout = true;
  opts.ownGroup = true;
  if (!opts.stderrToStdout) opts.pipeStderr = true;
  std::string prog = opts.argv.empty() ? "" : opts.argv[0];
  auto wake = std::make_shared<Wakeup>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return base::Failf("start {}: eventfd: {}", prog, std::strerror(errno));
  auto started = Subprocess::Start(ctx, std::move(opts));
  if (!started) return base::Fail(started.error());
  auto& p = *started;
  base::AfterFuncHandle onDone = ctx.AfterFunc([wake] {
    std::uint64_t one = 1;
    if (::write(wake->fd, &one, sizeof one) < 0) {
      // The counter cannot overflow from one write; nothing to do.
    }
  });

  Captured c;
  std::vector<Stream> streams;
  if (p->StdoutFd() >= 0) streams.push_back({p->StdoutFd(), &c.out});
  if (p->StderrFd() >= 0) streams.push_back({p->StderrFd(), &c.err});
  char buf[16384];
  bool ended = false;
  while (!streams.empty() && !ended) {
    std::vector<pollfd> fds;
    for (auto& s : streams) fds.push_back({s.fd, POLLIN, 0});
    fds.push_back({wake->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      p->Kill();  // never leave it blocked on a pipe nobody reads
      p->Wait();
      return base::Failf("{}: poll: {}", prog, std::strerror(e));
    }
    if (fds.back().revents != 0) ended = true;
    for (size_t i = streams.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(streams[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      keepBytes(*streams[i].into, buf, size_t(n), limit, c.truncated);
    }
  }
  if (ended) {
    // A grandchild may hold the pipes open forever: do not wait for end of
    // file. Once the child is gone, take what it left in the pipes.
    p->Kill();
    c.status = p->Wait();
    for (auto& s : streams) {
      ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
      ssize_t n;
      while ((n = ::read(s.fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) keepBytes(*s.into, buf, size_t(n), limit, c.truncated);
      }
    }
    return c;
  }
  c.status = p->Wait();
  return c;
}

}  // namespace quorvex::process
