#pragma once
// The tsp command lines the node's monitors send:
//   tsp -I ip [address:]port|[ipv6]:port [--local-address A] [--source S]...
//       [--receive-timeout MS] [--no-reuse-port]
//       -P until --seconds N -P analyze --json -O drop
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::tsp {

// Exit statuses of the program, so a monitor can tell "could not sample"
// from "no signal".
inline constexpr int kExitReport = 0;   // a report was printed
inline constexpr int kExitFailure = 1;  // anything else went wrong
inline constexpr int kExitUsage = 2;    // bad or unsupported command line
inline constexpr int kExitNoInput = 3;  // the input could not be opened

struct Options {
  std::string address;     // empty: none given (any)
  bool bracketed = false;  // written [ipv6]:port
  int port = 0;
  std::string localAddress;
  std::vector<std::string> sources;  // source-specific multicast
  std::optional<std::chrono::milliseconds> receiveTimeout;
  bool reusePort = true;
  std::optional<std::chrono::seconds> until;
};

// The options, or the text of the usage error (without "* Error: ").
std::expected<Options, std::string> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace quorvex::tsp
