#pragma once
// How one channel's stream is doing: the worker's record (Telemetry), the
// input monitor's sample (TsAnalyze) and the output monitor's sample
// (OutputSample). Member names are the JSON keys; each record's fields()
// gives their order and how empty values are written (base/record.h): an
// absent optional is either left out or written as null. Every member has an
// initializer, so designated initializers may leave any of them out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contract/fields.h"

namespace quorvex::contract {

// Values of Telemetry::state.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateDegraded = "degraded";

struct Input {
  std::string source{};
  bool pat_present = false;
  bool pmt_present = false;
  bool video_stall = false;
  bool audio_silence = false;
  std::optional<std::string> codec{};
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::int64_t decode_errors = 0;
  std::optional<std::int64_t> bitrate_kbps{};
  std::optional<std::int64_t> cc_errors{};
  // Why the input monitor measured nothing of the input (see TsAnalyze).
  std::optional<std::string> not_sampled{};
  bool operator==(const Input&) const = default;
};

void fields(auto& v, RecordOf<Input> auto& in) {
  v("Input", "source", in.source, "pat_present", in.pat_present, "pmt_present", in.pmt_present,
    "video_stall", in.video_stall, "audio_silence", in.audio_silence, "codec",
    OmitIfEmpty(in.codec), "width", OmitIfEmpty(in.width), "height", OmitIfEmpty(in.height),
    "decode_errors", in.decode_errors, "bitrate_kbps", OmitIfEmpty(in.bitrate_kbps), "cc_errors",
    OmitIfEmpty(in.cc_errors), "not_sampled", OmitIfEmpty(in.not_sampled));
}

struct TeleRendition {
  std::optional<std::int64_t> height{};
  std::optional<std::int64_t> cap_kbps{};
  std::optional<double> bitrate_kbps{};
  std::optional<double> fps{};
  std::optional<std::int64_t> dropped_frames{};
  bool operator==(const TeleRendition&) const = default;
};

void fields(auto& v, RecordOf<TeleRendition> auto& r) {
  v("TeleRendition", "height", r.height, "cap_kbps", r.cap_kbps, "bitrate_kbps",
    OmitIfEmpty(r.bitrate_kbps), "fps", OmitIfEmpty(r.fps), "dropped_frames",
    OmitIfEmpty(r.dropped_frames));
}

struct GPUSession {
  std::string backend{};
  std::optional<std::string> gpu_model{};
  std::optional<std::int64_t> index{};
  bool operator==(const GPUSession&) const = default;
};

void fields(auto& v, RecordOf<GPUSession> auto& g) {
  v("GPUSession", "backend", g.backend, "gpu_model", OmitIfEmpty(g.gpu_model), "index",
    OmitIfEmpty(g.index));
}

struct Telemetry {
  std::string pipeline_id{};
  std::int64_t pid = 0;
  std::int64_t ts = 0;
  std::string state{};
  std::string active_input{};
  std::int64_t uptime_seconds = 0;
  Input input{};
  std::vector<TeleRendition> renditions{};  // written as [] when empty, never null
  std::optional<std::int64_t> output_bitrate_kbps{};
  std::optional<std::int64_t> av_drift_ms{};
  std::string encoder_backend{};
  std::optional<GPUSession> gpu_session{};
  std::string log_tail{};
  bool operator==(const Telemetry&) const = default;
};

void fields(auto& v, RecordOf<Telemetry> auto& t) {
  v("Telemetry", "pipeline_id", t.pipeline_id, "pid", t.pid, "ts", t.ts, "state", t.state,
    "active_input", t.active_input, "uptime_seconds", t.uptime_seconds, "input", t.input,
    "renditions", t.renditions, "output_bitrate_kbps", t.output_bitrate_kbps, "av_drift_ms",
    OmitIfEmpty(t.av_drift_ms), "encoder_backend", t.encoder_backend, "gpu_session", t.gpu_session,
    "log_tail", OmitIfEmpty(t.log_tail));
}

struct TsAnalyze {
  std::optional<bool> pat_present{};
  std::optional<bool> pmt_present{};
  std::optional<std::int64_t> cc_errors{};
  std::optional<std::int64_t> bitrate_kbps{};
  std::optional<bool> audio_silence{};
  std::int64_t pid = 0;
  std::int64_t ts = 0;
  // Set when the sample measured nothing, with why ("port_held", ...): such
  // a sample carries no readings and says nothing of the input's health.
  std::optional<std::string> not_sampled{};
  bool operator==(const TsAnalyze&) const = default;
};

void fields(auto& v, RecordOf<TsAnalyze> auto& s) {
  v("TsAnalyze", "pat_present", OmitIfEmpty(s.pat_present), "pmt_present",
    OmitIfEmpty(s.pmt_present), "cc_errors", OmitIfEmpty(s.cc_errors), "bitrate_kbps",
    OmitIfEmpty(s.bitrate_kbps), "audio_silence", OmitIfEmpty(s.audio_silence), "pid", s.pid, "ts",
    s.ts, "not_sampled", OmitIfEmpty(s.not_sampled));
}

struct OutputSample {
  std::optional<std::int64_t> bitrate_kbps{};
  std::optional<std::int64_t> av_drift_ms{};
  std::int64_t ts = 0;
  bool operator==(const OutputSample&) const = default;
};

void fields(auto& v, RecordOf<OutputSample> auto& s) {
  v("OutputSample", "bitrate_kbps", OmitIfEmpty(s.bitrate_kbps), "av_drift_ms",
    OmitIfEmpty(s.av_drift_ms), "ts", s.ts);
}

// The whole text must be one JSON value.
base::Result<Telemetry> ParseTelemetry(std::string_view text);
base::Result<TsAnalyze> ParseTsAnalyze(std::string_view text);
base::Result<OutputSample> ParseOutputSample(std::string_view text);

}  // namespace quorvex::contract
