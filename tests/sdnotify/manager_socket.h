#pragma once
// A datagram socket standing in for the service manager's notification
// socket, for tests of the notify protocol.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvex::testing {

class ManagerSocket {
 public:
  // addr: an absolute path, or "@name" for an abstract one.
  explicit ManagerSocket(std::string addr) : addr_(std::move(addr)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string raw = addr_;
    if (raw[0] == '@') raw[0] = '\0';
    std::memcpy(sa.sun_path, raw.data(), raw.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
    if (addr_[0] == '/') ::unlink(addr_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
  }
  ~ManagerSocket() {
    ::close(fd_);
    if (addr_[0] == '/') ::unlink(addr_.c_str());
  }
  const std::string& addr() const { return addr_; }
  // The next datagram; empty when none came within a generous bound (a
  // failure, never a wait the test relies on).
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Every datagram already queued.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string addr_;
  int fd_ = -1;
};

inline std::string tempSocketPath() {
  static int n = 0;
  return fmt::format("/tmp/qn-notify-{}-{}.sock", ::getpid(), n++);
}

}  // namespace quorvex::testing
