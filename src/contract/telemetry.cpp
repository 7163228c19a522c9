#include "contract/telemetry.h"

#include <type_traits>

namespace quorvex::contract {

using base::Status;
using base::json::ObjectReader;
using base::json::Value;
using base::json::Writer;

namespace {

Status readInput(const Value& v, Input& out) {
  ObjectReader r(v, "Input");
  r.String("source", out.source);
  r.Bool("pat_present", out.pat_present);
  r.Bool("pmt_present", out.pmt_present);
  r.Bool("video_stall", out.video_stall);
  r.Bool("audio_silence", out.audio_silence);
  r.OptString("codec", out.codec);
  r.OptInt("width", out.width);
  r.OptInt("height", out.height);
  r.Int("decode_errors", out.decode_errors);
  r.OptInt("bitrate_kbps", out.bitrate_kbps);
  r.OptInt("cc_errors", out.cc_errors);
  return r.status();
}

Status readRendition(const Value& v, TeleRendition& out) {
  ObjectReader r(v, "TeleRendition");
  r.OptInt("height", out.height);
  r.OptInt("cap_kbps", out.cap_kbps);
  r.OptFloat("bitrate_kbps", out.bitrate_kbps);
  r.OptFloat("fps", out.fps);
  r.OptInt("dropped_frames", out.dropped_frames);
  return r.status();
}

Status readGPUSession(const Value& v, GPUSession& out) {
  ObjectReader r(v, "GPUSession");
  r.String("backend", out.backend);
  r.OptString("gpu_model", out.gpu_model);
  r.OptInt("index", out.index);
  return r.status();
}

template <class T>
void optKey(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(*v);
  } else {
    w.Int(*v);
  }
}

void writeInput(Writer& w, const Input& in) {
  w.BeginObject();
  w.Key("source").String(in.source);
  w.Key("pat_present").Bool(in.pat_present);
  w.Key("pmt_present").Bool(in.pmt_present);
  w.Key("video_stall").Bool(in.video_stall);
  w.Key("audio_silence").Bool(in.audio_silence);
  optKey(w, "codec", in.codec);
  optKey(w, "width", in.width);
  optKey(w, "height", in.height);
  w.Key("decode_errors").Int(in.decode_errors);
  optKey(w, "bitrate_kbps", in.bitrate_kbps);
  optKey(w, "cc_errors", in.cc_errors);
  w.EndObject();
}

void writeRendition(Writer& w, const TeleRendition& r) {
  w.BeginObject();
  w.Key("height").OptInt(r.height);
  w.Key("cap_kbps").OptInt(r.cap_kbps);
  optKey(w, "bitrate_kbps", r.bitrate_kbps);
  optKey(w, "fps", r.fps);
  optKey(w, "dropped_frames", r.dropped_frames);
  w.EndObject();
}

void writeGPUSession(Writer& w, const GPUSession& g) {
  w.BeginObject();
  w.Key("backend").String(g.backend);
  optKey(w, "gpu_model", g.gpu_model);
  optKey(w, "index", g.index);
  w.EndObject();
}

}  // namespace

Status ReadTelemetry(const Value& v, Telemetry& out) {
  ObjectReader r(v, "Telemetry");
  r.String("pipeline_id", out.pipeline_id);
  r.Int("pid", out.pid);
  r.Int("ts", out.ts);
  r.String("state", out.state);
  r.String("active_input", out.active_input);
  r.Int("uptime_seconds", out.uptime_seconds);
  r.Object("input", out.input, readInput);
  std::optional<std::vector<TeleRendition>> renditions;
  r.List("renditions", renditions, readRendition);
  if (renditions) out.renditions = std::move(*renditions);
  r.OptInt("output_bitrate_kbps", out.output_bitrate_kbps);
  r.OptInt("av_drift_ms", out.av_drift_ms);
  r.String("encoder_backend", out.encoder_backend);
  r.OptObject("gpu_session", out.gpu_session, readGPUSession);
  r.String("log_tail", out.log_tail);
  return r.status();
}

Status ReadTsAnalyze(const Value& v, TsAnalyze& out) {
  ObjectReader r(v, "TsAnalyze");
  r.OptBool("pat_present", out.pat_present);
  r.OptBool("pmt_present", out.pmt_present);
  r.OptInt("cc_errors", out.cc_errors);
  r.OptInt("bitrate_kbps", out.bitrate_kbps);
  r.OptBool("audio_silence", out.audio_silence);
  r.Int("pid", out.pid);
  r.Int("ts", out.ts);
  return r.status();
}

Status ReadOutputSample(const Value& v, OutputSample& out) {
  ObjectReader r(v, "OutputSample");
  r.OptInt("bitrate_kbps", out.bitrate_kbps);
  r.OptInt("av_drift_ms", out.av_drift_ms);
  r.Int("ts", out.ts);
  return r.status();
}

base::Result<Telemetry> ParseTelemetry(std::string_view text) {
  return base::json::Decode(base::json::Parse(text), ReadTelemetry);
}

base::Result<TsAnalyze> ParseTsAnalyze(std::string_view text) {
  return base::json::Decode(base::json::Parse(text), ReadTsAnalyze);
}

base::Result<OutputSample> ParseOutputSample(std::string_view text) {
  return base::json::Decode(base::json::Parse(text), ReadOutputSample);
}

void WriteTelemetry(Writer& w, const Telemetry& t) {
  w.BeginObject();
  w.Key("pipeline_id").String(t.pipeline_id);
  w.Key("pid").Int(t.pid);
  w.Key("ts").Int(t.ts);
  w.Key("state").String(t.state);
  w.Key("active_input").String(t.active_input);
  w.Key("uptime_seconds").Int(t.uptime_seconds);
  w.Key("input");
  writeInput(w, t.input);
  w.Key("renditions").BeginArray();
  for (const auto& r : t.renditions) writeRendition(w, r);
  w.EndArray();
  w.Key("output_bitrate_kbps").OptInt(t.output_bitrate_kbps);
  optKey(w, "av_drift_ms", t.av_drift_ms);
  w.Key("encoder_backend").String(t.encoder_backend);
  w.Key("gpu_session");
  if (t.gpu_session) {
    writeGPUSession(w, *t.gpu_session);
  } else {
    w.Null();
  }
  if (!t.log_tail.empty()) w.Key("log_tail").String(t.log_tail);
  w.EndObject();
}

void WriteTsAnalyze(Writer& w, const TsAnalyze& s) {
  w.BeginObject();
  optKey(w, "pat_present", s.pat_present);
  optKey(w, "pmt_present", s.pmt_present);
  optKey(w, "cc_errors", s.cc_errors);
  optKey(w, "bitrate_kbps", s.bitrate_kbps);
  optKey(w, "audio_silence", s.audio_silence);
  w.Key("pid").Int(s.pid);
  w.Key("ts").Int(s.ts);
  w.EndObject();
}

void WriteOutputSample(Writer& w, const OutputSample& s) {
  w.BeginObject();
  optKey(w, "bitrate_kbps", s.bitrate_kbps);
  optKey(w, "av_drift_ms", s.av_drift_ms);
  w.Key("ts").Int(s.ts);
  w.EndObject();
}

std::string ToJSON(const Telemetry& t) { return base::json::Encode(WriteTelemetry, t); }

std::string ToJSON(const TsAnalyze& s) { return base::json::Encode(WriteTsAnalyze, s); }

std::string ToJSON(const OutputSample& s) { return base::json::Encode(WriteOutputSample, s); }

}  // namespace quorvex::contract
