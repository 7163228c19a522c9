// Host health: load averages, processor count and memory from the kernel's
// process files, and the NVIDIA GPUs from nvidia-smi.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "netif/netif.h"
#include "probe/answer.h"
#include "probe/probe.h"
#include "probe/text.h"

namespace quorvex::probe {

namespace {

// The whole file, or absent when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The kernel's process files report a size of zero, so the stream is read to its end instead of
  // being sized first.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// The text split on runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  // The views point into s, so its text must outlive them.
  std::vector<std::string_view> out;
  for (;;) {
    auto start = s.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return out;
    s.remove_prefix(start);
    // The last word may have no space after it: npos is then clamped to the size, or remove_prefix
    // below would run past the end.
    auto end = std::min(s.find_first_of(kSpace), s.size());
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

struct Loads {
  std::optional<double> one, five, fifteen;
};

// Takes the first three fields of the file; each is parsed alone, so one bad number leaves the
// other two present.
Loads loadAverages(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  auto f = fields(*text);
  if (f.size() < 3) return {};
  return {parseFloat2(f[0]), parseFloat2(f[1]), parseFloat2(f[2])};
}

// Counts the lines that begin with "processor"; an unreadable file or one without such lines gives
// 1, so the result can serve as a divisor.
std::int64_t cpuCount(const std::string& path) {
  static const re2::RE2 processor(R"((?m)^processor\s*:)");
  auto text = readFile(path);
  if (!text) return 1;
  re2::StringPiece in(*text);
  std::int64_t n = 0;
  while (re2::RE2::FindAndConsume(&in, processor)) ++n;
  return n > 0 ? n : 1;
}

std::optional<std::int64_t> memUsedPct(const std::string& path) {
  static const re2::RE2 total(R"(MemTotal:\s+(\d+))");
  static const re2::RE2 avail(R"(MemAvailable:\s+(\d+))");
  auto text = readFile(path);
  if (!text) return std::nullopt;
  re2::StringPiece t, a;
  if (!re2::RE2::PartialMatch(*text, total, &t) || !re2::RE2::PartialMatch(*text, avail, &a)) {
    return std::nullopt;
  }
  auto tot = intOrNull(std::string_view(t));
  auto av = intOrNull(std::string_view(a));
  if (!tot || !av || *tot <= 0) return std::nullopt;
  // With 16000 total and 4000 available, 12000 / 16000 * 100 gives 75.
  return roundPct(static_cast<double>(*tot - *av) / static_cast<double>(*tot) * 100);
}

}  // namespace

std::vector<contract::GPU> ParseGPUs(std::string_view text) {
  std::vector<contract::GPU> gpus;
  for (std::string_view line : splitLines(trim(text))) {
    if (trim(line).empty()) continue;
    std::vector<std::string_view> f;
    for (;;) {
      auto comma = line.find(',');
      // Without a comma left, substr takes the whole rest, so the last field is stored before the
      // loop ends; "1," gives "1" and an empty field.
      f.push_back(trim(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    if (f.size() < 7) continue;
    contract::GPU g;
    // Unlike the numbers below, an unreadable index becomes 0 rather than absent.
    g.index = atoiOrZero(f[0]);
    g.model = std::string(f[1]);
    g.util_pct = intOrNull(f[2]);
    g.enc_pct = intOrNull(f[3]);
    g.dec_pct = intOrNull(f[4]);
    g.mem_used_mb = intOrNull(f[5]);
    g.mem_total_mb = intOrNull(f[6]);
    // 2048 used of 8192 gives 25; a missing reading or a zero total skips the division.
    if (g.mem_used_mb && g.mem_total_mb && *g.mem_total_mb > 0) {
      g.mem_used_pct = roundPct(static_cast<double>(*g.mem_used_mb) /
                                static_cast<double>(*g.mem_total_mb) * 100);
    }
    gpus.push_back(std::move(g));
  }
  return gpus;
}

contract::Health Exec::Health(const base::Context& ctx) const {
  contract::Health h;
  Loads l = loadAverages(Files.loadavg);
  h.load1 = l.one;
  h.load5 = l.five;
  h.load15 = l.fifteen;
  h.cpu_count = cpuCount(Files.cpuinfo);
  if (h.cpu_count > 0 && h.load1) {
    // A load1 of 6 on 8 processors gives 0.75.
    h.load_per_cpu = round2(*h.load1 / static_cast<double>(h.cpu_count));
  }
  h.mem_used_pct = memUsedPct(Files.meminfo);
  auto smi = Answer(ctx, ProbeTimeout,
                    {"nvidia-smi",
                     "--query-gpu=index,name,utilization.gpu,utilization.encoder,"
                     "utilization.decoder,memory.used,memory.total",
                     "--format=csv,noheader,nounits"});
  // A missing or failing nvidia-smi parses as empty text and gives no GPUs. The temporary string
  // lives to the end of this statement, and ParseGPUs copies the model name out of it.
  h.gpus = ParseGPUs(smi.value_or(""));
  h.ts = std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  return h;
}

std::optional<std::vector<contract::NetIface>> Exec::Interfaces(const base::Context&) const {
  return netif::List();
}

}  // namespace quorvex::probe
