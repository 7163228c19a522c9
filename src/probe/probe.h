#pragma once
// The host prober: which hardware encoders this node offers, one sample of
// its load, memory and NVIDIA GPUs, and its network interfaces. Probes never
// fail their caller: what cannot be read or run becomes an absent value, a
// default or an empty list.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "contract/reports.h"

namespace quorvex::probe {

inline constexpr std::chrono::milliseconds kDefaultProbeTimeout{5000};

// The kernel files Health reads; tests point them at fixtures.
struct HostFiles {
  std::string loadavg = "/proc/loadavg";
  std::string cpuinfo = "/proc/cpuinfo";
  std::string meminfo = "/proc/meminfo";
};

// The prober. A plain value; every method may run in several threads at
// once. External programs (nvidia-smi, ffmpeg, vainfo) are found by their
// bare names on PATH, each bounded by ProbeTimeout and the caller's context.
class Exec {
 public:
  std::chrono::milliseconds ProbeTimeout = kDefaultProbeTimeout;
  HostFiles Files;

  // Runs the eight capability commands one after another, always all of
  // them, and returns ParseCaps of their outputs.
  std::vector<contract::Cap> Caps(const base::Context& ctx) const;
  // One host sample; ts is taken after the GPU query.
  contract::Health Health(const base::Context& ctx) const;
  // netif::List(); the context is not needed.
  std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context& ctx) const;
};

// The capability records for the collected outputs, in the order nvenc,
// qsv, vaapi, each at most once; an empty list when none applies. Pure.
std::vector<contract::Cap> ParseCaps(std::string_view gpuNames, std::string_view encoders,
                                     std::string_view decoders, std::string_view vaReport,
                                     bool qsvTestOK, std::string_view nvencHelp,
                                     std::string_view scaleCudaHelp, std::string_view filters);

// One GPU per line of nvidia-smi's seven-column CSV query (noheader,
// nounits), in line order. Placeholders such as "[N/A]" become absent
// values; lines with fewer than seven fields are skipped.
std::vector<contract::GPU> ParseGPUs(std::string_view text);

}  // namespace quorvex::probe
