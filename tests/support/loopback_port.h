#pragma once
// A free TCP port (or, with SOCK_DGRAM, UDP port) of the loopback address:
// free when asked, for a child that takes it right after, or as a port where
// nothing listens.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvex::testsupport {

inline int FreeLoopbackPort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace quorvex::testsupport
