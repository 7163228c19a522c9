#pragma once
// Readers of tsp's JSON analysis report for the output monitor. Only JSON
// numbers count here; numeric strings give no value.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::outmonitor {

// "ts"."bitrate" in kbit/s, rounded half away from zero; only above 0.
std::optional<std::int64_t> ParseBitrate(std::string_view text);

// Last video PTS minus last audio PTS in milliseconds (90 kHz clock), from
// the first video PID and the first audio PID that carry a non-zero PTS.
std::optional<std::int64_t> ParseAvDriftMs(std::string_view text);

}  // namespace quorvex::outmonitor
