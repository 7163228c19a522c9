#include "netif/udpurl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace quorvex::netif {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each character passes through
  // unsigned char first.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// from_chars has to consume the whole text: "80x" stops early, an empty text fails, and "-5" and
// "70000" parse but fall outside the range.
std::optional<int> port(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535)
    return std::nullopt;
  return v;
}

bool multicastLiteral(const std::string& host, bool v6) {
  if (v6) {
    std::array<unsigned char, 16> a{};
    return ::inet_pton(AF_INET6, host.c_str(), a.data()) == 1 && a[0] == 0xff;
  }
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 28) == 0xE;
}

}  // namespace

std::optional<std::string> UdpURL::Param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string UdpURL::Endpoint() const {
  if (host.empty()) return std::to_string(port);
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string UdpURL::Without(const std::vector<std::string_view>& names) const {
  std::string url = scheme + "://@" + (host.empty() ? ":" + std::to_string(port) : Endpoint());
  char sep = '?';
  for (const auto& [k, v] : query) {
    if (std::ranges::find(names, std::string_view(k)) != names.end()) continue;
    url += sep + k + (v.empty() ? "" : "=" + v);
    sep = '&';
  }
  return url;
}

std::optional<UdpURL> ParseUdpURL(std::string_view text) {
  std::string_view s = trim(text);
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UdpURL u;
  u.scheme = lower(s.substr(0, sep));
  if (u.scheme != "udp" && u.scheme != "rtp") return std::nullopt;
  s.remove_prefix(sep + 3);

  std::string_view query;
  // The query is cut off first, so a "/" or "@" inside a parameter value is not taken for a path
  // or user-info.
  if (auto q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    if (s.find_first_not_of('/', slash) != std::string_view::npos) return std::nullopt;
    s = s.substr(0, slash);
  }
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);

  std::string_view portText;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(s.substr(1, close - 1));
    u.ipv6 = true;
    std::array<unsigned char, 16> a{};
    if (::inet_pton(AF_INET6, u.host.c_str(), a.data()) != 1) return std::nullopt;
    s.remove_prefix(close + 1);
    if (!s.starts_with(':')) return std::nullopt;
    portText = s.substr(1);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    u.host = std::string(s.substr(0, colon));
    if (u.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
    portText = s.substr(colon + 1);
  }
  auto p = port(portText);
  if (!p) return std::nullopt;
  u.port = *p;
  u.multicast = !u.host.empty() && multicastLiteral(u.host, u.ipv6);

  // Empty items are skipped and the first "=" splits, so "a&&b=1=2" gives a with an empty value
  // and b with "1=2"; repeated names are all kept.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    u.query.emplace_back(std::string(item.substr(0, eq)),
                         eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1)));
  }
  return u;
}

}  // namespace quorvex::netif
