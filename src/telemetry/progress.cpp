#include "telemetry/progress.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <re2/re2.h>

namespace quorvex::telemetry {
namespace {

// The keys the reading needs. Longest is 11 bytes, so the '=' of a wanted
// line is always within its first 12 bytes.
enum Slot { kOutUs, kOutMs, kBitrate, kTotal, kFps, kDrop, kSlots };
constexpr std::size_t kMaxKey = 11;

int slotOf(std::string_view key) {
  switch (key.size()) {
    case 3:
      return key == "fps" ? kFps : -1;
    case 7:
      return key == "bitrate" ? kBitrate : -1;
    case 10:
      return key == "total_size" ? kTotal : -1;
    case 11:
      if (key == "out_time_us") return kOutUs;
      if (key == "out_time_ms") return kOutMs;
      if (key == "drop_frames") return kDrop;
      return -1;
    default:
      return -1;
  }
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

const RE2& leadingNumber() {
  static const RE2 re(R"(([\d.]+))", RE2::Latin1);
  return re;
}

}  // namespace

std::optional<std::int64_t> intVal(std::string_view v) {
  // from_chars takes a '-' but no '+'; "+-1" must still fail.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

std::optional<double> floatVal(std::string_view v) {
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // NaN or infinity would make the record unwritable as JSON.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty() || !std::isfinite(out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<double> floatLead(std::string_view v) {
  re2::StringPiece run;
  if (!RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), leadingNumber(), &run)) {
    return std::nullopt;
  }
  return floatVal(std::string_view(run.data(), run.size()));
}

ProgressReading ParseProgress(std::string_view text) {
  // Walk the lines newest first and stop once every wanted key has its
  // last value: a full buffer of reports costs a few lines, not 64 KiB.
  std::array<std::optional<std::string_view>, kSlots> vals;
  int found = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (found < kSlots) {
    const auto* nl = static_cast<const char*>(::memrchr(begin, '\n', end - begin));
    const char* ls = nl != nullptr ? nl + 1 : begin;
    std::size_t len = static_cast<std::size_t>(end - ls);
    if (const auto* eq =
            static_cast<const char*>(std::memchr(ls, '=', std::min(len, kMaxKey + 1)))) {
      int s = slotOf(std::string_view(ls, static_cast<std::size_t>(eq - ls)));
      if (s >= 0 && !vals[s]) {
        vals[s] = trim(std::string_view(eq + 1, static_cast<std::size_t>(end - eq - 1)));
        ++found;
      }
    }
    if (nl == nullptr) break;
    end = nl;
  }

  ProgressReading r;
  if (vals[kOutUs]) r.outTimeUs = intVal(*vals[kOutUs]);
  if (!r.outTimeUs && vals[kOutMs]) r.outTimeUs = intVal(*vals[kOutMs]);
  if (vals[kBitrate]) r.bitrateKbps = floatLead(*vals[kBitrate]);
  if (vals[kTotal]) r.totalSize = intVal(*vals[kTotal]);
  if (vals[kFps]) r.fps = floatVal(*vals[kFps]);
  if (vals[kDrop]) r.droppedFrames = intVal(*vals[kDrop]);
  return r;
}

}  // namespace quorvex::telemetry
