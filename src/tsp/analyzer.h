#pragma once
// A small transport-stream analyser: the core of the node's tsp. It reads
// 188-byte packets, follows the PAT and the PMTs (and the SDT for service
// names), checks continuity counters, reads PES headers for PTS/DTS and
// adaptation fields for PCR, and reports in the JSON form of TSDuck's
// analyze plugin (objects in alphabetical key order, empty lists left out).
// Whatever arrives, its memory, its time per packet and its report stay
// bounded: programs, tables and listed entries are capped, and what is left
// out is counted.
#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvex::tsp {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::size_t kPidCount = 8192;
// The report's text never exceeds this (the monitors' runner cuts output
// at 1 MiB, and a cut report reads as no signal).
inline constexpr std::size_t kMaxReportBytes = 64 * 1024;

// How many entries a report lists; the rest is counted in "ts".
struct ReportLimits {
  std::size_t pids = 256;
  std::size_t services = 128;
  std::size_t tables = 64;
};

class Analyzer {
 public:
  using Clock = std::chrono::steady_clock;

  // Programs followed at most (the PAT may name more: they are counted).
  static constexpr std::size_t kMaxServices = 256;
  // Programs kept from the PAT's sections at most.
  static constexpr std::size_t kMaxPatEntries = 1024;
  // Elementary streams kept per program at most.
  static constexpr std::size_t kMaxComponents = 64;
  // Distinct (PID, table id) pairs counted at most.
  static constexpr std::size_t kMaxTableKinds = 256;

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

  nlohmann::json Report(const ReportLimits& limits = {}) const;
  // The report as printed: compact JSON and a newline, valid UTF-8, at most
  // kMaxReportBytes (fewer entries are listed when the full list would not
  // fit).
  std::string ReportText() const;

 private:
  struct PesHead {
    std::array<std::uint8_t, 19> bytes{};
    std::uint8_t size = 0;
    bool open = false;
  };
  struct Pid {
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
  struct Component {
    std::uint16_t pid = 0;
    std::uint8_t type = 0;
    bool video = false;
    bool audio = false;
    std::string description;
  };
  struct Service {
    std::uint16_t pmtPid = 0;
    std::optional<std::uint16_t> pcrPid;
    std::vector<Component> components;
    std::string name;
    std::string provider;
  };
  struct TableKey {
    std::uint16_t pid;
    std::uint8_t tid;
    auto operator<=>(const TableKey&) const = default;
  };
  // What the tables say of one PID, gathered for a report.
  struct Role {
    bool referenced = false;
    const Component* component = nullptr;
    std::vector<std::uint16_t> services;
  };

  Pid& pidState(std::uint16_t pid);
  bool isPsiPid(std::uint16_t pid) const;
  void psiPayload(std::uint16_t pid, Pid& st, const std::uint8_t* p, std::size_t n, bool pusi);
  // Takes bytes of the open section; returns how many it used.
  std::size_t feedSection(std::uint16_t pid, Pid& st, const std::uint8_t* p, std::size_t n);
  void section(std::uint16_t pid, const std::vector<std::uint8_t>& s);
  void pat(const std::vector<std::uint8_t>& s);
  void applyPat();
  void pmt(std::uint16_t pid, const std::vector<std::uint8_t>& s);
  void sdt(const std::vector<std::uint8_t>& s);
  void pesPayload(Pid& st, const std::uint8_t* p, std::size_t n, bool pusi);
  void pesHeader(Pid& st);
  std::uint64_t packetsOn(std::uint16_t pid) const;
  std::vector<Role> roles() const;

  // Only the PIDs seen are kept: index_[pid] is 1 + the place in pids_.
  std::array<std::uint16_t, kPidCount> index_{};
  std::vector<Pid> pids_;
  std::vector<std::uint16_t> seen_;  // PIDs in order of first arrival
  std::uint64_t total_ = 0;
  std::uint64_t invalidSyncs_ = 0;
  std::optional<Clock::time_point> first_, last_;
  std::optional<std::uint16_t> tsid_;
  // The PAT of the current version, by section number; replaced, never
  // appended to, when the version changes.
  std::optional<std::uint8_t> patVersion_;
  std::map<std::uint8_t, std::vector<std::pair<std::uint16_t, std::uint16_t>>> patSections_;
  std::size_t patEntries_ = 0;
  std::uint64_t programsDropped_ = 0;          // named by the PAT beyond the caps
  std::map<std::uint16_t, Service> services_;  // by service id
  std::optional<std::uint16_t> nitPid_;
  std::bitset<kPidCount> pmtPids_;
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
