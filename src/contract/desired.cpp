#include "contract/desired.h"

namespace quorvex::contract {

using base::Status;
using base::json::ObjectReader;
using base::json::Value;
using base::json::Writer;

namespace {

Status readTsMonitor(const Value& v, TsMonitorSettings& out) {
  ObjectReader r(v, "TsMonitorSettings");
  r.Bool("enabled", out.enabled);
  r.Int("interval_seconds", out.interval_seconds);
  r.Int("window_seconds", out.window_seconds);
  r.Float("audio_silence_dbfs", out.audio_silence_dbfs);
  return r.status();
}

Status readOutputMonitor(const Value& v, OutputMonitorSettings& out) {
  ObjectReader r(v, "OutputMonitorSettings");
  r.Bool("enabled", out.enabled);
  r.Int("interval_seconds", out.interval_seconds);
  r.Int("window_seconds", out.window_seconds);
  r.Int("port_base", out.port_base);
  r.Int("port_range", out.port_range);
  r.Int("receive_timeout_ms", out.receive_timeout_ms);
  return r.status();
}

Status readPreview(const Value& v, PreviewSettings& out) {
  ObjectReader r(v, "PreviewSettings");
  r.Bool("enabled", out.enabled);
  r.Int("ttl_seconds", out.ttl_seconds);
  r.Int("max_concurrent", out.max_concurrent);
  r.String("video_size", out.video_size);
  r.String("video_bitrate", out.video_bitrate);
  r.Int("segment_seconds", out.segment_seconds);
  return r.status();
}

Status readSlate(const Value& v, Slate& out) {
  ObjectReader r(v, "Slate");
  r.String("copy_all_file", out.copy_all_file);
  r.StringList("argv", out.argv);
  return r.status();
}

Status readThresholds(const Value& v, Thresholds& out) {
  ObjectReader r(v, "Thresholds");
  r.Int("slate_after_seconds", out.slate_after_seconds);
  r.Int("stop_after_seconds", out.stop_after_seconds);
  return r.status();
}

Status readAsset(const Value& v, Asset& out) {
  ObjectReader r(v, "Asset");
  r.String("sha", out.sha);
  r.String("ext", out.ext);
  r.String("url", out.url);
  return r.status();
}

Status readRendition(const Value& v, Rendition& out) {
  ObjectReader r(v, "Rendition");
  r.OptInt("height", out.height);
  r.OptInt("cap_kbps", out.cap_kbps);
  return r.status();
}

Status readInput(const Value& v, PipelineInput& out) {
  ObjectReader r(v, "PipelineInput");
  r.String("kind", out.kind);
  r.String("url", out.url);
  r.String("multicast_iface", out.multicast_iface);
  r.String("passphrase", out.passphrase);
  return r.status();
}

template <class T, class F>
void writeList(Writer& w, const std::optional<std::vector<T>>& list, F write) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) write(w, item);
  w.EndArray();
}

void writeAsset(Writer& w, const Asset& a) {
  w.BeginObject();
  w.Key("sha").String(a.sha);
  w.Key("ext").String(a.ext);
  w.Key("url").String(a.url);
  w.EndObject();
}

void writeRendition(Writer& w, const Rendition& r) {
  w.BeginObject();
  w.Key("height").OptInt(r.height);
  w.Key("cap_kbps").OptInt(r.cap_kbps);
  w.EndObject();
}

}  // namespace

Status ReadSettings(const Value& v, Settings& out) {
  ObjectReader r(v, "Settings");
  r.Int("agent_interval_seconds", out.agent_interval_seconds);
  r.Int("health_interval_seconds", out.health_interval_seconds);
  r.Int("desired_repull_interval_seconds", out.desired_repull_interval_seconds);
  r.Int("worker_start_concurrency", out.worker_start_concurrency);
  r.Int("worker_start_ramp_ms", out.worker_start_ramp_ms);
  r.Int("slate_after_jitter_ms", out.slate_after_jitter_ms);
  r.Int("output_start_grace_seconds", out.output_start_grace_seconds);
  r.Bool("nvenc_cuda_passthrough_ok", out.nvenc_cuda_passthrough_ok);
  r.Object("ts_monitor", out.ts_monitor, readTsMonitor);
  r.Object("output_monitor", out.output_monitor, readOutputMonitor);
  r.Object("preview", out.preview, readPreview);
  return r.status();
}

Status ReadPipeline(const Value& v, Pipeline& out) {
  ObjectReader r(v, "Pipeline");
  r.String("id", out.id);
  r.String("slug", out.slug);
  r.String("channel_id", out.channel_id);
  r.Int("generation", out.generation);
  r.String("command", out.command);
  r.String("output_mode", out.output_mode);
  r.String("resolved_backend", out.resolved_backend);
  r.String("active_input", out.active_input);
  r.StringList("argv", out.argv);
  r.Object("slate", out.slate, readSlate);
  r.Object("thresholds", out.thresholds, readThresholds);
  r.List("assets", out.assets, readAsset);
  r.List("renditions", out.renditions, readRendition);
  r.Int("audio_kbps", out.audio_kbps);
  r.Object("input", out.input, readInput);
  r.String("gpu_model", out.gpu_model);
  r.Int("gpu_index", out.gpu_index);
  return r.status();
}

Status ReadDesired(const Value& v, Desired& out) {
  ObjectReader r(v, "Desired");
  r.String("node_id", out.node_id);
  r.OptObject("settings", out.settings, ReadSettings);
  r.List("pipelines", out.pipelines, ReadPipeline);
  return r.status();
}

base::Result<Desired> ParseDesired(std::string_view text) {
  return base::json::Decode(base::json::Parse(text), ReadDesired);
}

base::Result<Desired> ParseDesiredFirst(std::string_view text) {
  return base::json::Decode(base::json::ParseFirst(text), ReadDesired);
}

void WriteSettings(Writer& w, const Settings& s) {
  w.BeginObject();
  w.Key("agent_interval_seconds").Int(s.agent_interval_seconds);
  w.Key("health_interval_seconds").Int(s.health_interval_seconds);
  w.Key("desired_repull_interval_seconds").Int(s.desired_repull_interval_seconds);
  w.Key("worker_start_concurrency").Int(s.worker_start_concurrency);
  w.Key("worker_start_ramp_ms").Int(s.worker_start_ramp_ms);
  w.Key("slate_after_jitter_ms").Int(s.slate_after_jitter_ms);
  w.Key("output_start_grace_seconds").Int(s.output_start_grace_seconds);
  w.Key("nvenc_cuda_passthrough_ok").Bool(s.nvenc_cuda_passthrough_ok);

  const TsMonitorSettings& ts = s.ts_monitor;
  w.Key("ts_monitor").BeginObject();
  w.Key("enabled").Bool(ts.enabled);
  w.Key("interval_seconds").Int(ts.interval_seconds);
  w.Key("window_seconds").Int(ts.window_seconds);
  w.Key("audio_silence_dbfs").Float(ts.audio_silence_dbfs);
  w.EndObject();

  const OutputMonitorSettings& om = s.output_monitor;
  w.Key("output_monitor").BeginObject();
  w.Key("enabled").Bool(om.enabled);
  w.Key("interval_seconds").Int(om.interval_seconds);
  w.Key("window_seconds").Int(om.window_seconds);
  w.Key("port_base").Int(om.port_base);
  w.Key("port_range").Int(om.port_range);
  w.Key("receive_timeout_ms").Int(om.receive_timeout_ms);
  w.EndObject();

  const PreviewSettings& pv = s.preview;
  w.Key("preview").BeginObject();
  w.Key("enabled").Bool(pv.enabled);
  w.Key("ttl_seconds").Int(pv.ttl_seconds);
  w.Key("max_concurrent").Int(pv.max_concurrent);
  w.Key("video_size").String(pv.video_size);
  w.Key("video_bitrate").String(pv.video_bitrate);
  w.Key("segment_seconds").Int(pv.segment_seconds);
  w.EndObject();

  w.EndObject();
}

void WritePipeline(Writer& w, const Pipeline& p) {
  w.BeginObject();
  w.Key("id").String(p.id);
  w.Key("slug").String(p.slug);
  w.Key("channel_id").String(p.channel_id);
  w.Key("generation").Int(p.generation);
  w.Key("command").String(p.command);
  w.Key("output_mode").String(p.output_mode);
  w.Key("resolved_backend").String(p.resolved_backend);
  w.Key("active_input").String(p.active_input);
  w.Key("argv").StringList(p.argv);

  w.Key("slate").BeginObject();
  w.Key("copy_all_file").String(p.slate.copy_all_file);
  w.Key("argv").StringList(p.slate.argv);
  w.EndObject();

  w.Key("thresholds").BeginObject();
  w.Key("slate_after_seconds").Int(p.thresholds.slate_after_seconds);
  w.Key("stop_after_seconds").Int(p.thresholds.stop_after_seconds);
  w.EndObject();

  w.Key("assets");
  writeList(w, p.assets, writeAsset);
  w.Key("renditions");
  writeList(w, p.renditions, writeRendition);
  w.Key("audio_kbps").Int(p.audio_kbps);

  w.Key("input").BeginObject();
  w.Key("kind").String(p.input.kind);
  w.Key("url").String(p.input.url);
  w.Key("multicast_iface").String(p.input.multicast_iface);
  w.Key("passphrase").String(p.input.passphrase);
  w.EndObject();

  if (!p.gpu_model.empty()) w.Key("gpu_model").String(p.gpu_model);
  if (p.gpu_index != 0) w.Key("gpu_index").Int(p.gpu_index);
  w.EndObject();
}

void WriteDesired(Writer& w, const Desired& d) {
  w.BeginObject();
  w.Key("node_id").String(d.node_id);
  if (d.settings) {
    w.Key("settings");
    WriteSettings(w, *d.settings);
  }
  w.Key("pipelines");
  writeList(w, d.pipelines, WritePipeline);
  w.EndObject();
}

std::string ToJSON(const Desired& d) { return base::json::Encode(WriteDesired, d); }

std::string ToJSON(const Pipeline& p) { return base::json::Encode(WritePipeline, p); }

std::string ToJSON(const Settings& s) { return base::json::Encode(WriteSettings, s); }

}  // namespace quorvex::contract
