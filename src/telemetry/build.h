#pragma once
// The worker's telemetry record, built from one progress reading, the
// channel's facts and a reference sample taken earlier by the worker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/desired.h"
#include "contract/telemetry.h"
#include "telemetry/progress.h"

namespace quorvex::telemetry {

// What Build needs of the channel: its pipeline's facts and the start grace.
struct ChannelFacts {
  std::string activeInput;                      // pipeline active_input
  std::string resolvedBackend;                  // pipeline resolved_backend
  std::vector<contract::Rendition> renditions;  // pipeline renditions, in order
  std::int64_t audioKbps = 0;                   // pipeline audio_kbps
  std::string gpuModel;                         // pipeline gpu_model
  std::int64_t gpuIndex = 0;                    // pipeline gpu_index
  std::int64_t graceSeconds = 0;                // no stall for a missing out time before this
};

ChannelFacts FactsOf(const contract::Pipeline& p, std::int64_t graceSeconds);

// Stalled when the output time did not advance past a positive reference,
// or when there is still no output time once the grace has passed. Absent
// times read as 0.
bool VideoStall(std::optional<std::int64_t> current, std::optional<std::int64_t> reference,
                std::int64_t uptimeSeconds, std::int64_t graceSeconds);

// Gives every rendition without a height the given one.
void FillRenditionHeights(std::vector<contract::TeleRendition>& renditions, std::int64_t height);

// Fields the caller fills stay zero: pipeline_id, pid, ts, state,
// active_input, input codec/width/height/decode_errors, log_tail.
contract::Telemetry Build(const ProgressReading& reading,
                          std::optional<std::int64_t> referenceOutTimeUs, const ChannelFacts& facts,
                          std::optional<std::int64_t> referenceTotalSize,
                          std::int64_t uptimeSeconds);

// Output bitrate in kbit/s: measured between the reference and the reading,
// else ffmpeg's reported figure, else the renditions' caps plus audio.
// Halves round away from zero.
std::optional<std::int64_t> outputBitrateKbps(
    const ProgressReading& reading, std::optional<std::int64_t> referenceOutTimeUs,
    std::optional<std::int64_t> referenceTotalSize,
    const std::vector<contract::TeleRendition>& renditions, std::int64_t audioKbps);

std::string orDefault(std::string_view text, std::string_view fallback);
std::optional<contract::GPUSession> gpuSession(const std::string& backend,
                                               const std::string& gpuModel, std::int64_t gpuIndex);
inline std::int64_t deref(std::optional<std::int64_t> v) { return v.value_or(0); }

}  // namespace quorvex::telemetry
