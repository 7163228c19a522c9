#pragma once
// The service manager's notification socket: one datagram per message
// ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1") to the address in
// NOTIFY_SOCKET, a file-system path or, after '@', an abstract name.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/datagram.h"
#include "base/error.h"

namespace quorvex::sdnotify {

class Notifier {
 public:
  // An empty address means no service manager listens: nullptr, no error.
  static base::Result<std::unique_ptr<Notifier>> Open(std::string_view addr);

  // Safe from many threads at once: each message is one datagram.
  base::Status Send(std::string_view message) const;

 private:
  explicit Notifier(std::unique_ptr<base::DatagramSender> s) : socket_(std::move(s)) {}
  std::unique_ptr<base::DatagramSender> socket_;
};

// The watchdog period the service manager asks for (WATCHDOG_USEC), when
// it asks this process (WATCHDOG_PID unset or equal to self). Values that
// are not a positive count of microseconds ask for nothing.
std::optional<std::chrono::microseconds> WatchdogPeriod(const char* usec, const char* pid,
                                                        pid_t self);

}  // namespace quorvex::sdnotify
