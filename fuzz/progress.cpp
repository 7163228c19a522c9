// ffmpeg's progress stream through the worker: cut into lines, kept in the
// bounded progress buffer, and turned into a telemetry record at every
// "progress=" line, so the bitrate window sees a whole run of readings.
#include <cstdint>

#include "ffmpeg/lines.h"
#include "ffmpeg_streams.h"
#include "support.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::TextChild child;
  worker::heartbeat hb(fuzz::SamplePipeline(), 10, 5);
  std::int64_t uptime = 0;
  ffmpeg::lineSplitter lines([&](std::string_view line) {
    ffmpeg::appendProgress(child.progress, line);
    if (line.starts_with("progress=")) {
      ++uptime;
      auto t = hb.next(child, uptime, contract::kStateRunning, 1700000000 + uptime);
      if (t.renditions.size() != 2) fuzz::Fail("a rendition went missing from telemetry");
    }
  });
  // Arbitrary read sizes, as a pipe delivers them.
  auto text = fuzz::Text(data, size);
  for (std::size_t at = 0; at < text.size(); at += 4093) lines.Feed(text.substr(at, 4093));
  lines.Finish();
  (void)hb.next(child, uptime + 1, contract::kStateFailed, 1700000000);
  return 0;
}
