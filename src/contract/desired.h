#pragma once
// The desired-state document: what the control plane wants this node to run.
// Member names are the JSON keys. Lists that were never given stay nullopt
// (written back as null); [] reads as an empty list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvex::contract {

struct TsMonitorSettings {
  bool enabled = false;
  std::int64_t interval_seconds = 0;
  std::int64_t window_seconds = 0;
  double audio_silence_dbfs = 0;
  bool operator==(const TsMonitorSettings&) const = default;
};

struct OutputMonitorSettings {
  bool enabled = false;
  std::int64_t interval_seconds = 0;
  std::int64_t window_seconds = 0;
  std::int64_t port_base = 0;
  std::int64_t port_range = 0;
  std::int64_t receive_timeout_ms = 0;
  bool operator==(const OutputMonitorSettings&) const = default;
};

struct PreviewSettings {
  bool enabled = false;
  std::int64_t ttl_seconds = 0;
  std::int64_t max_concurrent = 0;
  std::string video_size;
  std::string video_bitrate;
  std::int64_t segment_seconds = 0;
  bool operator==(const PreviewSettings&) const = default;
};

struct Settings {
  std::int64_t agent_interval_seconds = 0;
  std::int64_t health_interval_seconds = 0;
  std::int64_t desired_repull_interval_seconds = 0;
  std::int64_t worker_start_concurrency = 0;
  std::int64_t worker_start_ramp_ms = 0;
  std::int64_t slate_after_jitter_ms = 0;
  std::int64_t output_start_grace_seconds = 0;
  bool nvenc_cuda_passthrough_ok = false;
  TsMonitorSettings ts_monitor;
  OutputMonitorSettings output_monitor;
  PreviewSettings preview;
  bool operator==(const Settings&) const = default;
};

struct Slate {
  std::string copy_all_file;
  std::optional<std::vector<std::string>> argv;  // empty or nullopt: no slate
  bool operator==(const Slate&) const = default;
};

struct Thresholds {
  std::int64_t slate_after_seconds = 0;
  std::int64_t stop_after_seconds = 0;
  bool operator==(const Thresholds&) const = default;
};

struct Asset {
  std::string sha;
  std::string ext;
  std::string url;
  bool operator==(const Asset&) const = default;
};

struct Rendition {
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> cap_kbps;
  bool operator==(const Rendition&) const = default;
};

struct PipelineInput {
  std::string kind;
  std::string url;
  std::string multicast_iface;
  std::string passphrase;
  bool operator==(const PipelineInput&) const = default;
};

struct Pipeline {
  std::string id;
  std::string slug;
  std::string channel_id;
  std::int64_t generation = 0;
  std::string command;  // exactly "stop" stops the channel
  std::string output_mode;
  std::string resolved_backend;
  std::string active_input;
  std::optional<std::vector<std::string>> argv;
  Slate slate;
  Thresholds thresholds;
  std::optional<std::vector<Asset>> assets;
  std::optional<std::vector<Rendition>> renditions;
  std::int64_t audio_kbps = 0;
  PipelineInput input;
  std::string gpu_model;       // left out of the JSON when empty
  std::int64_t gpu_index = 0;  // left out of the JSON when 0
  bool operator==(const Pipeline&) const = default;
};

// Far beyond any real document; bounds a pull's body and a read of the cache.
inline constexpr std::size_t kDesiredMaxBytes = 64 << 20;

struct Desired {
  std::string node_id;
  std::optional<Settings> settings;  // left out of the JSON when absent
  std::optional<std::vector<Pipeline>> pipelines;
  bool operator==(const Desired&) const = default;
};

// Readers take an object or null (null leaves every field at its zero
// value); a member of the wrong JSON type fails the whole record.
base::Status ReadDesired(const base::json::Value& v, Desired& out);
base::Status ReadPipeline(const base::json::Value& v, Pipeline& out);
base::Status ReadSettings(const base::json::Value& v, Settings& out);

// The whole text must be one JSON value.
base::Result<Desired> ParseDesired(std::string_view text);
// Only the first JSON value counts; what follows it is not read.
base::Result<Desired> ParseDesiredFirst(std::string_view text);

void WriteDesired(base::json::Writer& w, const Desired& d);
void WritePipeline(base::json::Writer& w, const Pipeline& p);
void WriteSettings(base::json::Writer& w, const Settings& s);

// Compact JSON, no trailing newline.
std::string ToJSON(const Desired& d);
std::string ToJSON(const Pipeline& p);
std::string ToJSON(const Settings& s);

}  // namespace quorvex::contract
