#pragma once
// The recent health of one node, for the console: a ring of points (one
// per second at most, five minutes deep) with each stream's output bitrate
// and mode, and when each stream last changed mode. Each stream keeps its
// own series, so adding a report and drawing the ring cost what they hold,
// not what every report ever held; and at most kMaxStreams streams are
// kept, so a node renaming its streams at every report is bounded too.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace quorvex::devcp {

// How a stream is on air: its worker's state as the console names it.
enum class Mode { kLive, kSlate, kOffAir };
const char* ModeName(Mode m);

class History {
 public:
  static constexpr std::size_t kDepth = 300;
  static constexpr std::int64_t kSpacingMs = 1000;
  // Beyond it, the streams reported longest ago are forgotten first.
  static constexpr std::size_t kMaxStreams = 512;

  // Adds the report received at nowMs (Unix milliseconds). A report closer
  // than kSpacingMs to the newest point replaces that point, so a node
  // posting faster costs nothing more.
  void Add(std::int64_t nowMs, const base::json::Value& health);

  // {"t":[seconds...],"bitrate":{"<pipeline>":[kbps|null...]},
  //  "modes":{"<pipeline>":{"mode":..,"since":seconds}}}
  base::json::Value ToJSON() const;
  std::size_t Points() const { return times_.size(); }
  // Streams with a series or a mode: those of the ring's points.
  std::size_t Streams() const { return streams_.size(); }

 private:
  struct Sample {
    std::uint64_t point = 0;  // the point's number: next_ counts them
    std::optional<std::int64_t> kbps;
  };
  struct Stream {
    Mode mode = Mode::kOffAir;
    std::int64_t sinceMs = 0;
    std::uint64_t reported = 0;  // the Add that last named it
    std::deque<Sample> samples;  // oldest first, one per point at most
  };
  // Forgets the streams reported longest ago while there are too many.
  void evict();

  std::deque<std::int64_t> times_;  // the points' times, oldest first
  std::uint64_t next_ = 0;          // the number of the next point
  std::uint64_t adds_ = 0;
  std::map<std::string, Stream, std::less<>> streams_;
};

}  // namespace quorvex::devcp
