#pragma once
// Writes PSI/SI sections and the packets that carry them, with a correct
// CRC: what the analyser's tests, fuzz targets and benchmarks feed it.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::tsp::sections {

using Bytes = std::vector<std::uint8_t>;

// A long-form section: header, body and CRC-32; current_next set.
Bytes Long(std::uint8_t tid, std::uint16_t extension, std::uint8_t version, std::uint8_t number,
           std::uint8_t last, std::span<const std::uint8_t> body);

// The section in packets of pid (pointer field 0, stuffed with 0xFF),
// appended to out; cc is the PID's continuity counter, advanced.
void Packetize(std::uint16_t pid, std::span<const std::uint8_t> section, std::uint8_t& cc,
               Bytes& out);

// Bodies (what follows the eight header bytes):
// PAT: (program, PMT PID) pairs; program 0 names the NIT PID.
Bytes PatBody(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs);

struct Stream {
  std::uint8_t type;
  std::uint16_t pid;
  Bytes descriptors;
};
Bytes PmtBody(std::uint16_t pcrPid, const std::vector<Stream>& streams);

struct SdtService {
  std::uint16_t id;
  Bytes provider;  // DVB text bytes, selector included
  Bytes name;
};
Bytes SdtBody(std::uint16_t networkId, const std::vector<SdtService>& services);

// A string's bytes.
Bytes Text(const std::string& s);

}  // namespace quorvex::tsp::sections
