#pragma once
// ffmpeg's "-progress" text: blocks of key=value lines, about one a second.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::telemetry {

// One reading of the progress text; each value is absent when its key is
// missing or its last value does not parse.
struct ProgressReading {
  std::optional<std::int64_t> outTimeUs{};      // "out_time_us", else "out_time_ms" (also µs)
  std::optional<double> bitrateKbps{};          // leading number of "bitrate"
  std::optional<std::int64_t> totalSize{};      // "total_size", bytes
  std::optional<double> fps{};                  // "fps"
  std::optional<std::int64_t> droppedFrames{};  // "drop_frames"

  bool operator==(const ProgressReading&) const = default;
};

// Later lines win key by key, so a buffer holding many reports (or one cut
// at the front) yields the newest value of every key.
ProgressReading ParseProgress(std::string_view text);

// Value readers: the whole value as a base-10 int64 (optional sign), the
// whole value as a finite decimal, or the first run of digits and dots.
std::optional<std::int64_t> intVal(std::string_view value);
std::optional<double> floatVal(std::string_view value);
std::optional<double> floatLead(std::string_view value);

}  // namespace quorvex::telemetry
