/*
 * Opens a UDP socket for a unicast or multicast endpoint and passes what arrives to an Analyzer,
 * stamped with its arrival time. Open resolves the remote, local and source addresses first,
 * because their family decides that of the socket, then binds and, for a group, joins it. Failures
 * come back as an OpenError with an exit code and a message. Receive waits for one datagram at a
 * time, and Capture calls a function of that shape in a loop until the window ends, a wait times
 * out or receiving fails. Capture also takes its clock as a function, so it depends on neither a
 * socket nor real time.
 */
#include "tsp/input.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvex::tsp {
namespace {

using Clock = Analyzer::Clock;

std::unexpected<OpenError> noInput(std::string message) {
  return std::unexpected(OpenError{kExitNoInput, std::move(message)});
}

// An address of the given family (AF_UNSPEC: the first the resolver gives).
std::expected<sockaddr_storage, std::string> resolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // A zero return code with an empty list is handled too, since gai_strerror has no text for that
  // case.
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr) {
    return std::unexpected(std::string(rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, std::min<std::size_t>(res->ai_addrlen, sizeof ss));
  ::freeaddrinfo(res);
  return ss;
}

bool isMulticast(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr));
  }
  return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
}

void setPort(sockaddr_storage& ss, int port) {
  const auto p = htons(static_cast<std::uint16_t>(port));
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = p;
  } else {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = p;
  }
}

socklen_t lengthOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

sockaddr_storage any(int family) {
  sockaddr_storage ss{};
  ss.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) reinterpret_cast<sockaddr_in&>(ss).sin_addr.s_addr = htonl(INADDR_ANY);
  return ss;  // in6addr_any is all zeros
}

// The index of the interface that holds an IPv6 address, for joins.
std::optional<unsigned> interfaceOf(const in6_addr& a) {
  // An empty result means the list could not be read or no interface has this address. The loop
  // ends at the first match, and the list is freed only after the last name has been read from it.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<unsigned> index;
  for (ifaddrs* i = list; i != nullptr && !index; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    if (std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a, sizeof a) == 0) {
      index = ::if_nametoindex(i->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return index;
}

std::string text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* a = ss.ss_family == AF_INET
                      ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(ss).sin_addr)
                      : &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
  ::inet_ntop(ss.ss_family, a, buf, sizeof buf);
  return buf;
}

// Call this right after the failed call, before anything else can change errno.
std::string errnoText() { return std::strerror(errno); }

// Joins the group on the socket: once, or once per source.
std::optional<std::string> join(int fd, const sockaddr_storage& group,
                                const std::optional<sockaddr_storage>& local,
                                const std::vector<sockaddr_storage>& sources) {
  // The text is built before any setsockopt call, so that building it cannot disturb the errno
  // reported later.
  const std::string failed = "ip: error joining multicast group " + text(group);
  if (group.ss_family == AF_INET) {
    const in_addr g = reinterpret_cast<const sockaddr_in&>(group).sin_addr;
    in_addr itf{};
    // With no local address the system picks the interface for the join.
    itf.s_addr = htonl(INADDR_ANY);
    if (local) itf = reinterpret_cast<const sockaddr_in&>(*local).sin_addr;
    // A plain join admits every sender, so it is made only when no sources are named; otherwise
    // each source gets its own membership below.
    if (sources.empty()) {
      ip_mreq m{g, itf};
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0) {
        return failed + ": " + errnoText();
      }
    }
    for (const auto& s : sources) {
      ip_mreq_source m{};
      m.imr_multiaddr = g;
      m.imr_interface = itf;
      m.imr_sourceaddr = reinterpret_cast<const sockaddr_in&>(s).sin_addr;
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof m) < 0) {
        return failed + " from source " + text(s) + ": " + errnoText();
      }
    }
    return std::nullopt;
  }
  // Index 0 leaves the choice of interface to the system. IPv6 joins take an index, not an
  // address, so a local address must first be matched to its interface.
  unsigned index = 0;
  if (local) {
    auto i = interfaceOf(reinterpret_cast<const sockaddr_in6&>(*local).sin6_addr);
    if (!i) return failed + ": no interface has the address " + text(*local);
    index = *i;
  }
  if (sources.empty()) {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6&>(group).sin6_addr;
    m.ipv6mr_interface = index;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) < 0) {
      return failed + ": " + errnoText();
    }
  }
  for (const auto& s : sources) {
    group_source_req r{};
    r.gsr_interface = index;
    std::memcpy(&r.gsr_group, &group, sizeof group);
    std::memcpy(&r.gsr_source, &s, sizeof s);
    if (::setsockopt(fd, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &r, sizeof r) < 0) {
      return failed + " from source " + text(s) + ": " + errnoText();
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<UdpInput, OpenError> UdpInput::Open(const Options& o) {
  std::optional<sockaddr_storage> remote;
  if (!o.address.empty()) {
    auto a = resolve(o.address, AF_UNSPEC);
    if (!a) return noInput("ip: cannot resolve address " + o.address + ": " + a.error());
    remote = *a;
  }
  const bool multicast = remote && isMulticast(*remote);
  // Past this check, a non-empty source list implies a multicast remote, which is why the source
  // loop below can dereference remote untested.
  if (!o.sources.empty() && !multicast) {
    return std::unexpected(
        OpenError{kExitUsage, "ip: --source needs a multicast address, not " + o.address});
  }
  std::optional<sockaddr_storage> local;
  if (!o.localAddress.empty()) {
    // The local address must share the remote's family, since one socket serves both; a name with
    // addresses of both kinds resolves to the matching one.
    auto a = resolve(o.localAddress, remote ? remote->ss_family : AF_UNSPEC);
    if (!a) return noInput("ip: cannot resolve local address " + o.localAddress + ": " + a.error());
    local = *a;
  }
  std::vector<sockaddr_storage> sources;
  for (const auto& s : o.sources) {
    auto a = resolve(s, remote->ss_family);
    if (!a) return noInput("ip: cannot resolve source address " + s + ": " + a.error());
    sources.push_back(*a);
  }
  const int family = remote ? remote->ss_family : local ? local->ss_family : AF_INET;

  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return noInput("ip: error creating UDP socket: " + errnoText());
  // From here the object owns the descriptor, so every early return below closes it.
  UdpInput input(fd);
  int one = 1;
  if (o.reusePort) {
    // Beside the channel's own ffmpeg on a multicast input.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Bursts of a fast sender must not overflow the socket; beyond the
  // system's cap only a privileged process may raise the buffer.
  int buf = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) < 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  // Bound to a group, the socket gets that group's datagrams alone. A
  // unicast address in the endpoint is the sender's, as in ffmpeg's
  // udp://@host:port: the socket binds the local address (or any).
  sockaddr_storage bindTo = multicast ? *remote : local ? *local : any(family);
  if (multicast && family == AF_INET6) {
    // A link-scope group is bound on its interface, or on any address when
    // none is named.
    auto& g = reinterpret_cast<sockaddr_in6&>(bindTo);
    if (IN6_IS_ADDR_MC_LINKLOCAL(&g.sin6_addr)) {
      auto index = local ? interfaceOf(reinterpret_cast<const sockaddr_in6&>(*local).sin6_addr)
                         : std::nullopt;
      if (index) {
        g.sin6_scope_id = *index;
      } else {
        bindTo = any(family);
      }
    }
  }
  // The port is set last because bindTo may just have been replaced by any(), which leaves it at
  // 0.
  setPort(bindTo, o.port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), lengthOf(bindTo)) < 0) {
    return noInput("ip: error binding socket to port " + std::to_string(o.port) + ": " +
                   errnoText());
  }
  if (multicast) {
    if (auto err = join(fd, *remote, local, sources)) return noInput(*err);
  }
  return input;
}

UdpInput::~UdpInput() {
  if (fd_ >= 0) ::close(fd_);
}

UdpInput::Received UdpInput::Receive(std::span<std::uint8_t> buffer,
                                     std::optional<std::chrono::milliseconds> timeout) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // poll takes a negative timeout as "wait forever", so a negative count is raised to 0 and only
    // an absent timeout gives -1. The upper bound of 2^30 ms, about 12 days, keeps the value
    // within an int.
    const int ms =
        timeout
            ? static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, std::int64_t{1} << 30))
            : -1;
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return {Received::kFailed, 0, errno};
    if (rc == 0) return {Received::kTimedOut, 0, EAGAIN};
    // poll can report a datagram that is gone by the time it is read, for instance after a bad
    // checksum. MSG_DONTWAIT then yields EAGAIN and a new wait instead of blocking past the
    // timeout.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero is an empty datagram, not an end of stream as it would be on TCP.
    if (n >= 0) return {Received::kDatagram, static_cast<std::size_t>(n), 0};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {Received::kFailed, 0, errno};
  }
}

CaptureEnd Capture(Analyzer& analyzer, const Window& window, const ReceiveFn& receive,
                   const NowFn& now) {
  // Larger than any UDP payload over IPv4 or plain IPv6, so datagrams are not cut short.
  std::vector<std::uint8_t> buf(65536);
  std::optional<Clock::time_point> start;
  for (;;) {
    auto timeout = window.receiveTimeout;
    // The window starts with the first datagram; until then only receiveTimeout limits the wait.
    if (start && window.until) {
      // Rounded up, so that a remainder of 0.4 ms waits 1 ms rather than counting as a finished
      // window.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*start + *window.until - now());
      if (left <= std::chrono::milliseconds::zero()) return {CaptureEnd::kWindow};
      // The shorter wait wins: with a receive timeout of 500 ms and 200 ms of window left, it is
      // 200 ms. If that runs out, windowOver tells the end of the window from a silent input.
      if (!timeout || left < *timeout) timeout = left;
    }
    const auto r = receive(buf, timeout);
    const auto at = now();
    const bool windowOver = start && window.until && at - *start >= *window.until;
    if (r.kind == UdpInput::Received::kTimedOut) {
      if (windowOver) return {CaptureEnd::kWindow};
      return {CaptureEnd::kReceiveTimeout, r.error};
    }
    if (r.kind == UdpInput::Received::kFailed) return {CaptureEnd::kReceiveError, r.error};
    if (!start) start = at;
    // A datagram that arrives at or after the end of the window is left out of the analysis.
    if (window.until && at - *start >= *window.until) return {CaptureEnd::kWindow};
    // The size comes from the supplied function, so it is capped at what the buffer holds.
    analyzer.Datagram(buf.data(), std::min(r.size, buf.size()), at);
  }
}

}  // namespace quorvex::tsp
