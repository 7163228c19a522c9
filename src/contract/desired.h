#pragma once
// The desired-state document: what the control plane wants this node to run.
// Member names are the JSON keys; each record's fields() gives their order
// and how empty values are written (base/record.h). Lists that were never
// given stay nullopt (written back as null); [] reads as an empty list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contract/fields.h"

namespace quorvex::contract {

struct TsMonitorSettings {
  bool enabled = false;
  std::int64_t interval_seconds = 0;
  std::int64_t window_seconds = 0;
  // Absent is not 0 dBFS (which would call every unclipped input silent):
  // kept apart so the reader can apply the default and the cache keeps the
  // document as it came.
  std::optional<double> audio_silence_dbfs;
  bool operator==(const TsMonitorSettings&) const = default;
};

void fields(auto& v, RecordOf<TsMonitorSettings> auto& s) {
  v("TsMonitorSettings", "enabled", s.enabled, "interval_seconds", s.interval_seconds,
    "window_seconds", s.window_seconds, "audio_silence_dbfs", OmitIfEmpty(s.audio_silence_dbfs));
}

struct OutputMonitorSettings {
  bool enabled = false;
  std::int64_t interval_seconds = 0;
  std::int64_t window_seconds = 0;
  std::int64_t port_base = 0;
  std::int64_t port_range = 0;
  std::int64_t receive_timeout_ms = 0;
  bool operator==(const OutputMonitorSettings&) const = default;
};

void fields(auto& v, RecordOf<OutputMonitorSettings> auto& s) {
  v("OutputMonitorSettings", "enabled", s.enabled, "interval_seconds", s.interval_seconds,
    "window_seconds", s.window_seconds, "port_base", s.port_base, "port_range", s.port_range,
    "receive_timeout_ms", s.receive_timeout_ms);
}

struct PreviewSettings {
  bool enabled = false;
  std::int64_t ttl_seconds = 0;
  std::int64_t max_concurrent = 0;
  std::string video_size;
  std::string video_bitrate;
  std::int64_t segment_seconds = 0;
  bool operator==(const PreviewSettings&) const = default;
};

void fields(auto& v, RecordOf<PreviewSettings> auto& s) {
  v("PreviewSettings", "enabled", s.enabled, "ttl_seconds", s.ttl_seconds, "max_concurrent",
    s.max_concurrent, "video_size", s.video_size, "video_bitrate", s.video_bitrate,
    "segment_seconds", s.segment_seconds);
}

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

void fields(auto& v, RecordOf<Settings> auto& s) {
  v("Settings", "agent_interval_seconds", s.agent_interval_seconds, "health_interval_seconds",
    s.health_interval_seconds, "desired_repull_interval_seconds", s.desired_repull_interval_seconds,
    "worker_start_concurrency", s.worker_start_concurrency, "worker_start_ramp_ms",
    s.worker_start_ramp_ms, "slate_after_jitter_ms", s.slate_after_jitter_ms,
    "output_start_grace_seconds", s.output_start_grace_seconds, "nvenc_cuda_passthrough_ok",
    s.nvenc_cuda_passthrough_ok, "ts_monitor", s.ts_monitor, "output_monitor", s.output_monitor,
    "preview", s.preview);
}

struct Slate {
  std::string copy_all_file;
  std::optional<std::vector<std::string>> argv;  // empty or nullopt: no slate
  bool operator==(const Slate&) const = default;
};

void fields(auto& v, RecordOf<Slate> auto& s) {
  v("Slate", "copy_all_file", s.copy_all_file, "argv", s.argv);
}

struct Thresholds {
  std::int64_t slate_after_seconds = 0;
  std::int64_t stop_after_seconds = 0;
  bool operator==(const Thresholds&) const = default;
};

void fields(auto& v, RecordOf<Thresholds> auto& t) {
  v("Thresholds", "slate_after_seconds", t.slate_after_seconds, "stop_after_seconds",
    t.stop_after_seconds);
}

struct Asset {
  std::string sha;
  std::string ext;
  std::string url;
  bool operator==(const Asset&) const = default;
};

void fields(auto& v, RecordOf<Asset> auto& a) {
  v("Asset", "sha", a.sha, "ext", a.ext, "url", a.url);
}

struct Rendition {
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> cap_kbps;
  bool operator==(const Rendition&) const = default;
};

void fields(auto& v, RecordOf<Rendition> auto& r) {
  v("Rendition", "height", r.height, "cap_kbps", r.cap_kbps);
}

struct PipelineInput {
  std::string kind;
  std::string url;
  std::string multicast_iface;
  std::string passphrase;
  bool operator==(const PipelineInput&) const = default;
};

void fields(auto& v, RecordOf<PipelineInput> auto& in) {
  v("PipelineInput", "kind", in.kind, "url", in.url, "multicast_iface", in.multicast_iface,
    "passphrase", in.passphrase);
}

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
  std::string gpu_model;
  std::int64_t gpu_index = 0;
  bool operator==(const Pipeline&) const = default;
};

void fields(auto& v, RecordOf<Pipeline> auto& p) {
  v("Pipeline", "id", p.id, "slug", p.slug, "channel_id", p.channel_id, "generation", p.generation,
    "command", p.command, "output_mode", p.output_mode, "resolved_backend", p.resolved_backend,
    "active_input", p.active_input, "argv", p.argv, "slate", p.slate, "thresholds", p.thresholds,
    "assets", p.assets, "renditions", p.renditions, "audio_kbps", p.audio_kbps, "input", p.input,
    "gpu_model", OmitIfEmpty(p.gpu_model), "gpu_index", OmitIfEmpty(p.gpu_index));
}

// Far beyond any real document; bounds a pull's body and a read of the cache.
inline constexpr std::size_t kDesiredMaxBytes = 64 << 20;

struct Desired {
  std::string node_id;
  std::optional<Settings> settings;
  std::optional<std::vector<Pipeline>> pipelines;
  bool operator==(const Desired&) const = default;
};

void fields(auto& v, RecordOf<Desired> auto& d) {
  v("Desired", "node_id", d.node_id, "settings", OmitIfEmpty(d.settings), "pipelines", d.pipelines);
}

// The whole text must be one JSON value.
base::Result<Desired> ParseDesired(std::string_view text);
// Only the first JSON value counts; what follows it is not read.
base::Result<Desired> ParseDesiredFirst(std::string_view text);

}  // namespace quorvex::contract
