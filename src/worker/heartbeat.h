#pragma once
// One heartbeat of the worker: the telemetry record built from what the
// running child has printed so far, the channel's facts and the recent
// readings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/desired.h"
#include "contract/telemetry.h"
#include "telemetry/build.h"
#include "telemetry/stderr.h"
#include "worker/window.h"

namespace quorvex::worker {

// Log tail bytes a "failed" record carries.
inline constexpr std::size_t kFailedTailBytes = 4096;

// What a heartbeat reads of the running child (an ffmpeg::Process).
class Child {
 public:
  virtual ~Child() = default;
  virtual std::string Progress() const = 0;
  virtual std::int64_t DecodeErrors() const = 0;
  virtual std::optional<telemetry::InputSpec> InputSpec() const = 0;
  virtual int Pid() const = 0;
  virtual std::string StderrTail() const = 0;
};

class heartbeat {
 public:
  heartbeat(const contract::Pipeline& p, std::int64_t graceSeconds, std::int64_t windowSeconds);

  // The record for a write at uptime in the given state ("running" or
  // "failed"); the reading then joins the window.
  contract::Telemetry next(const Child& c, std::int64_t uptime, std::string_view state,
                           std::int64_t unixSeconds);

  const sampleWindow& window() const { return window_; }

 private:
  std::string id_;
  telemetry::ChannelFacts facts_;  // always the live pipeline's, also under a slate
  sampleWindow window_;
};

// text itself when it has at most n bytes, else its last n bytes.
std::string lastBytes(std::string_view text, std::size_t n);

// The last non-empty lines of text (ffmpeg ends its progress lines with a
// carriage return, so both end a line), at most maxLines of them and at most
// maxBytes in all, joined by newlines: what a failed worker leaves in its
// unit's journal. A line longer than maxBytes keeps its end.
std::string lastLines(std::string_view text, std::size_t maxLines, std::size_t maxBytes);

}  // namespace quorvex::worker
