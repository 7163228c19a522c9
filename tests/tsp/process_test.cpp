// The node's tsp against streams with known properties made by real
// ffmpeg: mux rate, continuity and timestamps as ffprobe reads them.
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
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
#include "tsp/run_tsp.h"

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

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

// Every key path of a JSON value ("/pids[]/packets/total"), array elements
// merged.
void keyPaths(const json& v, const std::string& at, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      out.insert(at + "/" + k);
      keyPaths(e, at + "/" + k, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) keyPaths(e, at + "[]", out);
  }
}

// The monitors' parser tests read captured reports (tests/fixtures/tsp):
// every key they hold must still be printed, or those tests pass on a shape
// the analyser no longer has. New keys are fine.
void expectFixtureKeysPrinted(const std::string& fixtureName, const json& report) {
  std::set<std::string> captured, printed;
  keyPaths(json::parse(fixture(fixtureName)), "", captured);
  keyPaths(report, "", printed);
  std::vector<std::string> missing;
  std::ranges::set_difference(captured, printed, std::back_inserter(missing));
  EXPECT_THAT(missing, ::testing::IsEmpty()) << fixtureName;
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
    expectFixtureKeysPrinted(c.name + ".json", rep);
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
                                      "pids":{"not-listed":0,"total":0,"unreferenced":0},
                                      "services":{"not-listed":0,"total":0}}})"));
  expectFixtureKeysPrinted("no_packets.json", rep);
}

// "until" counts from the first packet and ends a live input by itself.
TEST(Termination, UntilEndsLiveInput) {
  int port = freeUdpPort();
  LiveSender sender(port, liveH264Aac());
  auto r = runTsp(monitorArgs(port, "1", ""));
  ASSERT_TRUE(r.status.ok()) << r.err;
  json rep = json::parse(r.out);
  // The window is one second from the first packet, whatever the sender
  // manages: a live encoder on a loaded machine falls behind its rate, so
  // the packet count says nothing, but no packet may come after the window
  // (the window's own timing is tested on a manual clock).
  EXPECT_GT(rep.at("ts").at("packets").at("total").get<double>(), 0);
  EXPECT_LE(rep.at("ts").at("duration").get<double>(), 1000);
}

int udpSocket(int family, bool reuse, int port, const char* addr) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  int one = 1;
  if (reuse) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    len = sizeof sa;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, addr, &sa.sin6_addr);
    len = sizeof sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> line(std::vector<std::string> input) {
  std::vector<std::string> a{"-I", "ip"};
  a.insert(a.end(), input.begin(), input.end());
  for (auto s : {"-P", "until", "--seconds", "1", "-P", "analyze", "--json", "-O", "drop"}) {
    a.emplace_back(s);
  }
  return a;
}

// Statuses tell "could not sample" (3) and "bad command line" (2) from a
// report (0), with one "* Error: " line naming the cause.
TEST(Termination, ExitStatuses) {
  const int port = freeUdpPort();
  const std::string p = std::to_string(port);
  const int exclusive = udpSocket(AF_INET, false, port, "0.0.0.0");
  ASSERT_GE(exclusive, 0);
  const int reusePort = freeUdpPort();
  const int reuse = udpSocket(AF_INET, true, reusePort, "0.0.0.0");
  ASSERT_GE(reuse, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of stderr
  };
  const Case cases[] = {
      {"port held by an exclusive socket", line({"127.0.0.1:" + p, "--receive-timeout", "200"}), 3,
       "* Error: ip: error binding socket to port " + p + ": Address already in use"},
      {"no reuse beside a reusing socket", line({std::to_string(reusePort), "--no-reuse-port"}), 3,
       "* Error: ip: error binding socket to port " + std::to_string(reusePort) +
           ": Address already in use"},
      {"unknown host", line({"no-such-host.invalid:" + p}), 3, "* Error: ip: cannot resolve"},
      {"source for a unicast address", line({"127.0.0.1:5000", "--source", "127.0.0.1"}), 2,
       "* Error: ip: --source needs a multicast address"},
      {"bad option", line({"5000", "--bogus"}), 2, "* Error: ip: unsupported argument --bogus"},
      {"bad port", line({"127.0.0.1:notaport"}), 2, "* Error: ip: invalid UDP port"},
      {"unsupported plugin",
       {"-I", "file", "x.ts", "-P", "analyze", "--json", "-O", "drop"},
       2,
       "* Error: "},
      {"dead input", line({std::to_string(freeUdpPort()), "--receive-timeout", "200"}), 0,
       "* Error: ip: error receiving from UDP socket: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTsp(c.args);
    EXPECT_EQ(r.status.code, c.status) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (c.status == 0) {
      EXPECT_NO_THROW(json::parse(r.out));
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  // The refused run took nothing from the socket that holds the port.
  sendTs(reusePort, std::string(7 * 188, '\x47'));
  char buf[2048];
  EXPECT_EQ(::recv(reuse, buf, sizeof buf, MSG_DONTWAIT), 7 * 188);
  ::close(exclusive);
  ::close(reuse);
}

// Sends a datagram of packets to addr:port once the analyser is bound.
// Waits until the kernel lists a join of the multicast group (in
// /proc/net/igmp or igmp6): the analyser binds before it joins, so a send
// as soon as the port is bound could go out before the join and be lost.
bool waitJoined(int family, const char* group) {
  std::string needle;
  if (family == AF_INET) {
    in_addr a{};
    ::inet_pton(AF_INET, group, &a);
    needle = fmt::format("{:08X}", a.s_addr);  // as the kernel prints it
  } else {
    in6_addr a{};
    ::inet_pton(AF_INET6, group, &a);
    for (auto b : a.s6_addr) needle += fmt::format("{:02x}", b);
  }
  return testsupport::Eventually(
      [&] {
        std::ifstream in(family == AF_INET ? "/proc/net/igmp" : "/proc/net/igmp6");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(needle) != std::string::npos;
      },
      std::chrono::seconds(10));
}

void sendTo(int family, const char* addr, int port, const std::string& bytes, unsigned ifindex) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  if (family == AF_INET6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, addr, &sa.sin6_addr);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
    for (std::size_t off = 0; off < bytes.size(); off += 7 * 188) {
      ::sendto(fd, bytes.data() + off, std::min<std::size_t>(7 * 188, bytes.size() - off), 0,
               reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    for (std::size_t off = 0; off < bytes.size(); off += 7 * 188) {
      ::sendto(fd, bytes.data() + off, std::min<std::size_t>(7 * 188, bytes.size() - off), 0,
               reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }
  ::close(fd);
}

// Inputs the monitors name: IPv6 unicast and multicast, a source-specific
// join, a unicast endpoint whose address is the sender's. Each receives the
// datagrams sent to it; a kernel that refuses a join skips with its reason.
TEST(Inputs, ReceivedOnRealSockets) {
  const std::string packets = [] {
    std::string b;
    for (int i = 0; i < 14; ++i) {
      std::string pkt(188, '\xFF');
      pkt[0] = 0x47, pkt[1] = 0x01, pkt[2] = 0x00, pkt[3] = static_cast<char>(0x10 | (i & 15));
      b += pkt;
    }
    return b;
  }();
  struct Case {
    const char* name;
    int family;
    const char* endpoint;  // {} replaced by the port
    std::vector<std::string> extra;
    const char* sendTo;
  };
  // IPv6 multicast needs an interface that does multicast (loopback does
  // not): the first with an IPv6 address.
  std::string v6Local;
  unsigned v6Index = 0;
  {
    ifaddrs* list = nullptr;
    ::getifaddrs(&list);
    for (ifaddrs* i = list; i != nullptr && v6Local.empty(); i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !(i->ifa_flags & IFF_MULTICAST) ||
          !(i->ifa_flags & IFF_UP)) {
        continue;
      }
      const auto& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      char buf[INET6_ADDRSTRLEN];
      v6Local = ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
      v6Index = ::if_nametoindex(i->ifa_name);
    }
    ::freeifaddrs(list);
  }
  const Case cases[] = {
      {"IPv4 unicast, sender's address in the endpoint", AF_INET, "192.0.2.7:{}", {}, "127.0.0.1"},
      {"IPv6 loopback", AF_INET6, "[::1]:{}", {}, "::1"},
      {"IPv6 multicast", AF_INET6, "[ff15::1:77]:{}", {"--local-address", v6Local}, "ff15::1:77"},
      {"IPv4 source-specific multicast",
       AF_INET,
       "232.1.2.3:{}",
       {"--local-address", "127.0.0.1", "--source", "127.0.0.1", "--source", "127.0.0.2"},
       "232.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && c.extra.size() == 2 && v6Local.empty()) {
      GTEST_SKIP() << "no interface with multicast and an IPv6 address";
    }
    const int port = freeUdpPort();
    auto args = line({fmt::format(fmt::runtime(c.endpoint), port), "--receive-timeout", "3000"});
    args.insert(args.begin() + 3, c.extra.begin(), c.extra.end());
    const bool multicast = c.extra.size() >= 2;
    auto r = runTsp(args, port, [&] {
      if (multicast && !waitJoined(c.family, c.sendTo)) ADD_FAILURE() << "tsp never joined";
      sendTo(c.family, c.sendTo, port, packets, v6Index);
    });
    if (r.status.code == 3 && r.err.find("joining") != std::string::npos) {
      GTEST_SKIP() << "the kernel refuses the join: " << r.err;
    }
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).at("ts").at("packets").at("total"), 14) << r.err;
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
