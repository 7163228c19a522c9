// The node's transport-stream analyser over raw bytes as UDP delivers them: the
// input is cut into datagrams of up to seven packets, the first byte of
// each giving its length, and the report is built at the end.
#include <cstdint>

#include "support.h"
#include "tsp/analyzer.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tsp::Analyzer a;
  auto when = tsp::Analyzer::Clock::time_point{};
  std::size_t at = 0;
  while (at < size) {
    std::size_t len = 1 + (static_cast<std::size_t>(data[at++]) * 7 * tsp::kPacketSize) / 255;
    len = std::min(len, size - at);
    a.Datagram(data + at, len, when);
    at += len;
    when += std::chrono::milliseconds(1);
  }
  if (a.Packets() > size / tsp::kPacketSize) fuzz::Fail("more packets than the bytes hold");
  if (a.ReportText().size() > tsp::kMaxReportBytes) fuzz::Fail("report over its cap");
  return 0;
}
