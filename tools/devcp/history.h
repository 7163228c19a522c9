#pragma once
// The recent health of one node, for the console: a ring of points (one
// per second at most, five minutes deep) with each stream's output bitrate
// and mode, and when each stream last changed mode. Memory is bounded by
// the ring's depth times the streams of one report, however long the node
// keeps posting.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quorvex::devcp {

// How a stream is on air: its worker's state as the console names it.
enum class Mode { kLive, kSlate, kOffAir };
const char* ModeName(Mode m);

class History {
 public:
  static constexpr std::size_t kDepth = 300;
  static constexpr std::int64_t kSpacingMs = 1000;

  // Adds the report received at nowMs (Unix milliseconds). A report closer
  // than kSpacingMs to the newest point replaces that point, so a node
  // posting faster costs nothing more.
  void Add(std::int64_t nowMs, const base::json::Value& health);

  // {"t":[seconds...],"bitrate":{"<pipeline>":[kbps|null...]},
  //  "modes":{"<pipeline>":{"mode":..,"since":seconds}}}
  base::json::Value ToJSON() const;
  std::size_t Points() const { return points_.size(); }
  // Streams with a series or a mode: those of the ring's points.
  std::size_t Streams() const { return modes_.size(); }

 private:
  struct Sample {
    std::string pipeline;
    std::optional<std::int64_t> kbps;
  };
  struct Point {
    std::int64_t tMs = 0;
    std::vector<Sample> samples;
  };
  struct ModeSince {
    Mode mode = Mode::kOffAir;
    std::int64_t sinceMs = 0;
  };
  std::deque<Point> points_;
  std::map<std::string, ModeSince> modes_;
};

}  // namespace quorvex::devcp
