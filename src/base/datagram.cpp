/*
 * Sends messages to one local Unix socket address. Open checks the name and creates a socket that
 * is never bound or connected. Send then builds the address from the stored bytes on each call, so
 * it changes no member.
 */
#include "base/datagram.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quorvex::base {

Result<std::unique_ptr<DatagramSender>> DatagramSender::Open(std::string_view addr) {
  std::string path(addr);
  if (!path.empty() && path[0] == '@') {
    path[0] = '\0';
  } else if (path.empty() || path[0] != '/') {
    return Fail(Errorf("socket {:?}: neither an absolute path nor an abstract name", addr));
  }
  // A name may fill sun_path exactly. This bound is what keeps the memcpy in Send inside the
  // array.
  if (path.size() > sizeof(sockaddr_un::sun_path)) {
    return Fail(Errorf("socket {:?}: name too long", addr));
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  return std::unique_ptr<DatagramSender>(new DatagramSender(fd, std::move(path)));
}

DatagramSender::~DatagramSender() { ::close(fd_); }

Status DatagramSender::Send(std::string_view message) const {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, addr_.data(), addr_.size());
  // The length covers just the name's own bytes, because zero padding would count as part of an
  // abstract name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size());
  ssize_t n;
  do {
    n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Errorf("send: {}", std::strerror(errno)));
  return {};
}

}  // namespace quorvex::base
