#pragma once
// Stop signals: the first SIGINT or SIGTERM cancels the run; later ones are
// absorbed while the registration is held, so an orderly shutdown is not cut
// short by a repeated signal.
//
// The signals are blocked and read from a signalfd by one waiter thread.
// Every thread must have them blocked, or the kernel may deliver one to a
// thread that does not and the default action ends the process: call
// BlockStopSignals in main before any thread starts (threads inherit the
// mask). Only process-directed signals (kill, systemd) are seen; a signal
// aimed at one thread (raise, tgkill) stays pending on that thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace quorvex::base {

// Blocks SIGINT and SIGTERM in the calling thread.
void BlockStopSignals();

class SignalRegistration {
 public:
  // Blocks the signals in the calling thread and starts the waiter, which
  // calls onFirst once, on its own thread, at the first signal.
  static Result<std::unique_ptr<SignalRegistration>> Register(CancelFunc onFirst);

  SignalRegistration(const SignalRegistration&) = delete;
  SignalRegistration& operator=(const SignalRegistration&) = delete;
  // Releases: stops the waiter, absorbs what is pending, and restores the
  // signal mask the registering thread had before. Destroy it on the thread
  // that registered it.
  ~SignalRegistration();

  // Signals read so far (repeats of a signal still pending count once).
  std::uint64_t Received() const { return received_.load(); }

 private:
  SignalRegistration() = default;
  void loop();
  void drain();

  CancelFunc onFirst_;
  int sigFd_ = -1;
  int wakeFd_ = -1;
  bool restoreMask_ = false;  // the thread had the signals unblocked before
  std::atomic<std::uint64_t> received_{0};
  std::thread waiter_;
};

}  // namespace quorvex::base
