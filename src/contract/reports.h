#pragma once
// The node's reports to the control plane: the health report (a host sample
// and every stream's telemetry) and the capability report (accelerators and
// network interfaces). Member names are the JSON keys; writers emit them in
// this order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "contract/telemetry.h"

namespace quorvex::contract {

// Values of Cap::backend, in the order a report lists them.
inline constexpr std::string_view kBackendNVENC = "nvenc";
inline constexpr std::string_view kBackendQSV = "qsv";
inline constexpr std::string_view kBackendVAAPI = "vaapi";

struct GPU {
  std::int64_t index = 0;
  std::string model;
  std::optional<std::int64_t> util_pct;      // null when absent
  std::optional<std::int64_t> enc_pct;       // null when absent
  std::optional<std::int64_t> dec_pct;       // null when absent
  std::optional<std::int64_t> mem_used_mb;   // null when absent
  std::optional<std::int64_t> mem_total_mb;  // null when absent
  std::optional<std::int64_t> mem_used_pct;  // null when absent
  bool operator==(const GPU&) const = default;
};

struct Health {
  std::optional<double> load1;   // null when absent
  std::optional<double> load5;   // null when absent
  std::optional<double> load15;  // null when absent
  std::int64_t cpu_count = 1;
  std::optional<double> load_per_cpu;        // null when absent
  std::optional<std::int64_t> mem_used_pct;  // null when absent
  std::vector<GPU> gpus;                     // always a list
  std::int64_t ts = 0;
  bool operator==(const Health&) const = default;
};

struct HealthReport {
  std::string node_id;
  std::string image_version;       // left out when empty
  std::optional<Health> node;      // null when absent
  std::vector<Telemetry> streams;  // null when empty, never []
  bool operator==(const HealthReport&) const = default;
};

struct Cap {
  std::string backend;
  std::string gpu_model;
  std::int64_t encode_sessions_max = 0;
  bool decode = false;
  std::vector<std::string> codecs;
  // Written for "nvenc" only ([] when empty); every other backend writes null.
  std::vector<std::string> encoder_features;
  bool operator==(const Cap&) const = default;
};

struct NetIface {
  std::string name;
  std::string ipv4;
  bool operator==(const NetIface&) const = default;
};

struct CapsReport {
  std::string node_id;
  std::vector<Cap> caps;                            // always a list
  std::optional<std::vector<NetIface>> interfaces;  // null only when listing failed
  bool operator==(const CapsReport&) const = default;
};

void WriteGPU(base::json::Writer& w, const GPU& g);
void WriteHealth(base::json::Writer& w, const Health& h);
void WriteHealthReport(base::json::Writer& w, const HealthReport& r);
void WriteCap(base::json::Writer& w, const Cap& c);
void WriteNetIface(base::json::Writer& w, const NetIface& n);
void WriteCapsReport(base::json::Writer& w, const CapsReport& r);

// Compact JSON, no trailing newline.
std::string ToJSON(const HealthReport& r);
std::string ToJSON(const CapsReport& r);

}  // namespace quorvex::contract
