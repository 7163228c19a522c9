#pragma once
// The management IPv4 address reported at registration: the first public
// IPv4 address of an up, non-loopback interface, else the first private one.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::enrol {

// An IP address in 16-byte form (IPv4 as IPv4-mapped IPv6).
using IP = std::array<unsigned char, 16>;

// The IP of an interface address written as "ip/prefix" or as a plain IP;
// anything else yields none.
std::optional<IP> addrIP(std::string_view addr);

// The chosen address in dotted-decimal form, or "" (addresses in the order
// the interfaces report them).
std::string pickIPv4(const std::vector<std::string>& addrs);

// The addresses of the host's up, non-loopback interfaces in "ip/prefix"
// form, in the order the system lists them.
std::vector<std::string> interfaceAddrs();

// pickIPv4 over interfaceAddrs(); "" when there is none.
std::string ManagementIPv4();

}  // namespace quorvex::enrol
