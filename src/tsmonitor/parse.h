#pragma once
// Readers of the two tools' outputs the input monitor runs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::tsmonitor {

struct Analysis {
  bool patPresent = false;
  bool pmtPresent = false;
  std::int64_t ccErrors = 0;
  std::int64_t bitrateKbps = 0;
  bool operator==(const Analysis&) const = default;
};

// Reads tsp's JSON analysis report; nullopt when the text is not one JSON
// object with a "ts" object (anything printed besides the report included).
std::optional<Analysis> ParseAnalysis(std::string_view text);

// Reads ffmpeg's volumedetect report: true when the mean volume is at or
// below thresholdDbfs, nullopt without a readable mean volume line.
std::optional<bool> ParseSilence(std::string_view text, double thresholdDbfs);

}  // namespace quorvex::tsmonitor
