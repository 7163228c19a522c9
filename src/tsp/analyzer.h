#pragma once
// A small transport-stream analyser: the core of the node's tsp. It reads
// 188-byte packets, follows the PAT and the PMTs (and the SDT for service
// names), checks continuity counters, reads PES headers for PTS/DTS and
// adaptation fields for PCR, and reports in the JSON form of TSDuck's
// analyze plugin (objects in alphabetical key order, empty lists left out).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvex::tsp {

inline constexpr std::size_t kPacketSize = 188;

class Analyzer {
 public:
  using Clock = std::chrono::steady_clock;

  Analyzer();

  // One datagram's worth of bytes: whole packets, possibly behind an RTP
  // header. Bytes that are not packets are counted as invalid syncs.
  void Datagram(const std::uint8_t* data, std::size_t size, Clock::time_point when);
  // One packet of kPacketSize bytes.
  void Packet(const std::uint8_t* pkt, Clock::time_point when);

  std::uint64_t Packets() const { return total_; }
  // Bits per second: from PCRs when the stream has them, else from the
  // arrival times; 0 when neither can tell.
  std::uint64_t Bitrate() const;

  nlohmann::json Report() const;

 private:
  struct PesHead {
    std::array<std::uint8_t, 19> bytes{};
    std::size_t size = 0;
    bool open = false;
  };
  struct Pid {
    bool seen = false;
    std::uint64_t packets = 0;
    std::uint64_t discontinuities = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t pesStarts = 0;
    int lastCC = -1;
    bool lastWasDuplicate = false;
    std::optional<std::uint64_t> firstPts, lastPts, firstDts, lastDts, firstPcr, lastPcr;
    std::uint64_t lastPcrIndex = 0;
    PesHead pes;
    std::vector<std::uint8_t> section;  // PSI section being assembled
    bool sectionOpen = false;
  };
  struct Stream {
    std::uint8_t type = 0;
    bool video = false;
    bool audio = false;
    std::string description;
  };
  struct Service {
    std::uint16_t pmtPid = 0;
    std::optional<std::uint16_t> pcrPid;
    std::vector<std::uint16_t> pids;
    std::string name;
    std::string provider;
    bool pmtSeen = false;
  };
  struct TableKey {
    std::uint16_t pid;
    std::uint8_t tid;
    auto operator<=>(const TableKey&) const = default;
  };

  bool isPsiPid(std::uint16_t pid) const;
  void psiPayload(std::uint16_t pid, Pid& st, const std::uint8_t* p, std::size_t n, bool pusi);
  // Takes bytes of the open section; returns how many it used.
  std::size_t feedSection(std::uint16_t pid, Pid& st, const std::uint8_t* p, std::size_t n);
  void section(std::uint16_t pid, const std::vector<std::uint8_t>& s);
  void pat(const std::vector<std::uint8_t>& s);
  void pmt(std::uint16_t pid, const std::vector<std::uint8_t>& s);
  void sdt(const std::vector<std::uint8_t>& s);
  void pesPayload(Pid& st, const std::uint8_t* p, std::size_t n, bool pusi);
  void pesHeader(Pid& st);
  bool referenced(std::uint16_t pid) const;
  std::uint64_t packetsOn(std::uint16_t pid) const;

  // Only the PIDs seen: a stream carries a handful of the 8192.
  std::map<std::uint16_t, Pid> pids_;
  std::uint64_t total_ = 0;
  std::uint64_t invalidSyncs_ = 0;
  std::optional<Clock::time_point> first_, last_;
  std::optional<std::uint16_t> tsid_;
  std::map<std::uint16_t, Service> services_;  // by service id
  std::optional<std::uint16_t> nitPid_;
  std::set<std::uint16_t> pmtPids_;
  std::map<std::uint16_t, Stream> streams_;  // by elementary PID
  std::map<TableKey, std::uint64_t> tables_;
  // PCR-based rate: packets and 27 MHz ticks over consecutive PCR pairs of
  // the PCR PID chosen first.
  std::optional<std::uint16_t> pcrPid_;
  std::uint64_t pcrPackets_ = 0;
  std::uint64_t pcrTicks_ = 0;
};

// The MPEG-2 CRC-32 of PSI sections (polynomial 0x04C11DB7, not reflected).
std::uint32_t Crc32Mpeg(const std::uint8_t* data, std::size_t size);

}  // namespace quorvex::tsp
