#pragma once
// A UDP input URL as ffmpeg reads it: "udp://[user@][host][:port][/][?name=value&...]".
// For a listener the host is a multicast group to join, or a unicast
// address that ffmpeg does not bind (it listens on the port on every local
// address, or on localaddr); the "@" is URL user-info, so udp://@G:P and
// udp://G:P are one address.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::netif {

struct UdpURL {
  std::string scheme;  // lower case: "udp" or "rtp"
  std::string host;    // "" when none; an IPv6 literal without its brackets
  int port = 0;        // 1-65535
  bool ipv6 = false;   // host is an IPv6 literal
  // host is a multicast literal: 224.0.0.0/4 or ff00::/8. A host name is
  // never taken for a group.
  bool multicast = false;
  std::vector<std::pair<std::string, std::string>> query;  // in URL order, as written

  // The first value of a query parameter, as ffmpeg takes it.
  std::optional<std::string> Param(std::string_view name) const;
  // The URL again, without the named query parameters.
  std::string Without(const std::vector<std::string_view>& names) const;
  // "host:port", "[v6]:port", or "port" alone when there is no host.
  std::string Endpoint() const;
};

// nullopt when the text is not a udp:// or rtp:// URL with a port in 1-65535.
std::optional<UdpURL> ParseUdpURL(std::string_view url);

}  // namespace quorvex::netif
