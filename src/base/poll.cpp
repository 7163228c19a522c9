/*
 * Waits without a timeout on two descriptors at once; any returned event, hangups and errors
 * included, counts as ready.
 */
#include "base/poll.h"

#include <poll.h>

#include <cerrno>

namespace quorvex::base {

Readiness WaitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return {.failed = true};
  }
  return {.data = fds[0].revents != 0, .stop = fds[1].revents != 0};
}

}  // namespace quorvex::base
