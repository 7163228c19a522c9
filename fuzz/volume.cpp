// ffmpeg's volumedetect report, judged against thresholds at, above and
// below any mean volume it may carry.
#include <cstdint>
#include <limits>

#include "support.h"
#include "tsmonitor/parse.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::Text(data, size);
  auto low = tsmonitor::ParseSilence(text, -std::numeric_limits<double>::infinity());
  auto mid = tsmonitor::ParseSilence(text, -50);
  auto high = tsmonitor::ParseSilence(text, std::numeric_limits<double>::infinity());
  if (low.has_value() != mid.has_value() || mid.has_value() != high.has_value()) {
    fuzz::Fail("whether a mean volume is readable depends on the threshold");
  }
  if (high && !*high) fuzz::Fail("a finite mean volume above an infinite threshold");
  return 0;
}
