#pragma once
// Waiting on a descriptor beside a stop descriptor (an eventfd a reader's
// owner writes to end the wait).

namespace quorvex::base {

struct Readiness {
  bool failed = false;  // poll failed with something other than EINTR
  bool data = false;    // fd is readable or closed
  bool stop = false;    // stopFd is readable
};

// Blocks until fd or stopFd is ready, retrying interrupted waits.
Readiness WaitReadable(int fd, int stopFd);

}  // namespace quorvex::base
