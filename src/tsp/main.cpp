// The node's transport-stream analyser: answers the command lines of the
// node's stream monitors as TSDuck's tsp would,
//   tsp -I ip [address:]port [--local-address A] [--receive-timeout MS]
//       -P until --seconds N -P analyze --json -O drop
// by receiving the UDP transport stream and printing the JSON analysis
// report. As with the real tool, "until" counts from the first packet and is
// checked only when a packet arrives, a receive timeout ends the input and
// the report is still printed with status 0, and the status is non-zero only
// when it cannot start (bad command line, address or bind error).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsp/analyzer.h"

namespace {

struct Options {
  std::string address;  // empty: any
  int port = 0;
  std::string localAddress;
  std::optional<long> receiveTimeoutMs;
  std::optional<long> untilSeconds;
};

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr, "* Error: %s\n", msg.c_str());
  std::exit(1);
}

std::optional<long> number(std::string_view s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v < 0) return std::nullopt;
  return v;
}

// One plugin's arguments: from after its name to the next -I, -P or -O.
std::vector<std::string> section(int argc, char** argv, int& i) {
  std::vector<std::string> out;
  while (i < argc) {
    std::string_view a = argv[i];
    if (a == "-I" || a == "-P" || a == "-O") break;
    out.emplace_back(a);
    ++i;
  }
  return out;
}

void parseEndpoint(const std::string& ep, Options& o) {
  std::string portText = ep;
  if (auto colon = ep.rfind(':'); colon != std::string::npos) {
    o.address = ep.substr(0, colon);
    portText = ep.substr(colon + 1);
  }
  auto port = number(portText);
  if (!port || *port < 1 || *port > 65535) usage("ip: invalid UDP port in \"" + ep + "\"");
  o.port = static_cast<int>(*port);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  bool haveInput = false, haveAnalyze = false, haveOutput = false;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) != "-I")
    usage("unsupported tsp option: " + std::string(argv[i]));
  while (i < argc) {
    std::string_view kind = argv[i++];
    if (i >= argc) usage("missing plugin name after " + std::string(kind));
    std::string name = argv[i++];
    auto args = section(argc, argv, i);
    if (kind == "-I") {
      if (name != "ip" || haveInput) usage("this tsp only reads one ip input");
      haveInput = true;
      bool endpoint = false;
      for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if ((a == "--local-address" || a == "-l") && k + 1 < args.size()) {
          o.localAddress = args[++k];
        } else if ((a == "--receive-timeout") && k + 1 < args.size()) {
          o.receiveTimeoutMs = number(args[++k]);
          if (!o.receiveTimeoutMs) usage("ip: invalid --receive-timeout value");
        } else if (!a.starts_with("-") && !endpoint) {
          parseEndpoint(a, o);
          endpoint = true;
        } else {
          usage("ip: unsupported argument " + a);
        }
      }
      if (!endpoint) usage("ip: missing [address:]port");
    } else if (kind == "-P" && name == "until") {
      if (args.size() != 2 || args[0] != "--seconds") usage("until: only --seconds N is supported");
      o.untilSeconds = number(args[1]);
      if (!o.untilSeconds) usage("until: invalid --seconds value");
    } else if (kind == "-P" && name == "analyze") {
      if (args.size() != 1 || args[0] != "--json") usage("analyze: only --json is supported");
      haveAnalyze = true;
    } else if (kind == "-O" && name == "drop" && args.empty()) {
      haveOutput = true;
    } else {
      usage("unsupported plugin " + std::string(kind) + " " + name);
    }
  }
  if (!haveInput || !haveAnalyze || !haveOutput)
    usage("expected -I ip ... -P analyze --json -O drop");
  return o;
}

std::optional<in_addr> resolve(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
    return std::nullopt;
  a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return a;
}

int openSocket(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) usage(std::string("ip: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Bursts of a fast sender must not overflow the socket; beyond the
  // system's cap only a privileged process may raise the buffer.
  int buf = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) < 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (o.receiveTimeoutMs && *o.receiveTimeoutMs > 0) {
    timeval tv{*o.receiveTimeoutMs / 1000,
               static_cast<suseconds_t>(*o.receiveTimeoutMs % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  std::optional<in_addr> group;
  if (!o.address.empty()) {
    auto a = resolve(o.address);
    if (!a) usage("ip: unknown address " + o.address);
    if (IN_MULTICAST(ntohl(a->s_addr))) {
      // Bound to the group, the socket gets the group's datagrams alone, not
      // whatever else arrives on the port.
      group = a;
      sa.sin_addr = *a;
    } else {
      sa.sin_addr = *a;  // a unicast address must be one of ours
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    usage("ip: error binding socket to port " + std::to_string(o.port) + ": " +
          std::strerror(errno));
  }
  if (group) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = *group;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (!o.localAddress.empty()) {
      auto local = resolve(o.localAddress);
      if (!local) usage("ip: unknown local address " + o.localAddress);
      mreq.imr_interface = *local;
    }
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
      usage(std::string("ip: error joining multicast group: ") + std::strerror(errno));
    }
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  int fd = openSocket(o);
  quorvex::tsp::Analyzer analyzer;
  std::vector<std::uint8_t> buf(65536);
  std::optional<quorvex::tsp::Analyzer::Clock::time_point> start;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "* Error: ip: error receiving from UDP socket: %s\n",
                   std::strerror(errno));
      std::fflush(stderr);
      break;
    }
    auto now = quorvex::tsp::Analyzer::Clock::now();
    if (n < static_cast<ssize_t>(quorvex::tsp::kPacketSize)) continue;
    if (!start) start = now;
    if (o.untilSeconds && now - *start >= std::chrono::seconds(*o.untilSeconds)) break;
    analyzer.Datagram(buf.data(), static_cast<std::size_t>(n), now);
  }
  ::close(fd);
  std::string report = analyzer.Report().dump(2) + "\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
