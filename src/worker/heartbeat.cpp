/*
 * Builds a telemetry record from the child's current output and the readings kept in the window,
 * and trims log text for failures. A heartbeat parses the progress, picks its references, builds
 * the record, fills in the child's details and records the reading last.
 */
#include "worker/heartbeat.h"

#include <vector>

#include "telemetry/progress.h"

namespace quorvex::worker {

heartbeat::heartbeat(const contract::Pipeline& p, std::int64_t graceSeconds,
                     std::int64_t windowSeconds)
    : id_(p.id), facts_(telemetry::FactsOf(p, graceSeconds)), window_(windowSeconds) {}

contract::Telemetry heartbeat::next(const Child& c, std::int64_t uptime, std::string_view state,
                                    std::int64_t unixSeconds) {
  telemetry::ProgressReading reading = telemetry::ParseProgress(c.Progress());
  // Picked before record() below, or the newest sample would be this very reading and the stall
  // check would compare it with itself.
  reference ref = window_.pick(uptime);

  contract::Telemetry t = telemetry::Build(reading, ref.out, facts_, ref.total, uptime);
  // The stall compares with the previous heartbeat, about a second back,
  // not with the window's start.
  t.input.video_stall =
      telemetry::VideoStall(reading.outTimeUs, ref.prevOut, uptime, facts_.graceSeconds);
  if (auto spec = c.InputSpec()) {
    t.input.codec = std::move(spec->Codec);
    t.input.width = spec->Width;
    t.input.height = spec->Height;
    telemetry::FillRenditionHeights(t.renditions, spec->Height);
  }
  t.input.decode_errors = c.DecodeErrors();
  t.pipeline_id = id_;
  t.pid = c.Pid();
  t.state = std::string(state);
  t.ts = unixSeconds;
  if (state == contract::kStateFailed) t.log_tail = lastBytes(c.StderrTail(), kFailedTailBytes);

  window_.record(uptime, reading.outTimeUs, reading.totalSize);
  return t;
}

std::string lastBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(text.size() - n));
}

// Walks backwards from the end, collecting views into text, then joins them in reading order.
// "a\rbb\r\ncc" with two lines allowed gives "bb\ncc"; the empty piece between \r and \n is
// skipped.
std::string lastLines(std::string_view text, std::size_t maxLines, std::size_t maxBytes) {
  std::vector<std::string_view> kept;  // last line first
  std::size_t bytes = 0;
  while (!text.empty() && kept.size() < maxLines && bytes < maxBytes) {
    const std::size_t cut = text.find_last_of("\r\n");
    const std::size_t from = cut == std::string_view::npos ? 0 : cut + 1;
    std::string_view line = text.substr(from);
    text = text.substr(0, cut == std::string_view::npos ? 0 : cut);
    if (line.empty()) continue;
    // One byte is set aside for the joining newline. The loop condition keeps bytes below
    // maxBytes, so this cannot go below zero.
    const std::size_t room = maxBytes - bytes - (kept.empty() ? 0 : 1);
    if (line.size() > room) {
      // Only the last line may be shortened; an earlier one that does not fit ends the search.
      if (!kept.empty()) break;
      line = line.substr(line.size() - room);
    }
    bytes += line.size() + (kept.empty() ? 0 : 1);
    kept.push_back(line);
  }
  std::string out;
  out.reserve(bytes);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out.append(*it);
  }
  return out;
}

}  // namespace quorvex::worker
