/*
 * Picks one IPv4 address for the host out of those its interfaces carry. ManagementIPv4 passes the
 * text from interfaceAddrs to pickIPv4, which parses each entry back through addrIP and drops
 * those outside the unicast ranges. Both families share one 16-byte form, and isV4 tells them
 * apart by the leading twelve bytes.
 */
#include "enrol/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quorvex::enrol {

namespace {

// The four IPv4 bytes follow this prefix, which is why they are read at data() + 12.
constexpr std::array<unsigned char, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4(const IP& ip) { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), ip.begin()); }

std::optional<IP> parseIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string z(s);
  IP ip{};
  in_addr a4{};
  if (::inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.begin());
    std::memcpy(ip.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    std::memcpy(ip.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

// Not unspecified, loopback, link-local, multicast or the limited broadcast.
bool globalUnicast(const IP& ip) {
  if (isV4(ip)) {
    const unsigned char* b = ip.data() + 12;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    // Matches 224 to 239: 239 & 0xf0 is 224, while 240 stays 240 and passes.
    if ((b[0] & 0xf0) == 224) return false;
    return true;
  }
  static const IP zero{};
  IP loop{};
  loop[15] = 1;
  if (ip == zero || ip == loop) return false;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;
  if (ip[0] == 0xff) return false;
  return true;
}

bool privateV4(const unsigned char* b) {
  // 172.16 to 172.31 count as private: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

int prefixLen(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  return bits;
}

}  // namespace

std::optional<IP> addrIP(std::string_view addr) {
  size_t slash = addr.find('/');
  if (slash == std::string_view::npos) return parseIP(addr);
  std::string_view len = addr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // The whole suffix must be a number, so "24x" and an empty suffix fail here; "-1" parses and is
  // refused by the range check below.
  if (ec != std::errc() || end != len.data() + len.size() || len.empty()) return std::nullopt;
  auto ip = parseIP(addr.substr(0, slash));
  if (!ip) return std::nullopt;
  // A prefix longer than the address is not an address with prefix length.
  bool v4 = addr.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
  return ip;
}

std::string pickIPv4(const std::vector<std::string>& addrs) {
  std::string firstPrivate;
  for (const auto& a : addrs) {
    auto ip = addrIP(a);
    if (!ip || !globalUnicast(*ip) || !isV4(*ip)) continue;
    const unsigned char* b = ip->data() + 12;
    std::string dotted = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    if (!privateV4(b)) return dotted;
    if (firstPrivate.empty()) firstPrivate = std::move(dotted);
  }
  return firstPrivate;
}

std::vector<std::string> interfaceAddrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    int fam = i->ifa_addr->sa_family;
    if (fam == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (fam == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    } else {
      continue;  // link-layer entries
    }
    if (::inet_ntop(fam, src, buf, sizeof buf) == nullptr) continue;
    int bits = prefixLen(i->ifa_netmask);
    // Without a usable mask the bare address is written, a form addrIP accepts too.
    out.push_back(bits < 0 ? std::string(buf) : fmt::format("{}/{}", buf, bits));
  }
  ::freeifaddrs(list);
  return out;
}

std::string ManagementIPv4() { return pickIPv4(interfaceAddrs()); }

}  // namespace quorvex::enrol
