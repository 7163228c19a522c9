#pragma once
// The worker's recent heartbeats, kept to measure the output bitrate over a
// window of a few seconds and to compare the output time with the previous
// heartbeat.
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvex::worker {

// One heartbeat's reading.
struct sample {
  std::int64_t uptime = 0;              // whole seconds since the start
  std::optional<std::int64_t> out{};    // ffmpeg's out time, microseconds
  std::optional<std::int64_t> total{};  // bytes written so far
  bool operator==(const sample&) const = default;
};

// What a heartbeat compares its reading with.
struct reference {
  std::optional<std::int64_t> out{};      // out time at the window's start
  std::optional<std::int64_t> total{};    // total size at the window's start
  std::optional<std::int64_t> prevOut{};  // out time of the newest sample
  bool operator==(const reference&) const = default;
};

class sampleWindow {
 public:
  explicit sampleWindow(std::int64_t lengthSeconds);

  // The references for a heartbeat at uptime, before its own sample is added.
  reference pick(std::int64_t uptime) const;
  // Appends the sample and forgets those too old to be picked again. Holds at
  // most length + 2 samples at a steady tick, so no allocation once warm.
  void record(std::int64_t uptime, std::optional<std::int64_t> out,
              std::optional<std::int64_t> total);

  std::int64_t length() const { return length_; }
  const std::vector<sample>& samples() const { return samples_; }

 private:
  std::int64_t length_;
  std::vector<sample> samples_;  // oldest first
};

inline sampleWindow newSampleWindow(std::int64_t lengthSeconds) {
  return sampleWindow(lengthSeconds);
}

}  // namespace quorvex::worker
