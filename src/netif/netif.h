#pragma once
// Network interfaces and their IPv4 addresses, for the capability report and
// for binding multicast reception to a named interface.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/reports.h"

namespace quorvex::netif {

// Every interface that is up, is not a loopback interface and has an IPv4
// address, with its first one, in the order the system lists them. Empty
// when none qualifies; absent when the system cannot list interfaces.
std::optional<std::vector<contract::NetIface>> List();

// The first IPv4 address of the named interface in dotted-quad form; empty
// when the name is empty (the system is not asked), unknown, or the
// interface has no IPv4 address.
std::string IPv4For(std::string_view name);

// The URL with the parameters (each already "name=value", used unescaped)
// joined by "&" after "?", or after "&" when the URL has a "?" already.
// No parameters: the URL unchanged.
std::string AppendParams(std::string_view url, const std::vector<std::string>& params);

// One address of an interface as the system lists it.
struct Address {
  int family = 0;                      // AF_INET, AF_INET6 or another family
  std::array<unsigned char, 16> ip{};  // 4 bytes for AF_INET, 16 for AF_INET6
  bool network = false;                // carries a netmask: an IP network address
};

// One interface with its flags (IFF_*) and addresses in system order.
struct Interface {
  std::string name;
  unsigned flags = 0;
  std::vector<Address> addrs;
};

// The interfaces with their addresses, in index order; absent on failure.
std::optional<std::vector<Interface>> interfaces();
// The first IPv4 address of an interface (plain, or IPv4-mapped IPv6) in
// dotted-quad form, considering network addresses only; empty when none.
std::string ipv4Of(const Interface& iface);
// The records List returns for these interfaces.
std::vector<contract::NetIface> qualifying(const std::vector<Interface>& ifaces);

}  // namespace quorvex::netif
