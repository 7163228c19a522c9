// The analyser on crafted tables: DVB names, PAT versions, PMT changes, and
// the bounds that hold whatever the tables say.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tsp/analyzer.h"
#include "tsp/dvbtext.h"
#include "tsp/sections.h"

namespace quorvex::tsp {
namespace {

using nlohmann::json;
namespace sec = sections;

// A stream assembled table by table, each PID with its own counter.
struct Mux {
  sec::Bytes bytes;
  std::array<std::uint8_t, kPidCount> cc{};
  void table(std::uint16_t pid, const sec::Bytes& section) {
    sec::Packetize(pid, section, cc[pid], bytes);
  }
  void pat(std::uint8_t version, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& p,
           std::uint8_t number = 0, std::uint8_t last = 0) {
    table(0, sec::Long(0x00, 1, version, number, last, sec::PatBody(p)));
  }
  void pmt(std::uint16_t pid, std::uint16_t program, std::uint8_t version,
           const std::vector<sec::Stream>& streams) {
    table(pid, sec::Long(0x02, program, version, 0, 0, sec::PmtBody(streams.front().pid, streams)));
  }
  // One packet of payload on pid (the first byte of a PES start).
  void payload(std::uint16_t pid) {
    sec::Bytes pkt(kPacketSize, 0xFF);
    pkt[0] = 0x47;
    pkt[1] = static_cast<std::uint8_t>(pid >> 8);
    pkt[2] = static_cast<std::uint8_t>(pid);
    pkt[3] = static_cast<std::uint8_t>(0x10 | (cc[pid]++ & 0x0F));
    bytes.insert(bytes.end(), pkt.begin(), pkt.end());
  }
  json report(Analyzer& a) const {
    auto t = Analyzer::Clock::time_point{};
    for (std::size_t off = 0; off + kPacketSize <= bytes.size(); off += kPacketSize) {
      a.Packet(bytes.data() + off, t += std::chrono::microseconds(100));
    }
    std::string text = a.ReportText();
    EXPECT_LE(text.size(), kMaxReportBytes);
    EXPECT_TRUE(ValidUtf8(text));
    return json::parse(text);
  }
};

const json* pidEntry(const json& report, int id) {
  if (!report.contains("pids")) return nullptr;
  for (const auto& p : report.at("pids")) {
    if (p.at("id") == id) return &p;
  }
  return nullptr;
}

std::vector<int> serviceIds(const json& report) {
  std::vector<int> ids;
  if (report.contains("services")) {
    for (const auto& s : report.at("services")) ids.push_back(s.at("id"));
  }
  return ids;
}

// A name in the default table used to abort the writer; now it reads as
// UTF-8, and bytes no table can read become U+FFFD rather than a failure.
TEST(Analyzer, ServiceNamesAreUtf8) {
  Mux m;
  m.pat(0, {{1, 0x100}, {2, 0x200}});
  m.pmt(0x100, 1, 0, {{0x1B, 0x101, {}}});
  m.pmt(0x200, 2, 0, {{0x1B, 0x201, {}}});
  m.table(0x11, sec::Long(0x42, 1, 0, 0, 0,
                          sec::SdtBody(1, {{1, sec::Text("\x01\xBC\xD8\xE0"),
                                            sec::Text("T\xC2"
                                                      "el\xC2"
                                                      "e")},
                                           {2,
                                            {},
                                            sec::Text("\x15\xFF\xFE"
                                                      "ok")}})));
  Analyzer a;
  json r = m.report(a);
  ASSERT_EQ(r.at("services").size(), 2u);
  EXPECT_EQ(r.at("services")[0].at("name"), "T\u00E9l\u00E9");
  EXPECT_EQ(r.at("services")[0].at("provider"), "\u041C\u0438\u0440");
  EXPECT_EQ(r.at("services")[1].at("name"), "\uFFFD\uFFFDok");
}

// The PAT's programs are those of its current version: a new version
// replaces them; sections of one version add up.
TEST(Analyzer, PatVersions) {
  struct Step {
    std::uint8_t version, number, last;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> programs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> services;
  };
  const Case cases[] = {
      {"repeated", {{0, 0, 0, {{1, 0x100}}}, {0, 0, 0, {{1, 0x100}}}}, {1}},
      {"new version replaces", {{0, 0, 0, {{1, 0x100}, {2, 0x200}}}, {1, 0, 0, {{3, 0x300}}}}, {3}},
      {"sections of one version", {{4, 0, 1, {{1, 0x100}}}, {4, 1, 1, {{2, 0x200}}}}, {1, 2}},
      {"a section replaced in its version",
       {{4, 0, 1, {{1, 0x100}}}, {4, 1, 1, {{2, 0x200}}}, {4, 1, 1, {{5, 0x500}}}},
       {1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mux m;
    for (const auto& s : c.steps) m.pat(s.version, s.programs, s.number, s.last);
    Analyzer a;
    json r = m.report(a);
    EXPECT_EQ(serviceIds(r), c.services);
    EXPECT_EQ(r.at("ts").at("services").at("total"), c.services.size());
  }
}

// A PMT version replaces the program's streams: a stream it drops is no
// longer referenced, nor described.
TEST(Analyzer, PmtChangeReplacesStreams) {
  Mux m;
  m.pat(0, {{1, 0x100}});
  m.pmt(0x100, 1, 0, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}});
  m.pmt(0x100, 1, 1, {{0x1B, 0x101, {}}, {0x06, 0x103, {0x6A, 0x01, 0x00}}});
  for (std::uint16_t pid : {0x101, 0x102, 0x103}) m.payload(pid);
  Analyzer a;
  json r = m.report(a);
  EXPECT_EQ(r.at("services")[0].at("pids"), json::parse("[257, 259]"));
  EXPECT_EQ(pidEntry(r, 0x102)->at("unreferenced"), true);
  EXPECT_FALSE(pidEntry(r, 0x102)->contains("description"));
  EXPECT_EQ(pidEntry(r, 0x103)->at("description"), "AC-3 Audio");
  EXPECT_EQ(pidEntry(r, 0x103)->at("audio"), true);
  EXPECT_EQ(pidEntry(r, 0x100)->at("pmt"), true);
}

// Crafted tables: 65 PAT sections of 253 programs in changing versions, and
// one packet on every PID. The report stays small, counts what it leaves
// out, and still lists the PIDs the real program uses.
TEST(Analyzer, CraftedTablesStayBounded) {
  Mux m;
  m.pat(0, {{1, 0x100}});
  m.pmt(0x100, 1, 0, {{0x1B, 0x1FF0, {}}});
  m.table(0x11, sec::Long(0x42, 1, 0, 0, 0,
                          sec::SdtBody(1, {{1, sec::Bytes(120, 0xD5), sec::Bytes(120, '"')}})));
  for (int s = 0; s < 65; ++s) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> programs;
    for (int k = 0; k < 253; ++k) {
      programs.emplace_back(static_cast<std::uint16_t>(s * 253 + k + 1),
                            static_cast<std::uint16_t>(0x20 + (s * 253 + k) % 0x1F00));
    }
    programs[0] = {1, 0x100};
    m.pat(static_cast<std::uint8_t>(s % 2), programs, static_cast<std::uint8_t>(s), 255);
  }
  for (std::uint16_t pid = 0x20; pid < 0x1FFF; ++pid) m.payload(pid);
  Analyzer a;
  json r = m.report(a);
  const json& ts = r.at("ts");
  EXPECT_EQ(ts.at("pids").at("total").get<int>(), 0x1FFF - 0x20 + 2);  // and PAT, SDT
  EXPECT_GT(ts.at("pids").at("not-listed").get<int>(), 0);
  EXPECT_GT(ts.at("services").at("not-listed").get<int>(), 0);
  EXPECT_LE(ts.at("services").at("total").get<int>(), 253 * 65);
  ASSERT_NE(pidEntry(r, 0), nullptr);
  ASSERT_NE(pidEntry(r, 0x1FF0), nullptr);
  EXPECT_EQ(pidEntry(r, 0x1FF0)->at("description"), "AVC video");
}

}  // namespace
}  // namespace quorvex::tsp
