/*
 * Turns one progress reading into a telemetry record, using an earlier reference sample to judge
 * whether output time still moves and how fast bytes come out. Build drives the work: it decides
 * the stall, copies the renditions, picks an output bitrate and derives the GPU session. Nothing
 * is kept between calls, so the caller supplies the reference, uptime and facts each time; FactsOf
 * takes those facts from a pipeline.
 */
#include "telemetry/build.h"

#include <cmath>

namespace quorvex::telemetry {
namespace {

constexpr std::string_view kSoftware = "software";

// Nearest integer, halves away from zero; nothing when it cannot be held.
std::optional<std::int64_t> roundKbps(double v) {
  // 2^63 as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ on purpose: -2^63 itself fits in an int64, +2^63 does not.
  if (!std::isfinite(v) || v >= kLimit || v < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(v));
}

std::optional<std::int64_t> measured(const ProgressReading& r, std::optional<std::int64_t> refOut,
                                     std::optional<std::int64_t> refTotal) {
  if (!r.totalSize || !refTotal || !r.outTimeUs || !refOut) return std::nullopt;
  // Time must have advanced, which keeps the divisor positive. A total below the reference gives
  // no figure, while an equal one gives a measured 0.
  if (!(*refOut < *r.outTimeUs) || *refTotal > *r.totalSize) return std::nullopt;
  std::int64_t bytes = 0;
  std::int64_t micros = 0;
  // The values may be negative, so even an ordered pair can differ by more than an int64 holds.
  if (__builtin_sub_overflow(*r.totalSize, *refTotal, &bytes) ||
      __builtin_sub_overflow(*r.outTimeUs, *refOut, &micros)) {
    return std::nullopt;
  }
  // 1,250,000 bytes over 2,000,000 µs is 10,000 kbit in 2 s, so 5000.
  return roundKbps(static_cast<double>(bytes) * 8 / 1000 / (static_cast<double>(micros) / 1000000));
}

std::optional<std::int64_t> estimated(const std::vector<contract::TeleRendition>& renditions,
                                      std::int64_t audioKbps) {
  // Renditions without a cap add nothing: caps of 5000 and 2500 with 128 audio give 7628.
  std::int64_t sum = audioKbps;
  for (const auto& r : renditions) {
    // A sum too large to hold is no estimate.
    if (r.cap_kbps && __builtin_add_overflow(sum, *r.cap_kbps, &sum)) return std::nullopt;
  }
  if (sum <= 0) return std::nullopt;
  return sum;
}

}  // namespace

ChannelFacts FactsOf(const contract::Pipeline& p, std::int64_t graceSeconds) {
  // Positional, so the order must follow the fields of ChannelFacts.
  return ChannelFacts{
      p.active_input, p.resolved_backend, p.renditions.value_or(std::vector<contract::Rendition>{}),
      p.audio_kbps,   p.gpu_model,        p.gpu_index,
      graceSeconds};
}

bool VideoStall(std::optional<std::int64_t> current, std::optional<std::int64_t> reference,
                std::int64_t uptimeSeconds, std::int64_t graceSeconds) {
  std::int64_t cur = deref(current);
  std::int64_t ref = deref(reference);
  // Grace does not apply here: once a positive reference exists, a missing current time reads as 0
  // and stalls at once.
  if (ref > 0 && cur <= ref) return true;
  // With a grace of 30, an uptime of 30 already counts and 29 does not.
  return cur <= 0 && uptimeSeconds >= graceSeconds;
}

void FillRenditionHeights(std::vector<contract::TeleRendition>& renditions, std::int64_t height) {
  for (auto& r : renditions) {
    if (!r.height) r.height = height;
  }
}

std::optional<std::int64_t> outputBitrateKbps(
    const ProgressReading& reading, std::optional<std::int64_t> referenceOutTimeUs,
    std::optional<std::int64_t> referenceTotalSize,
    const std::vector<contract::TeleRendition>& renditions, std::int64_t audioKbps) {
  // Presence decides, not size: a measured 0 is returned without trying the fallbacks.
  if (auto m = measured(reading, referenceOutTimeUs, referenceTotalSize)) return m;
  if (reading.bitrateKbps) {
    if (auto r = roundKbps(*reading.bitrateKbps)) return r;
  }
  return estimated(renditions, audioKbps);
}

std::string orDefault(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

std::optional<contract::GPUSession> gpuSession(const std::string& backend,
                                               const std::string& gpuModel, std::int64_t gpuIndex) {
  if (backend == kSoftware) return std::nullopt;
  contract::GPUSession s;
  s.backend = backend;
  // Without a model the index stays unset too, whatever gpuIndex holds.
  if (!gpuModel.empty()) {
    s.gpu_model = gpuModel;
    s.index = gpuIndex;
  }
  return s;
}

contract::Telemetry Build(const ProgressReading& reading,
                          std::optional<std::int64_t> referenceOutTimeUs, const ChannelFacts& facts,
                          std::optional<std::int64_t> referenceTotalSize,
                          std::int64_t uptimeSeconds) {
  contract::Telemetry t;
  t.input.pat_present = true;
  t.input.pmt_present = true;
  bool stall = VideoStall(reading.outTimeUs, referenceOutTimeUs, uptimeSeconds, facts.graceSeconds);

  std::vector<contract::TeleRendition> renditions;
  renditions.reserve(facts.renditions.size());
  for (const auto& r : facts.renditions) {
    contract::TeleRendition tr;
    tr.height = r.height;
    tr.cap_kbps = r.cap_kbps;
    renditions.push_back(std::move(tr));
  }
  auto bitrate = outputBitrateKbps(reading, referenceOutTimeUs, referenceTotalSize, renditions,
                                   facts.audioKbps);
  // The reading has one set of figures for the whole run, so they can be credited to a rendition
  // only when it is the sole one.
  if (renditions.size() == 1) {
    renditions[0].bitrate_kbps = reading.bitrateKbps;
    renditions[0].fps = reading.fps;
    renditions[0].dropped_frames = reading.droppedFrames;
  }
  std::string backend = orDefault(facts.resolvedBackend, kSoftware);

  t.uptime_seconds = uptimeSeconds;
  t.input.source = orDefault(facts.activeInput, "primary");
  t.input.video_stall = stall;
  t.renditions = std::move(renditions);
  t.output_bitrate_kbps = bitrate;
  // Must come before the move below, which empties backend.
  t.gpu_session = gpuSession(backend, facts.gpuModel, facts.gpuIndex);
  t.encoder_backend = std::move(backend);
  return t;
}

}  // namespace quorvex::telemetry
