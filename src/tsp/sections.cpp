/*
 * Builds table sections byte by byte and cuts them into transport packets. A body from PatBody,
 * PmtBody or SdtBody goes to Long, which adds header and CRC, and the result goes to Packetize.
 * Nothing is kept between calls; the caller holds the continuity counter and the output buffer.
 */
#include "tsp/sections.h"

#include <algorithm>

#include "tsp/analyzer.h"

namespace quorvex::tsp::sections {
namespace {

// High byte first, as the tables need; bits above the sixteenth are dropped.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// A body over 4084 bytes is cut to that size. The length counts 5 header bytes after itself, the
// body and 4 CRC bytes: a body of 8 gives 17, written as 0xB011.
Bytes Long(std::uint8_t tid, std::uint16_t extension, std::uint8_t version, std::uint8_t number,
           std::uint8_t last, std::span<const std::uint8_t> body) {
  // section_length counts from after itself to the end of the CRC, at most 4093.
  const std::size_t size = std::min<std::size_t>(body.size(), 4093 - 9);
  Bytes s{tid};
  put16(s, 0xB000 | static_cast<unsigned>(5 + size + 4));
  put16(s, extension);
  s.push_back(static_cast<std::uint8_t>(0xC1 | (version & 0x1F) << 1));
  s.push_back(number);
  s.push_back(last);
  s.insert(s.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
  const std::uint32_t crc = Crc32Mpeg(s.data(), s.size());
  put16(s, crc >> 16);
  put16(s, crc & 0xFFFF);
  return s;
}

// The pointer field costs the first packet one byte, so 200 section bytes go out as 183 and 17,
// the rest of the second packet staying 0xFF. An empty section still yields one packet.
void Packetize(std::uint16_t pid, std::span<const std::uint8_t> section, std::uint8_t& cc,
               Bytes& out) {
  std::size_t off = 0;
  bool first = true;
  do {
    std::uint8_t pkt[kPacketSize];
    std::fill(std::begin(pkt), std::end(pkt), 0xFF);
    pkt[0] = 0x47;
    pkt[1] = static_cast<std::uint8_t>((first ? 0x40 : 0) | pid >> 8);
    pkt[2] = static_cast<std::uint8_t>(pid);
    // cc may run past 15: only its low four bits are sent, and its wrap at 256 keeps that sequence
    // unbroken.
    pkt[3] = static_cast<std::uint8_t>(0x10 | (cc++ & 0x0F));
    std::size_t at = 4;
    if (first) pkt[at++] = 0;  // pointer field
    const std::size_t take = std::min(kPacketSize - at, section.size() - off);
    std::copy_n(section.begin() + static_cast<std::ptrdiff_t>(off), take, pkt + at);
    off += take;
    first = false;
    out.insert(out.end(), pkt, pkt + kPacketSize);
  } while (off < section.size());
}

Bytes PatBody(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs) {
  Bytes b;
  for (const auto& [program, pid] : programs) {
    put16(b, program);
    // The PID has 13 bits; the three reserved bits above it are set, so 0x0100 is written as
    // 0xE100.
    put16(b, 0xE000 | pid);
  }
  return b;
}

Bytes PmtBody(std::uint16_t pcrPid, const std::vector<Stream>& streams) {
  Bytes b;
  put16(b, 0xE000 | pcrPid);
  put16(b, 0xF000);  // no program descriptors
  for (const auto& s : streams) {
    b.push_back(s.type);
    put16(b, 0xE000 | s.pid);
    put16(b, 0xF000 | static_cast<unsigned>(s.descriptors.size()));
    b.insert(b.end(), s.descriptors.begin(), s.descriptors.end());
  }
  return b;
}

Bytes SdtBody(std::uint16_t networkId, const std::vector<SdtService>& services) {
  Bytes b;
  put16(b, networkId);
  b.push_back(0xFF);
  for (const auto& s : services) {
    // With both texts capped at 120 the descriptor length is at most 243 and fits its single byte.
    const auto provider = std::min<std::size_t>(s.provider.size(), 120);
    const auto name = std::min<std::size_t>(s.name.size(), 120);
    Bytes d{0x48, static_cast<std::uint8_t>(3 + provider + name), 0x01,
            static_cast<std::uint8_t>(provider)};
    d.insert(d.end(), s.provider.begin(),
             s.provider.begin() + static_cast<std::ptrdiff_t>(provider));
    d.push_back(static_cast<std::uint8_t>(name));
    d.insert(d.end(), s.name.begin(), s.name.begin() + static_cast<std::ptrdiff_t>(name));
    put16(b, s.id);
    b.push_back(0xFC);
    put16(b, 0x8000 | static_cast<unsigned>(d.size()));  // running
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace quorvex::tsp::sections
