#pragma once
// Helpers of the monitor tests: captured reports, free UDP ports, streams
// made by real ffmpeg, and a sender of transport-stream files over UDP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process/subprocess.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/tempdir.h"

namespace quorvex::testing {

// A stream file the test made; a missing one is an error.
inline std::string readFile(const std::string& path) {
  if (!testsupport::Exists(path)) throw std::runtime_error("cannot read " + path);
  return testsupport::ReadText(path);
}

inline std::string fixture(const std::string& name) {
  return testsupport::ReadFixture("tsp/" + name);
}

inline const std::string kStandinTsp = QUORVEX_BINARY_DIR "/standins/tsp";

// A UDP port nobody is bound to at the moment of the call.
inline int freeUdpPort() { return testsupport::FreeLoopbackPort(SOCK_DGRAM); }

// Waits until some socket is bound to the UDP port (from /proc/net/udp and
// /proc/net/udp6).
inline bool waitBound(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string needle = fmt::format(":{:04X} ", port);
  return testsupport::Eventually(
      [&] {
        for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
          std::ifstream in(table);
          std::string line;
          std::getline(in, line);  // header
          while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local;
            f >> slot >> local;
            if ((local + " ").ends_with(needle)) return true;
          }
        }
        return false;
      },
      limit);
}

// Runs ffmpeg to make a file; the arguments go between the program and the
// output path. Throws with ffmpeg's output when it fails.
inline std::string makeStream(const std::filesystem::path& dir, const std::string& name,
                              const std::vector<std::string>& args) {
  std::string out = (dir / name).string();
  process::SpawnOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(out);
  o.stderrToStdout = true;
  auto c = process::Capture(base::Context::Background(), o);
  if (!c || !c->status.ok())
    throw std::runtime_error("ffmpeg failed: " + (c ? c->out : c.error().message()));
  return out;
}

// Sends whole 188-byte packets to 127.0.0.1:port, seven to a datagram as
// ffmpeg does, skipping the packets keep() refuses. Paced gently so a busy
// receiver loses nothing.
inline void sendTs(
    int port, const std::string& ts,
    const std::function<bool(std::size_t index, const std::uint8_t* pkt)>& keep = {}) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string dgram;
  int sent = 0;
  auto flush = [&] {
    if (dgram.empty()) return;
    ::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    dgram.clear();
    if (++sent % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (std::size_t i = 0; (i + 1) * 188 <= ts.size(); ++i) {
    const auto* pkt = reinterpret_cast<const std::uint8_t*>(ts.data() + i * 188);
    if (keep && !keep(i, pkt)) continue;
    dgram.append(ts, i * 188, 188);
    if (dgram.size() == 7 * 188) flush();
  }
  flush();
  ::close(fd);
}

// ffmpeg sending a live stream to host:port until the object goes.
class LiveSender {
 public:
  // host: a unicast address, or a multicast group (sent by the default
  // route, which loops it back to members on this host).
  LiveSender(int port, const std::vector<std::string>& inputAndCodecs,
             const std::string& host = "127.0.0.1") {
    process::SpawnOptions o;
    o.argv = {"ffmpeg", "-v", "error", "-re"};
    o.argv.insert(o.argv.end(), inputAndCodecs.begin(), inputAndCodecs.end());
    o.argv.push_back("-f");
    o.argv.push_back("mpegts");
    o.argv.push_back(fmt::format("udp://{}:{}?pkt_size=1316", host, port));
    o.discardStdout = true;
    o.discardStderr = true;
    auto p = process::Subprocess::Start(base::Context::Background(), o);
    if (!p) throw std::runtime_error(p.error().message());
    p_ = std::move(*p);
  }

 private:
  std::unique_ptr<process::Subprocess> p_;  // killed and reaped when dropped
};

// A live H.264 + AAC source (loud sine) at a fixed mux rate.
inline std::vector<std::string> liveH264Aac(int muxrate = 1000000) {
  return {"-f",       "lavfi",
          "-i",       "testsrc=size=320x240:rate=25",
          "-f",       "lavfi",
          "-i",       "sine=frequency=440:sample_rate=48000",
          "-c:v",     "libx264",
          "-preset",  "ultrafast",
          "-g",       "25",
          "-b:v",     "400k",
          "-c:a",     "aac",
          "-b:a",     "64k",
          "-muxrate", std::to_string(muxrate)};
}

}  // namespace quorvex::testing
