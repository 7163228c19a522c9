// ffmpeg's standard error through the worker: cut into lines, kept in the
// log tail, matched for decode errors and the first input stream, and
// carried into the failed record's telemetry.
#include <cstdint>

#include "ffmpeg/lines.h"
#include "ffmpeg_streams.h"
#include "support.h"
#include "telemetry/stderr.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::TextChild child;
  ffmpeg::lineSplitter lines([&](std::string_view line) {
    child.tail.WriteLine(line);
    int n = telemetry::CountDecodeErrors(line);
    if (n < 0) fuzz::Fail("negative decode error count");
    child.decodeErrors += n;
    if (!child.spec) child.spec = telemetry::ParseInputSpec(line);
  });
  auto text = fuzz::Text(data, size);
  for (std::size_t at = 0; at < text.size(); at += 4093) lines.Feed(text.substr(at, 4093));
  lines.Finish();
  if (child.StderrTail().size() > 4096) fuzz::Fail("log tail beyond its capacity");
  worker::heartbeat hb(fuzz::SamplePipeline(), 10, 5);
  auto t = hb.next(child, 30, contract::kStateFailed, 1700000000);
  if (t.input.decode_errors != child.decodeErrors) fuzz::Fail("decode errors not carried");
  return 0;
}
