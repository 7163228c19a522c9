#pragma once
// The preview's ffmpeg command line and input URL.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::preview {

// The first IPv4 address of a network interface, "" when it has none (the
// host's interface lookup in the agent).
using IPv4Lookup = std::function<std::string(std::string_view iface)>;

// The settings that shape the ffmpeg arguments, with the session directory.
struct ArgOptions {
  std::string FfmpegBin;
  std::string VideoSize;
  std::string VideoBitrate;
  std::int64_t SegmentSeconds = 0;
  std::string LocalAddr;
  std::string Dir;  // the session directory
  IPv4Lookup IPv4For;
};

// The input URL with its parameters: "passphrase=" for any kind when one is
// set, then for a "udp_ts" input whose URL is "udp://..." the local address
// ("localaddr=": the multicast interface's first IPv4 address, else
// localAddr). Parameters are appended after "?" (or "&" when the URL already
// has a query), passphrase first.
std::string PreviewInputURL(std::string_view kind, std::string_view url,
                            std::string_view multicastIface, std::string_view passphrase,
                            std::string_view localAddr, const IPv4Lookup& ipv4For);

// The whole argument list, program first: 38 elements.
std::vector<std::string> BuildFfmpegArgs(std::string_view kind, std::string_view url,
                                         std::string_view multicastIface,
                                         std::string_view passphrase, std::int64_t ttlSeconds,
                                         const ArgOptions& o);

}  // namespace quorvex::preview
