#include "outmonitor/parse.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/json.h"

namespace quorvex::outmonitor {
namespace {

using base::json::Value;

std::optional<Value> decode(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  auto doc = base::json::Parse(text.substr(b, text.find_last_not_of(ws) - b + 1));
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::optional<double> toFloat(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A finite double to an integer, or nullopt when it does not fit.
std::optional<std::int64_t> toInt(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool isTrue(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool isString(const Value& obj, const char* key, std::string_view want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The real analyser flags a PID with the boolean "video" or "audio"; the
// other names come from reports of other analysers and are tried first.
bool isType(const Value& pid, const char* kind) {
  std::string is = std::string("is-") + kind;
  return isString(pid, "type", kind) || isString(pid, "content", kind) || isTrue(pid, is.c_str()) ||
         isTrue(pid, kind);
}

// The first PTS member holding a number, fraction dropped; 0 when none does.
// "last-pts" is the real analyser's name.
std::int64_t pidPts(const Value& pid) {
  for (const char* key : {"pts-last", "pts_last", "last_pts", "last-pts"}) {
    if (auto v = toFloat(pid, key)) return toInt(*v).value_or(0);
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> ParseBitrate(std::string_view text) {
  auto doc = decode(text);
  if (!doc) return std::nullopt;
  auto ts = doc->find("ts");
  if (ts == doc->end() || !ts->is_object()) return std::nullopt;
  auto br = toFloat(*ts, "bitrate");
  if (!br) return std::nullopt;
  auto kbps = toInt(std::round(*br / 1000));
  if (!kbps || *kbps <= 0) return std::nullopt;
  return kbps;
}

std::optional<std::int64_t> ParseAvDriftMs(std::string_view text) {
  auto doc = decode(text);
  if (!doc) return std::nullopt;
  auto pids = doc->find("pids");
  if (pids == doc->end() || !pids->is_array()) return std::nullopt;
  std::optional<std::int64_t> video, audio;
  for (const Value& p : *pids) {
    if (!p.is_object()) continue;
    std::int64_t pts = pidPts(p);
    if (pts == 0) continue;
    if (isType(p, "video") && !video) {
      video = pts;
    } else if (isType(p, "audio") && !audio) {
      audio = pts;
    }
  }
  if (!video || !audio) return std::nullopt;
  // In double, so that no report can overflow the difference.
  return toInt(std::round((static_cast<double>(*video) - static_cast<double>(*audio)) / 90));
}

}  // namespace quorvex::outmonitor
