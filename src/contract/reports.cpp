/*
 * Writes the health and capability reports as JSON by hand, one function per record, with the
 * outer writers calling the inner ones on the same Writer. Each function opens and closes its own
 * object, so a caller must already have written the key or opened the array it belongs to. Key
 * order and empty-value rules match the header's fields(), and a change to one needs the same
 * change in the other.
 */
#include "contract/reports.h"

namespace quorvex::contract {

using base::json::Writer;

void WriteGPU(Writer& w, const GPU& g) {
  w.BeginObject();
  w.Key("index").Int(g.index);
  w.Key("model").String(g.model);
  // The key is written before the value is looked at, so a reading the GPU lacks still keeps its
  // key.
  w.Key("util_pct").OptInt(g.util_pct);
  w.Key("enc_pct").OptInt(g.enc_pct);
  w.Key("dec_pct").OptInt(g.dec_pct);
  w.Key("mem_used_mb").OptInt(g.mem_used_mb);
  w.Key("mem_total_mb").OptInt(g.mem_total_mb);
  w.Key("mem_used_pct").OptInt(g.mem_used_pct);
  w.EndObject();
}

void WriteHealth(Writer& w, const Health& h) {
  w.BeginObject();
  w.Key("load1").OptFloat(h.load1);
  w.Key("load5").OptFloat(h.load5);
  w.Key("load15").OptFloat(h.load15);
  w.Key("cpu_count").Int(h.cpu_count);
  w.Key("load_per_cpu").OptFloat(h.load_per_cpu);
  w.Key("mem_used_pct").OptInt(h.mem_used_pct);
  w.Key("gpus").BeginArray();
  for (const GPU& g : h.gpus) WriteGPU(w, g);
  w.EndArray();
  w.Key("ts").Int(h.ts);
  w.EndObject();
}

void WriteHealthReport(Writer& w, const HealthReport& r) {
  w.BeginObject();
  w.Key("node_id").String(r.node_id);
  // The test comes before Key(), so an empty version leaves no key behind.
  if (!r.image_version.empty()) w.Key("image_version").String(r.image_version);
  w.Key("node");
  if (r.node) {
    WriteHealth(w, *r.node);
  } else {
    w.Null();
  }
  w.Key("streams");
  // No streams is written as null, unlike gpus and caps, which become [] when empty.
  if (r.streams.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Telemetry& t : r.streams) WriteTelemetry(w, t);
    w.EndArray();
  }
  w.EndObject();
}

void WriteCap(Writer& w, const Cap& c) {
  w.BeginObject();
  w.Key("backend").String(c.backend);
  w.Key("gpu_model").String(c.gpu_model);
  w.Key("encode_sessions_max").Int(c.encode_sessions_max);
  w.Key("decode").Bool(c.decode);
  w.Key("codecs").BeginArray();
  for (const std::string& s : c.codecs) w.String(s);
  w.EndArray();
  w.Key("encoder_features");
  // The backend decides, not the list: NVENC without features writes [], while "qsv" writes null
  // even if features were filled in.
  if (c.backend == kBackendNVENC) {
    w.BeginArray();
    for (const std::string& s : c.encoder_features) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteNetIface(Writer& w, const NetIface& n) {
  w.BeginObject();
  w.Key("name").String(n.name);
  w.Key("ipv4").String(n.ipv4);
  w.EndObject();
}

void WriteCapsReport(Writer& w, const CapsReport& r) {
  w.BeginObject();
  w.Key("node_id").String(r.node_id);
  w.Key("caps").BeginArray();
  for (const Cap& c : r.caps) WriteCap(w, c);
  w.EndArray();
  w.Key("interfaces");
  // An engaged but empty list writes [], which keeps "no interfaces" apart from the null of a
  // failed listing.
  if (r.interfaces) {
    w.BeginArray();
    for (const NetIface& n : *r.interfaces) WriteNetIface(w, n);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string ToJSON(const HealthReport& r) { return base::json::Encode(WriteHealthReport, r); }

std::string ToJSON(const CapsReport& r) { return base::json::Encode(WriteCapsReport, r); }

}  // namespace quorvex::contract
