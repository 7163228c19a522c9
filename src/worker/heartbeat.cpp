#include "worker/heartbeat.h"

#include "telemetry/progress.h"

namespace quorvex::worker {

heartbeat::heartbeat(const contract::Pipeline& p, std::int64_t graceSeconds,
                     std::int64_t windowSeconds)
    : id_(p.id), facts_(telemetry::FactsOf(p, graceSeconds)), window_(windowSeconds) {}

contract::Telemetry heartbeat::next(const Child& c, std::int64_t uptime, std::string_view state,
                                    std::int64_t unixSeconds) {
  telemetry::ProgressReading reading = telemetry::ParseProgress(c.Progress());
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

}  // namespace quorvex::worker
