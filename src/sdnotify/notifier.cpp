#include "sdnotify/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace quorvex::sdnotify {

namespace {

template <class T>
std::optional<T> positive(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  T n{};
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

base::Result<std::unique_ptr<Notifier>> Notifier::Open(std::string_view addr) {
  if (addr.empty()) return std::unique_ptr<Notifier>();
  std::string path(addr);
  if (path[0] == '@') {
    path[0] = '\0';
  } else if (path[0] != '/') {
    return base::Fail(
        base::Errorf("notify socket {:?}: neither an absolute path nor an abstract name", addr));
  }
  if (path.size() > sizeof(sockaddr_un::sun_path)) {
    return base::Fail(base::Errorf("notify socket {:?}: name too long", addr));
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("notify socket: {}", std::strerror(errno)));
  return std::unique_ptr<Notifier>(new Notifier(fd, std::move(path)));
}

Notifier::~Notifier() { ::close(fd_); }

base::Status Notifier::Send(std::string_view message) const {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, addr_.data(), addr_.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size());
  ssize_t n;
  do {
    n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::Errorf("notify: {}", std::strerror(errno)));
  return {};
}

std::optional<std::chrono::microseconds> WatchdogPeriod(const char* usec, const char* pid,
                                                        pid_t self) {
  if (pid != nullptr) {
    auto p = positive<long long>(pid);
    if (!p || *p != self) return std::nullopt;
  }
  auto us = positive<long long>(usec);
  if (!us) return std::nullopt;
  return std::chrono::microseconds(*us);
}

}  // namespace quorvex::sdnotify
