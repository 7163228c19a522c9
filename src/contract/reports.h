#pragma once
// The node's reports to the control plane: the health report (a host sample
// and every stream's telemetry) and the capability report (accelerators and
// network interfaces). Member names are the JSON keys; each record's
// fields() gives their order and how empty values are written
// (base/record.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/fields.h"
#include "contract/telemetry.h"

namespace quorvex::contract {

struct GPU {
  std::int64_t index = 0;
  std::string model;
  std::optional<std::int64_t> util_pct;
  std::optional<std::int64_t> enc_pct;
  std::optional<std::int64_t> dec_pct;
  std::optional<std::int64_t> mem_used_mb;
  std::optional<std::int64_t> mem_total_mb;
  std::optional<std::int64_t> mem_used_pct;
  bool operator==(const GPU&) const = default;
};

void fields(auto& v, RecordOf<GPU> auto& g) {
  v("GPU", "index", g.index, "model", g.model, "util_pct", g.util_pct, "enc_pct", g.enc_pct,
    "dec_pct", g.dec_pct, "mem_used_mb", g.mem_used_mb, "mem_total_mb", g.mem_total_mb,
    "mem_used_pct", g.mem_used_pct);
}

struct Health {
  std::optional<double> load1;
  std::optional<double> load5;
  std::optional<double> load15;
  std::int64_t cpu_count = 1;
  std::optional<double> load_per_cpu;
  std::optional<std::int64_t> mem_used_pct;
  std::vector<GPU> gpus;
  std::int64_t ts = 0;
  bool operator==(const Health&) const = default;
};

void fields(auto& v, RecordOf<Health> auto& h) {
  v("Health", "load1", h.load1, "load5", h.load5, "load15", h.load15, "cpu_count", h.cpu_count,
    "load_per_cpu", h.load_per_cpu, "mem_used_pct", h.mem_used_pct, "gpus", h.gpus, "ts", h.ts);
}

struct HealthReport {
  std::string node_id;
  std::string image_version;
  std::optional<Health> node;
  std::vector<Telemetry> streams;
  bool operator==(const HealthReport&) const = default;
};

void fields(auto& v, RecordOf<HealthReport> auto& r) {
  v("HealthReport", "node_id", r.node_id, "image_version", OmitIfEmpty(r.image_version), "node",
    r.node, "streams", NullIfEmpty(r.streams));
}

// Values of Cap::backend, in the order a report lists them.
inline constexpr std::string_view kBackendNVENC = "nvenc";
inline constexpr std::string_view kBackendQSV = "qsv";
inline constexpr std::string_view kBackendVAAPI = "vaapi";

struct Cap {
  std::string backend;
  std::string gpu_model;
  std::int64_t encode_sessions_max = 0;
  bool decode = false;
  std::vector<std::string> codecs;
  std::vector<std::string> encoder_features;
  bool operator==(const Cap&) const = default;
};

void fields(auto& v, RecordOf<Cap> auto& c) {
  // Only NVENC reports encoder features; every other backend writes null.
  v("Cap", "backend", c.backend, "gpu_model", c.gpu_model, "encode_sessions_max",
    c.encode_sessions_max, "decode", c.decode, "codecs", c.codecs, "encoder_features",
    NullUnless(c.backend == kBackendNVENC, c.encoder_features));
}

struct NetIface {
  std::string name;
  std::string ipv4;
  bool operator==(const NetIface&) const = default;
};

void fields(auto& v, RecordOf<NetIface> auto& n) { v("NetIface", "name", n.name, "ipv4", n.ipv4); }

struct CapsReport {
  std::string node_id;
  std::vector<Cap> caps;
  std::optional<std::vector<NetIface>> interfaces;  // null only when listing failed
  bool operator==(const CapsReport&) const = default;
};

void fields(auto& v, RecordOf<CapsReport> auto& r) {
  v("CapsReport", "node_id", r.node_id, "caps", r.caps, "interfaces", r.interfaces);
}

}  // namespace quorvex::contract
