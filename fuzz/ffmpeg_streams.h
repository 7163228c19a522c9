#pragma once
// A channel's ffmpeg child made of text: what the worker's heartbeat reads
// of it, filled from a byte stream cut into lines as the worker cuts them.
#include <cstdint>
#include <optional>
#include <string>

#include "ffmpeg/buffers.h"
#include "worker/heartbeat.h"

namespace quorvex::fuzz {

class TextChild final : public worker::Child {
 public:
  std::string Progress() const override { return progress; }
  std::int64_t DecodeErrors() const override { return decodeErrors; }
  std::optional<telemetry::InputSpec> InputSpec() const override { return spec; }
  int Pid() const override { return 4242; }
  std::string StderrTail() const override { return tail.String(); }

  std::string progress;
  std::int64_t decodeErrors = 0;
  std::optional<telemetry::InputSpec> spec;
  ffmpeg::ringBuffer tail{4096};
};

// A pipeline with two renditions, one without a height, and audio.
contract::Pipeline SamplePipeline();

}  // namespace quorvex::fuzz
