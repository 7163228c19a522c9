// The node's transport-stream analyser on tables whose contents the fuzzer
// writes: each record of the input becomes a PAT, PMT, SDT, NIT or CAT
// section with a correct CRC (so the analyser reads past the CRC check), or
// raw packets. The report must always come out as valid JSON in UTF-8,
// within its size cap.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support.h"
#include "tsp/analyzer.h"
#include "tsp/dvbtext.h"
#include "tsp/sections.h"

using namespace quorvex;
namespace sec = tsp::sections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each record: kind, PID low byte, version, length, then length bytes.
  sec::Bytes ts;
  std::array<std::uint8_t, tsp::kPidCount> cc{};
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint8_t kind = data[at], pidLow = data[at + 1], version = data[at + 2];
    std::size_t len = data[at + 3];
    at += 4;
    if (kind & 0x80) len = len * 8;  // room for many programs or services
    len = std::min(len, size - at);
    const sec::Bytes body(data + at, data + at + len);
    at += len;
    const std::uint16_t pid = static_cast<std::uint16_t>(0x100 | pidLow);
    const std::uint8_t number = version >> 5, last = version >> 5;
    switch (kind & 0x07) {
      case 0:
        sec::Packetize(0, sec::Long(0x00, 1, version, number, last, body), cc[0], ts);
        break;
      case 1:  // a PMT on a PID the PATs of the corpus name
        sec::Packetize(pid, sec::Long(0x02, body.empty() ? 1 : body[0], version, 0, 0, body),
                       cc[pid], ts);
        break;
      case 2:
        sec::Packetize(0x11, sec::Long(0x42, 1, version, number, last, body), cc[0x11], ts);
        break;
      case 3:
        sec::Packetize(0x10, sec::Long(0x40, 1, version, 0, 0, body), cc[0x10], ts);
        break;
      case 4:
        sec::Packetize(0x01, sec::Long(0x01, 0xFFFF, version, 0, 0, body), cc[0x01], ts);
        break;
      default: {
        // Raw packets: the body's bytes after a header on pid.
        sec::Bytes pkt(tsp::kPacketSize, 0xFF);
        pkt[0] = 0x47;
        pkt[1] = static_cast<std::uint8_t>((version & 0x40) | pid >> 8);
        pkt[2] = static_cast<std::uint8_t>(pid);
        pkt[3] = static_cast<std::uint8_t>((version & 0x30) | (cc[pid]++ & 0x0F));
        std::copy_n(body.begin(), std::min(body.size(), tsp::kPacketSize - 4), pkt.begin() + 4);
        ts.insert(ts.end(), pkt.begin(), pkt.end());
      }
    }
  }
  tsp::Analyzer a;
  auto when = tsp::Analyzer::Clock::time_point{};
  for (std::size_t off = 0; off + tsp::kPacketSize <= ts.size(); off += tsp::kPacketSize) {
    a.Packet(ts.data() + off, when += std::chrono::microseconds(50));
  }
  const std::string text = a.ReportText();
  if (text.size() > tsp::kMaxReportBytes) fuzz::Fail("report over its cap");
  if (!tsp::ValidUtf8(text)) fuzz::Fail("report not UTF-8");
  auto report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded() || !report.is_object() || !report.contains("ts")) {
    fuzz::Fail("report not a JSON object with ts");
  }
  if (report.contains("services") && report.at("services").size() > tsp::ReportLimits{}.services) {
    fuzz::Fail("more services listed than the cap");
  }
  return 0;
}
