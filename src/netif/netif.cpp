/*
 * Reads the host's interfaces through getifaddrs and picks an IPv4 address for them. interfaces
 * groups the entries by owning interface, ipv4Of chooses an address, and qualifying keeps the
 * interfaces that are up and not loopback. List and IPv4For each take a fresh snapshot.
 * AppendParams stands apart and only extends a URL.
 */
#include "netif/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace quorvex::netif {

namespace {

// getifaddrs names an IPv4 address by its label, "eth0:1" for an alias of
// eth0; interface names never hold ':', so the part before it is the owner.
std::string_view ownerOf(std::string_view label) { return label.substr(0, label.find(':')); }

// The reference holds only until the next call, whose push_back may move the list. An interface
// keeps the flags of its first entry.
Interface& findOrAdd(std::vector<Interface>& list, std::string_view name, unsigned flags) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Interface& i) { return i.name == name; });
  if (it != list.end()) return *it;
  list.push_back(Interface{std::string(name), flags, {}});
  return list.back();
}

}  // namespace

std::optional<std::vector<Interface>> interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<Interface> list;
  // The link entries (AF_PACKET) come first, one per interface in index
  // order; the addresses follow, IPv4 before IPv6.
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string_view name = ownerOf(a->ifa_name);
    // Done before the address test, so an interface without any address is still listed.
    Interface& iface = findOrAdd(list, name, a->ifa_flags);
    if (a->ifa_addr == nullptr) continue;
    Address addr;
    addr.family = a->ifa_addr->sa_family;
    // Records whether a netmask came with the address; ipv4Of passes over those without one.
    addr.network = a->ifa_netmask != nullptr;
    if (addr.family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::memcpy(addr.ip.data(), &sin->sin_addr, 4);
    } else if (addr.family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(addr.ip.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    iface.addrs.push_back(addr);
  }
  ::freeifaddrs(head);
  return list;
}

std::string ipv4Of(const Interface& iface) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const Address& a : iface.addrs) {
    if (!a.network) continue;
    const unsigned char* v4 = nullptr;
    if (a.family == AF_INET) {
      v4 = a.ip.data();
    } else if (a.family == AF_INET6 && std::memcmp(a.ip.data(), kMappedPrefix, 12) == 0) {
      v4 = a.ip.data() + 12;
    }
    if (v4 != nullptr) {
      char buf[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, v4, buf, sizeof buf) != nullptr) return buf;
    }
  }
  return {};
}

std::vector<contract::NetIface> qualifying(const std::vector<Interface>& ifaces) {
  std::vector<contract::NetIface> out;
  for (const Interface& i : ifaces) {
    if ((i.flags & IFF_UP) == 0 || (i.flags & IFF_LOOPBACK) != 0) continue;
    std::string ip = ipv4Of(i);
    if (ip.empty()) continue;
    out.push_back({i.name, std::move(ip)});
  }
  return out;
}

std::optional<std::vector<contract::NetIface>> List() {
  auto ifaces = interfaces();
  // nullopt means the interfaces could not be read; an empty list means that none qualified.
  if (!ifaces) return std::nullopt;
  return qualifying(*ifaces);
}

std::string IPv4For(std::string_view name) {
  if (name.empty()) return {};
  auto ifaces = interfaces();
  if (!ifaces) return {};
  for (const Interface& i : *ifaces) {
    // No flags are checked here, so a loopback or downed interface asked for by name is answered
    // too. A failed read, an unknown name and an interface without IPv4 all give "".
    if (i.name == name) return ipv4Of(i);
  }
  return {};
}

std::string AppendParams(std::string_view url, const std::vector<std::string>& params) {
  std::string out(url);
  if (params.empty()) return out;
  // With "b=2" and "c=3", "/x" becomes "/x?b=2&c=3" and "/x?a=1" becomes "/x?a=1&b=2&c=3". The
  // parameters are appended as they are, without escaping.
  char sep = url.find('?') == std::string_view::npos ? '?' : '&';
  for (const std::string& p : params) {
    out.push_back(sep);
    out.append(p);
    sep = '&';
  }
  return out;
}

}  // namespace quorvex::netif
