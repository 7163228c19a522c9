#include "history.h"

#include <algorithm>
#include <vector>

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
  // A point closer than kSpacingMs keeps its own time, so a node posting
  // faster still moves on.
  if (times_.empty() || nowMs - times_.back() >= kSpacingMs) {
    times_.push_back(nowMs);
    ++next_;
    if (times_.size() > kDepth) times_.pop_front();
  }
  const std::uint64_t point = next_ - 1, oldest = next_ - times_.size(), add = ++adds_;
  auto streams = health.find("streams");
  if (streams != health.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      auto id = s.find("pipeline_id");
      if (!s.is_object() || id == s.end() || !id->is_string()) continue;
      auto [it, added] = streams_.try_emplace(id->get_ref<const std::string&>());
      Stream& st = it->second;
      if (st.reported == add) continue;  // named twice: the first counts
      st.reported = add;
      if (Mode mode = modeOf(s); added || st.mode != mode) {
        st.mode = mode;
        st.sinceMs = nowMs;
      }
      auto kbps = intMember(s, "output_bitrate_kbps");
      if (!st.samples.empty() && st.samples.back().point == point) {
        st.samples.back().kbps = kbps;
      } else {
        st.samples.push_back({point, kbps});
      }
    }
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& st = it->second;
    if (st.reported != add) {
      // A stream that leaves the report is off air from then on, and has no
      // sample in the point this report replaced.
      if (st.mode != Mode::kOffAir) {
        st.mode = Mode::kOffAir;
        st.sinceMs = nowMs;
      }
      if (!st.samples.empty() && st.samples.back().point == point) st.samples.pop_back();
    }
    while (!st.samples.empty() && st.samples.front().point < oldest) st.samples.pop_front();
    // Streams that no point of the ring holds any more are forgotten.
    it = st.samples.empty() ? streams_.erase(it) : std::next(it);
  }
  evict();
}

void History::evict() {
  if (streams_.size() <= kMaxStreams) return;
  std::vector<std::pair<std::uint64_t, decltype(streams_)::iterator>> byAge;
  byAge.reserve(streams_.size());
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    byAge.emplace_back(it->second.reported, it);
  }
  const auto excess = static_cast<std::ptrdiff_t>(streams_.size() - kMaxStreams);
  std::ranges::nth_element(byAge, byAge.begin() + excess, {}, &decltype(byAge)::value_type::first);
  for (auto i = byAge.begin(); i != byAge.begin() + excess; ++i) streams_.erase(i->second);
}

base::json::Value History::ToJSON() const {
  base::json::Value t = base::json::Value::array();
  for (std::int64_t ms : times_) t.push_back(ms / 1000.0);
  const std::uint64_t oldest = next_ - times_.size();
  base::json::Value bitrate = base::json::Value::object();
  base::json::Value modes = base::json::Value::object();
  for (const auto& [pl, st] : streams_) {
    // A point where the stream had no report or no bitrate reads null.
    std::vector<base::json::Value> series(times_.size());
    for (const auto& s : st.samples) {
      if (s.kbps) series[s.point - oldest] = *s.kbps;
    }
    bitrate[pl] = std::move(series);
    modes[pl] = {{"mode", ModeName(st.mode)}, {"since", st.sinceMs / 1000.0}};
  }
  return {{"t", std::move(t)}, {"bitrate", std::move(bitrate)}, {"modes", std::move(modes)}};
}

}  // namespace quorvex::devcp
