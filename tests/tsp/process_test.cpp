// The node's tsp against streams with known properties made by real
// ffmpeg: mux rate, continuity and timestamps as ffprobe reads them.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitors/streams.h"
#include "process/subprocess.h"
#include "tsp/analyzer.h"

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

struct TspRun {
  process::ExitStatus status;
  std::string out, err;
};

// Runs the analyser with args; send() runs once its socket is bound.
TspRun runTsp(const std::vector<std::string>& args, int port = 0,
              const std::function<void()>& send = {}) {
  process::SpawnOptions o;
  o.argv = {kStandinTsp};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::Result<process::Captured> c;
  {
    std::jthread t([&] { c = process::Capture(base::Context::Background(), o); });
    if (send) {
      if (!waitBound(port)) ADD_FAILURE() << "tsp never bound port " << port;
      send();
    }
  }
  if (!c) throw std::runtime_error(c.error().message());
  return {c->status, c->out, c->err};
}

std::vector<std::string> monitorArgs(int port, std::string seconds = "60",
                                     std::string timeout = "1000") {
  std::vector<std::string> a{"-I", "ip", fmt::format("127.0.0.1:{}", port)};
  if (!timeout.empty()) {
    a.push_back("--receive-timeout");
    a.push_back(timeout);
  }
  for (auto s : {"-P", "until", "--seconds"}) a.emplace_back(s);
  a.push_back(seconds);
  for (auto s : {"-P", "analyze", "--json", "-O", "drop"}) a.emplace_back(s);
  return a;
}

std::vector<std::int64_t> ffprobePts(const std::string& file, const std::string& stream) {
  process::SpawnOptions o;
  o.argv = {"ffprobe",       "-v",         "error", "-select_streams", stream,
            "-show_entries", "packet=pts", "-of",   "csv=p=0",         file};
  auto c = process::Capture(base::Context::Background(), o);
  std::vector<std::int64_t> pts;
  if (!c) return pts;
  std::istringstream in(c->out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line != "N/A") pts.push_back(std::stoll(line));
  }
  return pts;
}

const json* pidEntry(const json& report, int id) {
  auto it = report.find("pids");
  if (it == report.end()) return nullptr;
  for (const auto& p : *it) {
    if (p.at("id") == id) return &p;
  }
  return nullptr;
}

class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / fmt::format("tsp-standin-{}", ::getpid());
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static inline fs::path dir_;
};

struct StreamCase {
  std::string name;
  std::vector<std::string> args;  // ffmpeg arguments before the output
  long muxrate;                   // 0: not a constant-rate mux
  std::string video, audio;       // expected descriptions, "" when absent
};

const std::vector<std::string> kVideoIn = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
const std::vector<std::string> kAudioIn = {"-f", "lavfi", "-i",
                                           "sine=frequency=440:sample_rate=48000"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Streams, KnownProperties) {
  const StreamCase cases[] = {
      {"h264_aac",
       join({kVideoIn,
             kAudioIn,
             {"-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "500k",
              "-c:a", "aac", "-muxrate", "1000000", "-f", "mpegts"}}),
       1000000, "AVC video", "MPEG-2 AAC Audio"},
      {"mpeg2_mp2",
       join({kVideoIn,
             kAudioIn,
             {"-t", "3", "-c:v", "mpeg2video", "-b:v", "800k", "-c:a", "mp2", "-muxrate", "2000000",
              "-f", "mpegts"}}),
       2000000, "MPEG-2 Video", "MPEG-1 Audio"},
      {"video_only",
       join({kVideoIn,
             {"-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "300k", "-muxrate",
              "500000", "-f", "mpegts"}}),
       500000, "AVC video", ""},
      {"audio_only", join({kAudioIn, {"-t", "3", "-c:a", "aac", "-b:a", "96k", "-f", "mpegts"}}), 0,
       "", "MPEG-2 AAC Audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = makeStream(dir_, c.name + ".ts", c.args);
    std::string bytes = readFile(file);
    int port = freeUdpPort();
    auto r = runTsp(monitorArgs(port), port, [&] { sendTs(port, bytes); });
    ASSERT_TRUE(r.status.ok()) << r.err;
    json rep = json::parse(r.out);
    EXPECT_EQ(rep.at("ts").at("packets").at("total"), bytes.size() / 188)
        << "packets lost on loopback";
    if (c.muxrate > 0) {
      EXPECT_NEAR(rep.at("ts").at("bitrate").get<double>(), c.muxrate, c.muxrate * 0.02);
    } else {
      EXPECT_GT(rep.at("ts").at("bitrate").get<double>(), 0);
    }
    ASSERT_NE(pidEntry(rep, 0), nullptr);
    EXPECT_EQ(pidEntry(rep, 0)->at("description"), "PAT");
    ASSERT_EQ(rep.at("services").size(), 1u);
    const json& svc = rep.at("services")[0];
    const json* pmt = pidEntry(rep, svc.at("pmt-pid").get<int>());
    ASSERT_NE(pmt, nullptr);
    EXPECT_EQ(pmt->at("pmt"), true);

    int streamIndex = 0;
    for (const auto& [want, isVideo] : {std::pair{c.video, true}, std::pair{c.audio, false}}) {
      if (want.empty()) continue;
      SCOPED_TRACE(want);
      int id = svc.at("pids")[streamIndex++].get<int>();
      const json* e = pidEntry(rep, id);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->at("description"), want);
      EXPECT_EQ(e->at("video"), isVideo);
      EXPECT_EQ(e->at("audio"), !isVideo);
      EXPECT_EQ(e->at("unreferenced"), false);
      EXPECT_EQ(e->at("packets").at("discontinuities"), 0);
      auto pts = ffprobePts(file, isVideo ? "v:0" : "a:0");
      ASSERT_FALSE(pts.empty());
      EXPECT_EQ(e->at("first-pts").get<std::int64_t>(), pts.front());
      if (isVideo) {
        // One frame per PES: the last PES carries the last packet's PTS.
        EXPECT_EQ(e->at("last-pts").get<std::int64_t>(), pts.back());
      } else {
        // A PES may carry several audio frames; its PTS is its first one's.
        EXPECT_THAT(pts, ::testing::Contains(e->at("last-pts").get<std::int64_t>()));
        EXPECT_GE(e->at("last-pts").get<std::int64_t>(), pts.back() - 90000 / 2);
      }
    }
  }
}

std::uint16_t pidOf(const char* pkt) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(pkt[1]) & 0x1F) << 8 |
                                    static_cast<std::uint8_t>(pkt[2]));
}
bool hasPayload(const char* pkt) { return static_cast<std::uint8_t>(pkt[3]) & 0x10; }

// Packets dropped on purpose are counted as continuity errors on their PID;
// a packet sent twice is a duplicate, not an error.
TEST_F(Streams, DroppedPacketsAreDiscontinuities) {
  std::string file = makeStream(dir_, "cc.ts",
                                join({kVideoIn,
                                      kAudioIn,
                                      {"-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                       "aac", "-muxrate", "1000000", "-f", "mpegts"}}));
  std::string in = readFile(file), out;
  int dropped = 0, duplicated = 0;
  std::uint16_t video = 0x100, audio = 0x101;
  for (std::size_t i = 0; (i + 1) * 188 <= in.size(); ++i) {
    const char* pkt = in.data() + i * 188;
    std::uint16_t pid = pidOf(pkt);
    if (pid == video && hasPayload(pkt) && i % 97 == 0) {
      ++dropped;
      continue;
    }
    out.append(pkt, 188);
    if (pid == audio && hasPayload(pkt) && duplicated == 0 && i > 1000) {
      out.append(pkt, 188);
      ++duplicated;
    }
  }
  ASSERT_GT(dropped, 3);
  ASSERT_EQ(duplicated, 1);
  int port = freeUdpPort();
  auto r = runTsp(monitorArgs(port), port, [&] { sendTs(port, out); });
  ASSERT_TRUE(r.status.ok()) << r.err;
  json rep = json::parse(r.out);
  ASSERT_EQ(rep.at("ts").at("packets").at("total"), out.size() / 188) << "packets lost on loopback";
  EXPECT_EQ(pidEntry(rep, video)->at("packets").at("discontinuities"), dropped);
  EXPECT_EQ(pidEntry(rep, audio)->at("packets").at("discontinuities"), 0);
  EXPECT_EQ(pidEntry(rep, audio)->at("packets").at("duplicated"), 1);
}

// A receive timeout ends the input: the report is printed and the status is 0.
TEST(Termination, ReceiveTimeoutWithNothingSent) {
  auto r = runTsp(monitorArgs(freeUdpPort(), "2", "500"));
  EXPECT_TRUE(r.status.ok());
  EXPECT_THAT(r.err, ::testing::StartsWith("* Error: ip: error receiving from UDP socket: "));
  json rep = json::parse(r.out);
  EXPECT_EQ(rep,
            json::parse(R"({"ts":{"bitrate":0,"bytes":0,"packets":{"invalid-syncs":0,"total":0},
                                      "pids":{"total":0,"unreferenced":0}}})"));
}

// "until" counts from the first packet and ends a live input by itself.
TEST(Termination, UntilEndsLiveInput) {
  int port = freeUdpPort();
  LiveSender sender(port, liveH264Aac());
  auto r = runTsp(monitorArgs(port, "1", ""));
  ASSERT_TRUE(r.status.ok()) << r.err;
  json rep = json::parse(r.out);
  auto total = rep.at("ts").at("packets").at("total").get<double>();
  // One second of a 1 Mbit/s stream is about 665 packets.
  EXPECT_GT(total, 300);
  EXPECT_LT(total, 2000);
}

TEST(Termination, CannotStart) {
  int port = freeUdpPort();
  std::string ep = fmt::format("127.0.0.1:{}", port);
  const std::vector<std::string> cases[] = {
      {"-I", "ip", "127.0.0.1:notaport", "-P", "until", "--seconds", "1", "-P", "analyze", "--json",
       "-O", "drop"},
      {"-I", "ip", "239.1.1.1:5000?localaddr=1.2.3.4", "-P", "analyze", "--json", "-O", "drop"},
      {"-I", "ip", ep, "-P", "until", "--seconds", "1", "-O", "drop"},
      {"-I", "ip", ep, "-P", "analyze", "--json", "-P", "zap", "-O", "drop"},
      {"-I", "ip", ep, "--receive-timeout", "soon", "-P", "analyze", "--json", "-O", "drop"},
      // Not an address of this host.
      {"-I", "ip", fmt::format("192.0.2.1:{}", port), "-P", "analyze", "--json", "-O", "drop"},
      {"-I", "file", "x.ts", "-P", "analyze", "--json", "-O", "drop"},
  };
  for (const auto& args : cases) {
    auto r = runTsp(args);
    EXPECT_FALSE(r.status.ok()) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, ::testing::StartsWith("* Error: "));
  }
}

// The analyser itself: a PAT whose CRC is broken is not believed, and RTP
// framing around the packets changes nothing.
TEST_F(Streams, AnalyzerCorruptPatAndRtp) {
  std::string file = makeStream(
      dir_, "small.ts",
      join({kVideoIn, {"-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts"}}));
  std::string bytes = readFile(file);
  auto when = tsp::Analyzer::Clock::now();

  tsp::Analyzer plain, rtp, broken;
  std::string corrupt = bytes;
  for (std::size_t i = 0; (i + 1) * 188 <= bytes.size(); i += 7) {
    std::size_t n = std::min<std::size_t>(7 * 188, bytes.size() - i * 188);
    const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data() + i * 188);
    plain.Datagram(d, n, when);
    std::string framed = std::string("\x80\x21\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 12) +
                         bytes.substr(i * 188, n);
    rtp.Datagram(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size(), when);
  }
  for (std::size_t i = 0; (i + 1) * 188 <= corrupt.size(); ++i) {
    char* pkt = corrupt.data() + i * 188;
    if (pidOf(pkt) == 0) pkt[12] ^= 0x01;  // a byte of the PAT's program loop
    broken.Packet(reinterpret_cast<const std::uint8_t*>(pkt), when);
  }
  EXPECT_EQ(plain.Report(), rtp.Report());
  json good = plain.Report(), bad = broken.Report();
  EXPECT_EQ(good.at("services").size(), 1u);
  EXPECT_FALSE(bad.contains("services"));
  EXPECT_EQ(pidEntry(bad, 0x1000)->at("pmt"), false);
  EXPECT_EQ(pidEntry(bad, 0x1000)->at("unreferenced"), true);
}

}  // namespace
}  // namespace quorvex::testing
