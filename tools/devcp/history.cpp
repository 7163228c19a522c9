#include "history.h"

#include <set>

namespace quorvex::devcp {

namespace {

Mode modeOf(const base::json::Value& stream) {
  auto st = stream.find("state");
  if (st == stream.end() || !st->is_string()) return Mode::kOffAir;
  // The agent reports a running worker on its slate as degraded.
  if (*st == "running") return Mode::kLive;
  if (*st == "degraded") return Mode::kSlate;
  return Mode::kOffAir;
}

std::optional<std::int64_t> intMember(const base::json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kLive:
      return "live";
    case Mode::kSlate:
      return "slate";
    case Mode::kOffAir:
      break;
  }
  return "off-air";
}

void History::Add(std::int64_t nowMs, const base::json::Value& health) {
  Point p{nowMs, {}};
  std::map<std::string, Mode> seen;
  auto streams = health.find("streams");
  if (streams != health.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      auto id = s.find("pipeline_id");
      if (!s.is_object() || id == s.end() || !id->is_string()) continue;
      std::string pl = id->get<std::string>();
      if (seen.contains(pl)) continue;
      seen.emplace(pl, modeOf(s));
      p.samples.push_back({std::move(pl), intMember(s, "output_bitrate_kbps")});
    }
  }
  if (!points_.empty() && nowMs - points_.back().tMs < kSpacingMs) {
    // The point keeps its own time, so a node posting faster still moves on.
    points_.back().samples = std::move(p.samples);
  } else {
    points_.push_back(std::move(p));
    if (points_.size() > kDepth) points_.pop_front();
  }
  // A stream that leaves the report is off air from then on.
  for (auto& [pl, m] : modes_) {
    if (!seen.contains(pl) && m.mode != Mode::kOffAir) m = {Mode::kOffAir, nowMs};
  }
  for (const auto& [pl, mode] : seen) {
    auto [it, added] = modes_.try_emplace(pl, ModeSince{mode, nowMs});
    if (!added && it->second.mode != mode) it->second = {mode, nowMs};
  }
  // Streams that no point of the ring holds any more are forgotten.
  std::set<std::string_view> kept;
  for (const auto& pt : points_) {
    for (const auto& s : pt.samples) kept.insert(s.pipeline);
  }
  std::erase_if(modes_, [&](const auto& kv) { return !kept.contains(kv.first); });
}

base::json::Value History::ToJSON() const {
  base::json::Value t = base::json::Value::array();
  base::json::Value bitrate = base::json::Value::object();
  for (const auto& [pl, m] : modes_) bitrate[pl] = base::json::Value::array();
  for (const auto& pt : points_) {
    t.push_back(pt.tMs / 1000.0);
    for (auto& [pl, series] : bitrate.items()) {
      base::json::Value v = nullptr;
      for (const auto& s : pt.samples) {
        if (s.pipeline == pl && s.kbps) v = *s.kbps;
      }
      series.push_back(v);
    }
  }
  base::json::Value modes = base::json::Value::object();
  for (const auto& [pl, m] : modes_) {
    modes[pl] = {{"mode", ModeName(m.mode)}, {"since", m.sinceMs / 1000.0}};
  }
  return {{"t", std::move(t)}, {"bitrate", std::move(bitrate)}, {"modes", std::move(modes)}};
}

}  // namespace quorvex::devcp
