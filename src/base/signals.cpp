/*
 * Turns SIGINT and SIGTERM into reads on a descriptor, so the callback runs as ordinary thread
 * code rather than inside a signal handler. Register blocks the signals, opens a signalfd and a
 * wake eventfd and starts loop, which drains the signalfd until the destructor writes to the
 * eventfd.
 */
#include "base/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvex::base {

namespace {

struct Readiness {
  bool failed = false;  // poll failed with something other than EINTR
  bool data = false;    // fd is readable or closed
  bool stop = false;    // stopFd is readable
};

// Blocks until fd or stopFd (the eventfd that ends the wait) is ready,
// retrying interrupted waits.
Readiness waitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return {.failed = true};
  }
  return {.data = fds[0].revents != 0, .stop = fds[1].revents != 0};
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalRegistration>> SignalRegistration::Register(CancelFunc onFirst) {
  std::unique_ptr<SignalRegistration> r(new SignalRegistration());
  r->onFirst_ = std::move(onFirst);
  sigset_t set = stopSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // True when either signal was unblocked before. After BlockStopSignals on this thread it stays
  // false, and the destructor leaves the mask alone.
  r->restoreMask_ = !sigismember(&old, SIGINT) || !sigismember(&old, SIGTERM);
  r->sigFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  // Skipped when signalfd failed, so errno below still holds that failure.
  if (r->sigFd_ >= 0) r->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (r->sigFd_ < 0 || r->wakeFd_ < 0) {
    int err = errno;
    return Failf("signals: {}", std::strerror(err));  // the destructor closes and unblocks
  }
  r->waiter_ = std::thread([p = r.get()] { p->loop(); });
  return r;
}

SignalRegistration::~SignalRegistration() {
  if (waiter_.joinable()) {
    std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    waiter_.join();
  }
  // Pending signals are read off before the mask is restored: unblocking with one still pending
  // would deliver it, by default ending the process. The waiter is already joined, so nothing else
  // reads sigFd_.
  if (sigFd_ >= 0) {
    drain();
    ::close(sigFd_);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (restoreMask_) {
    sigset_t set = stopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void SignalRegistration::drain() {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(sigFd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      // fetch_add returns the count before the increment: three reads see 0, 1 and 2, so only the
      // first calls onFirst_.
      if (received_.fetch_add(1) == 0 && onFirst_) onFirst_();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing pending
  }
}

void SignalRegistration::loop() {
  for (;;) {
    Readiness r = waitReadable(sigFd_, wakeFd_);
    if (r.failed) return;
    if (r.data) drain();
    if (r.stop) return;
  }
}

}  // namespace quorvex::base
