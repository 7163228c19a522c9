#pragma once
// How one channel's stream is doing: the worker's record (Telemetry), the
// input monitor's sample (TsAnalyze) and the output monitor's sample
// (OutputSample). Member names are the JSON keys; writers emit them in this
// order. Optional values are either left out or written as null when absent,
// as noted per member. Every member has an initializer, so designated
// initializers may leave any of them out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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
  std::optional<std::string> codec{};    // left out when absent
  std::optional<std::int64_t> width{};   // left out when absent
  std::optional<std::int64_t> height{};  // left out when absent
  std::int64_t decode_errors = 0;
  std::optional<std::int64_t> bitrate_kbps{};  // left out when absent
  std::optional<std::int64_t> cc_errors{};     // left out when absent
  bool operator==(const Input&) const = default;
};

struct TeleRendition {
  std::optional<std::int64_t> height{};          // null when absent
  std::optional<std::int64_t> cap_kbps{};        // null when absent
  std::optional<double> bitrate_kbps{};          // left out when absent
  std::optional<double> fps{};                   // left out when absent
  std::optional<std::int64_t> dropped_frames{};  // left out when absent
  bool operator==(const TeleRendition&) const = default;
};

struct GPUSession {
  std::string backend{};
  std::optional<std::string> gpu_model{};  // left out when absent
  std::optional<std::int64_t> index{};     // left out when absent
  bool operator==(const GPUSession&) const = default;
};

struct Telemetry {
  std::string pipeline_id{};
  std::int64_t pid = 0;
  std::int64_t ts = 0;
  std::string state{};
  std::string active_input{};
  std::int64_t uptime_seconds = 0;
  Input input{};
  std::vector<TeleRendition> renditions{};            // written as [] when empty, never null
  std::optional<std::int64_t> output_bitrate_kbps{};  // null when absent
  std::optional<std::int64_t> av_drift_ms{};          // left out when absent
  std::string encoder_backend{};
  std::optional<GPUSession> gpu_session{};  // null when absent
  std::string log_tail{};                   // left out when empty
  bool operator==(const Telemetry&) const = default;
};

struct TsAnalyze {
  std::optional<bool> pat_present{};           // left out when absent
  std::optional<bool> pmt_present{};           // left out when absent
  std::optional<std::int64_t> cc_errors{};     // left out when absent
  std::optional<std::int64_t> bitrate_kbps{};  // left out when absent
  std::optional<bool> audio_silence{};         // left out when absent
  std::int64_t pid = 0;
  std::int64_t ts = 0;
  bool operator==(const TsAnalyze&) const = default;
};

struct OutputSample {
  std::optional<std::int64_t> bitrate_kbps{};  // left out when absent
  std::optional<std::int64_t> av_drift_ms{};   // left out when absent
  std::int64_t ts = 0;
  bool operator==(const OutputSample&) const = default;
};

// Readers take an object or null (null leaves every field at its zero
// value); a member of the wrong JSON type fails the whole record.
base::Status ReadTelemetry(const base::json::Value& v, Telemetry& out);
base::Status ReadTsAnalyze(const base::json::Value& v, TsAnalyze& out);
base::Status ReadOutputSample(const base::json::Value& v, OutputSample& out);

// The whole text must be one JSON value.
base::Result<Telemetry> ParseTelemetry(std::string_view text);
base::Result<TsAnalyze> ParseTsAnalyze(std::string_view text);
base::Result<OutputSample> ParseOutputSample(std::string_view text);

void WriteTelemetry(base::json::Writer& w, const Telemetry& t);
void WriteTsAnalyze(base::json::Writer& w, const TsAnalyze& s);
void WriteOutputSample(base::json::Writer& w, const OutputSample& s);

// Compact JSON, no trailing newline.
std::string ToJSON(const Telemetry& t);
std::string ToJSON(const TsAnalyze& s);
std::string ToJSON(const OutputSample& s);

}  // namespace quorvex::contract
