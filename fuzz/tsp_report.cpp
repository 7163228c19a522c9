// tsp's JSON analysis report as both stream monitors read it.
#include <cstdint>

#include "outmonitor/parse.h"
#include "support.h"
#include "tsmonitor/parse.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::Text(data, size);
  // A report that does not parse is no finding; a parsed one may hold zeros but nothing negative.
  if (auto a = tsmonitor::ParseAnalysis(text); a && (a->ccErrors < 0 || a->bitrateKbps < 0)) {
    fuzz::Fail("negative count or bitrate from an analysis report");
  }
  // Stricter than the check above: here a bitrate of 0 must come back as no value.
  if (auto b = outmonitor::ParseBitrate(text); b && *b <= 0) fuzz::Fail("bitrate not above 0");
  (void)outmonitor::ParseAvDriftMs(text);
  return 0;
}
