// The analyser against an independent reader: streams written by ffmpeg's
// own muxer are read by the analyser and by ffprobe, and the programs, PIDs,
// stream kinds, service names and providers and the bitrate must agree,
// or differ only where the test says why.
//
// What ffmpeg 5.1's muxer cannot write, and so is not compared here:
// - a PCR on a PID of its own: the muxer always carries the PCR on one of
//   the program's streams (its video, else its first stream); crafted
//   tables with a separate PCR PID are in the unit tests;
// - text tables whose selector holds a zero byte (0x10 0x00 n, 0x11 0x00):
//   the service name reaches the muxer through argv, which cannot carry one.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitors/streams.h"
#include "process/subprocess.h"
#include "support/tempdir.h"
#include "tsp/analyzer.h"
#include "tsp/run_tsp.h"

namespace quorvex::testing {
namespace {

using nlohmann::json;
using namespace std::string_literals;
using Args = std::vector<std::string>;

json ffprobe(const std::string& file) {
  process::SpawnOptions o;
  o.argv = {"ffprobe", "-v",   "error", "-show_programs", "-show_streams", "-show_format",
            "-of",     "json", file};
  auto c = process::Capture(base::Context::Background(), o);
  if (!c || !c->status.ok()) throw std::runtime_error("ffprobe failed on " + file);
  return json::parse(c->out);
}

// The report the library prints for the bytes, fed as UDP would bring them:
// seven packets a datagram.
json analyse(const std::string& bytes) {
  tsp::Analyzer a;
  auto when = tsp::Analyzer::Clock::time_point{};
  constexpr std::size_t kDatagram = 7 * tsp::kPacketSize;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t off = 0; off < bytes.size(); off += kDatagram) {
    a.Datagram(p + off, std::min(kDatagram, bytes.size() - off), when);
    when += std::chrono::milliseconds(1);
  }
  return json::parse(a.ReportText());
}

// What the analyser must call a stream ffprobe names by its codec.
struct Kind {
  std::string description;
  bool video, audio;
};
const Kind& kindOf(const json& stream) {
  static const std::map<std::string, Kind> byCodec = {
      {"h264", {"AVC video", true, false}},
      {"aac", {"MPEG-2 AAC Audio", false, true}},
      {"mp2", {"MPEG-1 Audio", false, true}},
      {"ac3", {"AC-3 Audio", false, true}},
      {"dvb_subtitle", {"DVB Subtitles", false, false}},
      // The muxer writes a data stream as private PES with no descriptor.
      {"bin_data", {"MPEG-2 PES private data", false, false}},
  };
  return byCodec.at(stream.at("codec_name").get<std::string>());
}

int pidOf(const json& stream) { return std::stoi(stream.at("id").get<std::string>(), nullptr, 16); }

std::string tag(const json& program, const char* key) {
  const json tags = program.value("tags", json::object());
  return tags.value(key, "");
}

// Compares the report with ffprobe's reading. Stream kinds are taken from
// kinds, which is the same reading unless the test says otherwise.
void expectSameReading(const json& report, const json& probe, const json& kinds) {
  std::map<int, json> services;
  for (const auto& s : report.value("services", json::array())) services[s.at("id")] = s;
  std::map<int, json> streamKinds;
  for (const auto& s : kinds.at("streams")) streamKinds[pidOf(s)] = s;

  ASSERT_FALSE(probe.at("programs").empty());
  ASSERT_EQ(services.size(), probe.at("programs").size());
  for (const auto& program : probe.at("programs")) {
    const int id = program.at("program_num");
    SCOPED_TRACE(fmt::format("program {}", id));
    ASSERT_TRUE(services.contains(id));
    const json& svc = services[id];
    EXPECT_EQ(svc.at("pmt-pid"), program.at("pmt_pid"));
    EXPECT_EQ(svc.at("pcr-pid"), program.at("pcr_pid"));
    EXPECT_EQ(svc.value("name", ""), tag(program, "service_name"));
    EXPECT_EQ(svc.value("provider", ""), tag(program, "service_provider"));
    const json* pmt = pidEntry(report, program.at("pmt_pid"));
    ASSERT_NE(pmt, nullptr);
    EXPECT_EQ(pmt->at("pmt"), true);

    std::vector<int> want, got = svc.value("pids", std::vector<int>{});
    for (const auto& stream : program.at("streams")) {
      const int pid = pidOf(stream);
      want.push_back(pid);
      SCOPED_TRACE(fmt::format("PID {:#x}", pid));
      const json* e = pidEntry(report, pid);
      ASSERT_NE(e, nullptr);
      ASSERT_TRUE(streamKinds.contains(pid));
      const Kind& k = kindOf(streamKinds[pid]);
      EXPECT_EQ(e->value("description", ""), k.description);
      EXPECT_EQ(e->at("video"), k.video);
      EXPECT_EQ(e->at("audio"), k.audio);
      EXPECT_EQ(e->at("unreferenced"), false);
    }
    std::ranges::sort(want);
    std::ranges::sort(got);
    EXPECT_EQ(got, want);
  }
  // ffprobe's rate is the file's size over its duration by timestamps; the
  // analyser's comes from the PCRs. On a constant-rate mux both are the
  // mux rate, give or take the first and last frame, as long as the mux
  // keeps up with the streams: a mux near its rate sends the last frames
  // after their time, the bytes then span more than the timestamps, and
  // ffprobe's figure comes out high (three 384k/96k audio streams in 1
  // Mbit/s read 1.18 Mbit/s) while the PCRs still say 1 Mbit/s.
  const double probed = std::stod(probe.at("format").at("bit_rate").get<std::string>());
  EXPECT_NEAR(report.at("ts").at("bitrate").get<double>(), probed, probed * 0.02);
}

class Conformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    // A few DVB subtitle display sets (page composition and end of display
    // set segments, page 1) as raw PES data for ffmpeg's dvbsub reader.
    const std::string displaySet =
        "\x20\x00"                          // data identifier, stream id
        "\x0F\x10\x00\x01\x00\x02\x05\x00"  // page composition: time-out 5 s
        "\x0F\x80\x00\x01\x00\x00"          // end of display set
        "\xFF"s;
    std::string subs;
    for (int i = 0; i < 5; ++i) subs += displaySet;
    dir_->Write("sub.dvbsub", subs);
    dir_->Write("data.bin", std::string(2000, 'D'));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string make(const std::string& name, const Args& args) {
    return makeStream(dir_->path(), name, args);
  }

  static inline testsupport::TempDir* dir_ = nullptr;
};

const Args kVideo = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
const Args kTone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};

Args join(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A command line's words, split at spaces.
Args words(const std::string& line) {
  Args out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Two programs: video, AAC and DVB subtitles in one; MP2, AC-3 and a data
// stream in the other; names and providers in UTF-8, which the muxer writes
// behind the 0x15 selector.
Args twoPrograms(const std::string& dir) {
  return join(
      {kVideo,
       kTone,
       {"-f", "dvbsub", "-i", dir + "/sub.dvbsub", "-f", "data", "-i", dir + "/data.bin"},
       words("-map 0:v -map 1:a -map 2:s -map 1:a -map 1:a -map 3:d -t 3 -c:v libx264 "
             "-preset ultrafast -g 25 -b:v 400k -c:a:0 aac -c:a:1 mp2 -c:a:2 ac3 "
             "-c:s copy -c:d copy -muxrate 2000000 -f mpegts"),
       {"-program", "program_num=10:title=Nachrichten Ünïcödé:st=0:st=1:st=2", "-program",
        "program_num=20:title=Радио Ελλάς:st=3:st=4:st=5", "-metadata:p:0",
        "service_provider=Rundfunk Österreich", "-metadata:p:1", "service_provider=Ραδιόφωνο"}});
}

TEST_F(Conformance, SameReadingAsFfprobe) {
  struct Name {
    int program;
    std::string name, provider;  // in UTF-8
  };
  struct Case {
    std::string name;
    Args args;
    // Spelled out, as ffprobe and the analyser could agree on a wrong
    // decoding. The muxer's provider is "FFmpeg" unless one is given.
    std::vector<Name> names;
    // The codecs ffprobe must find, in stream order: a stream the muxer
    // dropped would otherwise go unnoticed.
    std::vector<std::string> codecs;
  };
  const Case cases[] = {
      {"two_programs",
       twoPrograms(dir_->path()),
       {{10, "Nachrichten Ünïcödé", "Rundfunk Österreich"}, {20, "Радио Ελλάς", "Ραδιόφωνο"}},
       {"h264", "aac", "dvb_subtitle", "mp2", "ac3", "bin_data"}},
      // A service name that starts with a byte under 0x20 is written as it
      // is, selector and all, so these are the DVB tables themselves: no
      // selector (ISO/IEC 6937, where 0xE9 is "Ø"), 0x01 (ISO 8859-5) and
      // 0x05 (ISO 8859-9). system_b writes AC-3 as private data with an
      // AC-3 descriptor.
      {"dvb_text_tables",
       join({kTone,
             words("-map 0 -map 0 -map 0 -t 2 -c:a:0 mp2 -c:a:1 ac3 -c:a:2 mp2 -b:a 96k "
                   "-program program_num=1:st=0 -program program_num=2:st=1 "
                   "-program program_num=3:st=2 -mpegts_flags system_b -muxrate 1000000 "
                   "-f mpegts"),
             {"-metadata:p:0", "service_name=Caf\xE9", "-metadata:p:0",
              "service_provider=Prov\xC1\x65", "-metadata:p:1", "service_name=\x01\xBC\xD0\xD8\xE0",
              "-metadata:p:2", "service_name=\x05\x42\x61\xFE"}}),
       // 0xC1 is the 6937 grave accent, written before the letter it marks.
       {{1, "CafØ", "Provè"}, {2, "Маир", "FFmpeg"}, {3, "Baş", "FFmpeg"}},
       {"mp2", "ac3", "mp2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = make(c.name + ".ts", c.args);
    const json probe = ffprobe(file);
    std::vector<std::string> codecs;
    for (const auto& st : probe.at("streams")) codecs.push_back(st.at("codec_name"));
    EXPECT_EQ(codecs, c.codecs);
    const json report = analyse(readFile(file));
    expectSameReading(report, probe, probe);
    for (const auto& n : c.names) {
      const auto& svcs = report.at("services");
      auto it = std::ranges::find_if(svcs, [&](const json& s) { return s.at("id") == n.program; });
      ASSERT_NE(it, svcs.end()) << n.program;
      EXPECT_EQ(it->value("name", ""), n.name);
      EXPECT_EQ(it->value("provider", ""), n.provider);
    }
  }
}

// A PMT whose version changes mid-stream: a recording of video and AAC
// (tables version 0) followed by one of video, MP2 on the same PID and AC-3
// on a new one (version 1). ffprobe keeps the kind it first read for a PID
// and adds the new PID, so its programs and PIDs are those of the whole
// file; the analyser reports the PMT in force at the end, so the stream
// kinds are compared with ffprobe's reading of the second recording alone.
TEST_F(Conformance, PmtVersionChange) {
  const Args common = words("-t 2 -c:v libx264 -preset ultrafast -g 25 -muxrate 1500000");
  const std::string first =
      make("v0.ts", join({kVideo, kTone, words("-map 0 -map 1 -c:a aac -tables_version 0"), common,
                          words("-f mpegts")}));
  const std::string second =
      make("v1.ts", join({kVideo, kTone,
                          words("-map 0 -map 1 -map 1 -c:a:0 mp2 -c:a:1 ac3 -tables_version 1 "
                                "-output_ts_offset 2"),
                          common, words("-f mpegts")}));
  const std::string both = dir_->Write("both.ts", readFile(first) + readFile(second));

  const json report = analyse(readFile(both));
  const json whole = ffprobe(both), last = ffprobe(second);
  // The difference is real: ffprobe still calls the reused PID AAC.
  ASSERT_EQ(whole.at("streams")[1].at("codec_name"), "aac");
  ASSERT_EQ(last.at("streams")[1].at("codec_name"), "mp2");
  expectSameReading(report, whole, last);
}

// The real program over UDP on loopback reads as the library does.
TEST_F(Conformance, ExecutableOverUdp) {
  const std::string bytes = readFile(make("udp.ts", twoPrograms(dir_->path())));
  const int port = freeUdpPort();
  auto r = runTsp(monitorArgs(port), port, [&] { sendTs(port, bytes); });
  ASSERT_TRUE(r.status.ok()) << r.err;
  const json report = json::parse(r.out);
  ASSERT_EQ(report.at("ts").at("packets").at("total"), bytes.size() / tsp::kPacketSize)
      << "packets lost on loopback";
  const json probe = ffprobe(dir_->path() + "/udp.ts");
  expectSameReading(report, probe, probe);
}

}  // namespace
}  // namespace quorvex::testing
