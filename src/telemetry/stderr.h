#pragma once
// Matchers for single lines of ffmpeg's standard error (run with the
// "level" log flag, so errors carry an "[error]" tag).
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::telemetry {

// The input video stream as ffmpeg announces it.
struct InputSpec {
  std::string Codec;  // lower case
  int Width = 0;
  int Height = 0;

  bool operator==(const InputSpec&) const = default;
};

// The video stream description of a "Stream #i:j ...: Video: ..." line, or
// nullopt when the line is not one.
std::optional<InputSpec> ParseInputSpec(std::string_view line);

// Non-overlapping "[<video decoder> @ 0x<addr>] [error]" matches in the line.
int CountDecodeErrors(std::string_view line);

}  // namespace quorvex::telemetry
