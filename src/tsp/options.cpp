/*
 * Turns the program's arguments into an Options, or stops at the first error and returns its text.
 * The arguments are cut into groups of kind, plugin name and plugin arguments; an input group goes
 * through parseInput and parseEndpoint, the others are matched on the spot. Results gather in one
 * Options, which is returned only once an input, an analyze and an output group have been seen.
 */
#include "tsp/options.h"

#include <charconv>
#include <string_view>

namespace quorvex::tsp {
namespace {

using Error = std::unexpected<std::string>;

// The whole text must be one non-negative decimal. from_chars stops at the first foreign
// character, so the end check turns down "12x"; a value too large for long shows up in ec.
std::optional<long> number(std::string_view s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// A returned string is the error text, nullopt means success. "[::1]:5000" gives address "::1" and
// port 5000; "5000" alone leaves the address as it was, empty.
std::optional<std::string> parseEndpoint(const std::string& ep, Options& o) {
  std::string portText = ep;
  if (ep.starts_with("[")) {
    auto close = ep.find(']');
    if (close == std::string::npos || ep.size() <= close + 1 || ep[close + 1] != ':') {
      return "ip: invalid [address]:port \"" + ep + "\"";
    }
    o.address = ep.substr(1, close - 1);
    o.bracketed = true;
    portText = ep.substr(close + 2);
  } else if (auto colon = ep.rfind(':'); colon != std::string::npos) {
    o.address = ep.substr(0, colon);
    // Cutting "::1:5000" at its last colon leaves "::1", and a colon still in the address shows
    // that the brackets are missing.
    if (o.address.find(':') != std::string::npos) {
      return "ip: an IPv6 address is written [address]:port, not \"" + ep + "\"";
    }
    portText = ep.substr(colon + 1);
  }
  auto port = number(portText);
  if (!port || *port < 1 || *port > 65535) return "ip: invalid UDP port in \"" + ep + "\"";
  o.port = static_cast<int>(*port);
  return std::nullopt;
}

// A bare address, or one in brackets as for IPv6.
std::string bare(const std::string& a) {
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') return a.substr(1, a.size() - 2);
  return a;
}

std::optional<std::string> parseInput(const std::vector<std::string>& args, Options& o) {
  bool endpoint = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    const bool valued = a == "--local-address" || a == "-l" || a == "--source" || a == "-s" ||
                        a == "--receive-timeout";
    // Tested ahead of the branches, so every ++k below lands on an existing element.
    if (valued && k + 1 >= args.size()) return "ip: missing value after " + a;
    if (a == "--local-address" || a == "-l") {
      o.localAddress = bare(args[++k]);
    } else if (a == "--source" || a == "-s") {
      o.sources.push_back(bare(args[++k]));
    } else if (a == "--receive-timeout") {
      auto ms = number(args[++k]);
      if (!ms) return "ip: invalid --receive-timeout value \"" + args[k] + "\"";
      // Zero passes as valid but sets nothing, so by itself it puts no limit on silence.
      if (*ms > 0) o.receiveTimeout = std::chrono::milliseconds(*ms);
    } else if (a == "--no-reuse-port") {
      o.reusePort = false;
    } else if (a == "--reuse-port" || a == "-r") {
      o.reusePort = true;
    } else if (!a.starts_with("-") && !endpoint) {
      if (auto err = parseEndpoint(a, o)) return err;
      endpoint = true;
    } else {
      return "ip: unsupported argument " + a;
    }
  }
  if (!endpoint) return "ip: missing [address:]port";
  return std::nullopt;
}

}  // namespace

std::expected<Options, std::string> ParseCommandLine(const std::vector<std::string>& argv) {
  Options o;
  bool haveInput = false, haveAnalyze = false, haveOutput = false;
  std::size_t i = 0;
  // An empty command line gets past this test and fails at the last one, whose message shows the
  // expected form.
  if (i < argv.size() && argv[i] != "-I") return Error("unsupported tsp option: " + argv[i]);
  while (i < argv.size()) {
    const std::string kind = argv[i++];
    if (i >= argv.size()) return Error("missing plugin name after " + kind);
    const std::string name = argv[i++];
    // The plugin's arguments: up to the next -I, -P or -O.
    std::vector<std::string> args;
    while (i < argv.size() && argv[i] != "-I" && argv[i] != "-P" && argv[i] != "-O") {
      args.push_back(argv[i++]);
    }
    if (kind == "-I") {
      if (name != "ip" || haveInput) return Error("this tsp reads one ip input only");
      haveInput = true;
      if (auto err = parseInput(args, o)) return Error(*err);
    } else if (kind == "-P" && name == "until") {
      if (args.size() != 2 || args[0] != "--seconds") {
        return Error("until: only --seconds N is supported");
      }
      auto secs = number(args[1]);
      if (!secs) return Error("until: invalid --seconds value \"" + args[1] + "\"");
      // Unlike the receive time-out, zero is stored here too.
      o.until = std::chrono::seconds(*secs);
    } else if (kind == "-P" && name == "analyze") {
      if (args.size() != 1 || args[0] != "--json")
        return Error("analyze: only --json is supported");
      haveAnalyze = true;
    } else if (kind == "-O" && name == "drop" && args.empty()) {
      haveOutput = true;
    } else {
      return Error("unsupported plugin " + kind + " " + name);
    }
  }
  // Only presence is tested: until may be left out, and the groups after the input may come in any
  // order.
  if (!haveInput || !haveAnalyze || !haveOutput) {
    return Error("expected -I ip ... -P analyze --json -O drop");
  }
  return o;
}

}  // namespace quorvex::tsp
