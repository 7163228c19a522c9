/*
 * Measures an MPEG transport stream from the bytes of received datagrams and turns the totals into
 * a JSON report. Datagram cuts its input into packets. Packet does the counting, clock and
 * continuity work, then passes the payload either to the section assembler for PAT, PMT and SDT or
 * to the PES header reader. The PAT leads: it decides which services exist and which PIDs carry
 * PMTs, so a PMT or SDT entry has effect only once a PAT has named its program. Bitrate, Report
 * and ReportText only read what has gathered. Nothing here locks, so feeding and reporting must
 * not overlap.
 */
#include "tsp/analyzer.h"

#include <fmt/format.h>

#include <algorithm>

#include "tsp/dvbtext.h"

namespace quorvex::tsp {
namespace {

constexpr std::uint16_t kPatPid = 0x0000;
constexpr std::uint16_t kSdtPid = 0x0011;
constexpr std::uint16_t kNullPid = 0x1FFF;
// A PCR is a 33-bit base times 300 plus an extension, counted at 27 MHz, so it wraps at this
// value. Differences between PCRs are taken modulo it.
constexpr std::uint64_t kPcrModulus = (std::uint64_t{1} << 33) * 300;
constexpr std::uint64_t kPcrHz = 27'000'000;
// A gap between two PCRs longer than this is a discontinuity, not a rate.
constexpr std::uint64_t kMaxPcrGap = kPcrHz;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The top three bits hold flags or reserved bits in the fields read here, so they are masked off:
// bytes E1 00 give PID 0x0100.
std::uint16_t pid13(const std::uint8_t* p) { return u16(p) & 0x1FFF; }

// Joins the 33 bits of a PTS or DTS, spread over five bytes as 3, 8, 7, 8 and 7 bits. The marker
// bits between the groups are shifted out and not checked.
std::uint64_t timestamp(const std::uint8_t* b) {
  return (std::uint64_t{b[0]} >> 1 & 0x07) << 30 | std::uint64_t{b[1]} << 22 |
         (std::uint64_t{b[2]} >> 1) << 15 | std::uint64_t{b[3]} << 7 | std::uint64_t{b[4]} >> 1;
}

// PES stream ids whose header has no optional fields (and so no PTS).
bool plainPesHeader(std::uint8_t sid) {
  switch (sid) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

// Both flags stay false for teletext, subtitles and data streams; classify never sets the two
// together.
struct Kind {
  bool video = false;
  bool audio = false;
  std::string description;
};

// What an elementary stream carries, from its stream type and, for private
// data, its descriptors.
Kind classify(std::uint8_t type, const std::uint8_t* desc, std::size_t len) {
  switch (type) {
    case 0x01:
      return {true, false, "MPEG-1 Video"};
    case 0x02:
      return {true, false, "MPEG-2 Video"};
    case 0x10:
      return {true, false, "MPEG-4 Video"};
    case 0x1B:
      return {true, false, "AVC video"};
    case 0x24:
      return {true, false, "HEVC video"};
    case 0x03:
      return {false, true, "MPEG-1 Audio"};
    case 0x04:
      return {false, true, "MPEG-2 Audio"};
    case 0x0F:
      return {false, true, "MPEG-2 AAC Audio"};
    case 0x11:
      return {false, true, "MPEG-4 AAC Audio"};
    case 0x81:
      return {false, true, "AC-3 Audio"};
    case 0x87:
      return {false, true, "E-AC-3 Audio"};
    default:
      break;
  }
  if (type == 0x06) {
    // The first test keeps the read of the length byte inside the block, the second keeps the
    // descriptor's body inside it. A descriptor that overruns ends the search, and the first one
    // that identifies the stream wins.
    for (std::size_t i = 0; i + 2 <= len && i + 2 + desc[i + 1] <= len; i += 2 + desc[i + 1]) {
      switch (desc[i]) {
        case 0x6A:
          return {false, true, "AC-3 Audio"};
        case 0x7A:
          return {false, true, "E-AC-3 Audio"};
        case 0x7B:
          return {false, true, "DTS Audio"};
        case 0x56:
          return {false, false, "Teletext"};
        case 0x59:
          return {false, false, "DVB Subtitles"};
        case 0x05:
          // The length is checked before four bytes are read, since a shorter descriptor would let
          // the comparison run into whatever follows it.
          if (desc[i + 1] >= 4 &&
              std::string(reinterpret_cast<const char*>(desc + i + 2), 4) == "Opus") {
            return {false, true, "Opus Audio"};
          }
          break;
        default:
          break;
      }
    }
    return {false, false, "MPEG-2 PES private data"};
  }
  return {false, false, fmt::format("Stream type 0x{:02X}", type)};
}

// Built once, on first use. The table works from the most significant bit down, which is the order
// Crc32Mpeg shifts in; the two must change together.
const std::array<std::uint32_t, 256>& crcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Only labels the report; an id without a name here comes out in hex, so 0x40 gives "0x40".
std::string tidName(std::uint8_t tid) {
  switch (tid) {
    case 0x00:
      return "PAT";
    case 0x02:
      return "PMT";
    case 0x42:
      return "SDT Actual";
    case 0x46:
      return "SDT Other";
    default:
      return fmt::format("0x{:02X}", tid);
  }
}

}  // namespace

// Run over a whole section, its trailing CRC bytes included, the result is 0 when the section is
// intact. The caller in section() relies on that instead of comparing the stored CRC.
std::uint32_t Crc32Mpeg(const std::uint8_t* data, std::size_t size) {
  const auto& t = crcTable();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ t[(crc >> 24 ^ data[i]) & 0xFF];
  return crc;
}

Analyzer::Analyzer() { pids_.reserve(16); }

// Bytes left over at the end that do not fill a packet are dropped; nothing is carried into the
// next datagram.
void Analyzer::Datagram(const std::uint8_t* data, std::size_t size, Clock::time_point when) {
  std::size_t off = 0;
  // RTP (version 2) in front of the packets: skip its header, CSRCs and extension.
  if (size >= 12 && data[0] != 0x47 && (data[0] >> 6) == 2) {
    // The low four bits count 4-byte CSRCs, and the extension gives its length in 4-byte words
    // after a 4-byte header. With no CSRC and an extension of 2 words, the packets start at 12 + 4
    // + 8 = 24. An offset past the end just leaves the loop below with nothing to do.
    off = 12 + 4 * std::size_t(data[0] & 0x0F);
    if ((data[0] & 0x10) && off + 4 <= size) off += 4 + 4 * std::size_t(u16(data + off + 2));
  }
  while (off + kPacketSize <= size) {
    if (data[off] != 0x47) {
      // A whole run of bytes up to the next 0x47 counts as one loss of sync, not one for each
      // byte.
      ++invalidSyncs_;
      ++off;
      while (off < size && data[off] != 0x47) ++off;
      continue;
    }
    Packet(data + off, when);
    off += kPacketSize;
  }
}

// Finds or creates the state of a PID. index_ holds the position plus one, so 0 means not seen
// yet; pids_ and seen_ grow in step and share positions. Adding a PID may move the elements of
// pids_, so a returned reference is good only until the next call.
Analyzer::Pid& Analyzer::pidState(std::uint16_t pid) {
  if (index_[pid] == 0) {
    pids_.emplace_back();
    seen_.push_back(pid);
    index_[pid] = static_cast<std::uint16_t>(pids_.size());
  }
  return pids_[index_[pid] - 1];
}

void Analyzer::Packet(const std::uint8_t* pkt, Clock::time_point when) {
  if (!first_) first_ = when;
  last_ = when;
  // The packet's position in the whole stream, all PIDs included. The difference between two
  // positions tells how many packets went by between two PCRs.
  const std::uint64_t index = total_++;
  if (pkt[0] != 0x47) {
    ++invalidSyncs_;
    return;
  }
  const std::uint16_t pid = pid13(pkt + 1);
  Pid& st = pidState(pid);
  ++st.packets;
  if (pkt[1] & 0x80) return;  // transport error: nothing in it can be trusted
  if (pid == kNullPid) return;
  const bool pusi = pkt[1] & 0x40;
  const int afc = pkt[3] >> 4 & 0x03;
  const int cc = pkt[3] & 0x0F;
  const bool hasPayload = afc & 0x01;
  std::size_t off = 4;
  bool discontinuityFlag = false;
  if (afc & 0x02) {
    std::size_t afLen = pkt[4];
    // The length byte itself is not part of afLen. A length of 183 gives 188, a packet that is all
    // adaptation field, and the payload test further down then stops.
    off = 5 + afLen;
    if (off > kPacketSize) return;  // malformed adaptation field
    if (afLen > 0) {
      const std::uint8_t flags = pkt[5];
      discontinuityFlag = flags & 0x80;
      // Seven bytes are the flags byte and the six PCR bytes; a shorter field that still sets the
      // PCR flag is not read as one.
      if ((flags & 0x10) && afLen >= 7) {
        const std::uint8_t* b = pkt + 6;
        std::uint64_t base = std::uint64_t{b[0]} << 25 | std::uint64_t{b[1]} << 17 |
                             std::uint64_t{b[2]} << 9 | std::uint64_t{b[3]} << 1 | b[4] >> 7;
        std::uint64_t pcr = base * 300 + ((b[4] & 0x01) << 8 | b[5]);
        // The first PID seen with a PCR is the clock for the whole run. Mixing programs would mix
        // unrelated clocks.
        if (!pcrPid_) pcrPid_ = pid;
        if (*pcrPid_ == pid && st.lastPcr) {
          // Adding the modulus first keeps the unsigned subtraction right over a wrap: from 100
          // ticks before the wrap to 200 after it gives 300. A clock that steps back a little
          // comes out as a huge gap, which the limit below rejects.
          std::uint64_t ticks = (pcr + kPcrModulus - *st.lastPcr) % kPcrModulus;
          if (ticks > 0 && ticks <= kMaxPcrGap && !discontinuityFlag) {
            pcrPackets_ += index - st.lastPcrIndex;
            pcrTicks_ += ticks;
          }
        }
        if (!st.firstPcr) st.firstPcr = pcr;
        st.lastPcr = pcr;
        st.lastPcrIndex = index;
      }
    }
  }

  // Continuity: only packets with payload advance the counter; one repeat of
  // a packet is allowed; a signalled discontinuity resets the expectation.
  if (hasPayload) {
    if (st.lastCC >= 0 && !discontinuityFlag) {
      if (cc == st.lastCC && !st.lastWasDuplicate) {
        ++st.duplicated;
        st.lastWasDuplicate = true;
        return;  // a repeated packet carries nothing new
      }
      // The counter has four bits, so 0 follows 15. A jump from 5 to 9 adds one discontinuity, not
      // the three packets missing. A second repeat in a row also lands here and counts.
      if (cc != ((st.lastCC + 1) & 0x0F)) ++st.discontinuities;
    }
    st.lastWasDuplicate = false;
    st.lastCC = cc;
  }
  if (!hasPayload || off >= kPacketSize) return;

  const std::uint8_t* payload = pkt + off;
  const std::size_t n = kPacketSize - off;
  if (isPsiPid(pid)) {
    psiPayload(pid, st, payload, n, pusi);
  } else {
    pesPayload(st, payload, n, pusi);
  }
}

// PMT PIDs are known only from the PAT. Until one is applied, their packets go to pesPayload,
// where the missing start code closes the header again.
bool Analyzer::isPsiPid(std::uint16_t pid) const {
  return pid == kPatPid || pid == kSdtPid || pmtPids_.test(pid);
}

// Splits a payload into sections. With pusi set, the first byte says how many bytes still belong
// to the section already open; new sections start after them. Without it, the whole payload
// continues the open section, or is skipped when none is open.
void Analyzer::psiPayload(std::uint16_t pid, Pid& st, const std::uint8_t* p, std::size_t n,
                          bool pusi) {
  if (!pusi) {
    if (st.sectionOpen) feedSection(pid, st, p, n);
    return;
  }
  std::size_t pointer = p[0];
  if (1 + pointer > n) {
    st.sectionOpen = false;
    return;
  }
  if (st.sectionOpen) feedSection(pid, st, p + 1, pointer);
  // Whatever the pointer bytes did not complete is given up, because a new section starts here and
  // the rest of the old one can no longer come.
  st.sectionOpen = false;
  std::size_t off = 1 + pointer;
  // A byte of 0xFF where a table id should stand marks stuffing up to the end of the packet.
  while (off < n && p[off] != 0xFF) {
    st.section.clear();
    st.sectionOpen = true;
    std::size_t used = feedSection(pid, st, p + off, n - off);
    if (used == 0) break;
    off += used;
    if (st.sectionOpen) break;  // continues in the next packet
  }
}

// Appends bytes to the open section and returns how many it took, so that psiPayload finds where
// the next section begins. It first gathers 3 bytes to learn the length, then the rest: a length
// field of 13 needs 16 bytes, which is a PAT with one program. A complete section is closed and
// handed on at once.
std::size_t Analyzer::feedSection(std::uint16_t pid, Pid& st, const std::uint8_t* p,
                                  std::size_t n) {
  std::size_t used = 0;
  while (used < n) {
    std::size_t need = 3;
    if (st.section.size() >= 3) need = 3 + (std::size_t(st.section[1] & 0x0F) << 8 | st.section[2]);
    if (st.section.size() >= need) break;
    std::size_t take = std::min(need - st.section.size(), n - used);
    st.section.insert(st.section.end(), p + used, p + used + take);
    used += take;
  }
  if (st.section.size() >= 3) {
    std::size_t need = 3 + (std::size_t(st.section[1] & 0x0F) << 8 | st.section[2]);
    if (st.section.size() == need) {
      st.sectionOpen = false;
      section(pid, st.section);
    }
  }
  return used;
}

void Analyzer::section(std::uint16_t pid, const std::vector<std::uint8_t>& s) {
  const bool longForm = s[1] & 0x80;
  // Twelve bytes are the 8-byte header and the 4-byte CRC. The table readers subtract 4 from the
  // size and read up to byte 11 without checking again.
  if (!longForm || s.size() < 12) return;          // the tables read here are all long
  if (Crc32Mpeg(s.data(), s.size()) != 0) return;  // a corrupt section is dropped
  const std::uint8_t tid = s[0];
  const bool current = s[5] & 0x01;
  // Tables are counted before the test for current, so one announced for later use counts but
  // changes no service. Past the limit of kinds, known ones keep counting and new ones are
  // ignored.
  if (s[6] == 0) {  // one table per first section
    const TableKey key{pid, tid};
    if (auto it = tables_.find(key); it != tables_.end()) {
      ++it->second;
    } else if (tables_.size() < kMaxTableKinds) {
      tables_.emplace(key, 1);
    }
  }
  if (!current) return;
  if (pid == kPatPid && tid == 0x00) {
    pat(s);
  } else if (tid == 0x02 && pmtPids_.test(pid)) {
    pmt(pid, s);
  } else if (pid == kSdtPid && tid == 0x42) {
    sdt(s);
  }
}

void Analyzer::pat(const std::vector<std::uint8_t>& s) {
  const std::uint8_t version = s[5] >> 1 & 0x1F;
  const std::uint8_t number = s[6];
  if (patVersion_ != version) {
    // A new version replaces the whole table.
    patVersion_ = version;
    patSections_.clear();
    patEntries_ = 0;
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
  // The last 4 bytes are the CRC and must not be read as an entry.
  const std::size_t end = s.size() - 4;
  for (std::size_t i = 8; i + 4 <= end; i += 4) {
    entries.emplace_back(u16(s.data() + i), pid13(s.data() + i + 2));
  }
  auto& slot = patSections_[number];
  if (slot == entries) return;  // a repetition: nothing changes
  // The replaced section's share is given back before the limit is tested, otherwise a changed
  // section would be charged twice. patEntries_ stays the sum of the stored sizes and never passes
  // the limit, so the subtraction in the resize cannot wrap.
  patEntries_ -= slot.size();
  if (patEntries_ + entries.size() > kMaxPatEntries) {
    entries.resize(kMaxPatEntries - patEntries_);
  }
  patEntries_ += entries.size();
  slot = std::move(entries);
  tsid_ = u16(s.data() + 3);
  applyPat();
}

// Brings the services in line with the PAT's current sections: programs it
// no longer names go, their PMTs with them.
void Analyzer::applyPat() {
  std::map<std::uint16_t, std::uint16_t> programs;
  nitPid_.reset();
  std::uint64_t named = 0;
  for (const auto& [number, entries] : patSections_) {
    for (const auto& [program, pid] : entries) {
      // Program number 0 names the network table's PID and is not a service.
      if (program == 0) {
        nitPid_ = pid;
        continue;
      }
      ++named;
      // A program number that comes up again keeps its first PID. Such repeats, like programs
      // beyond the limit, end up in programsDropped_.
      if (programs.size() < kMaxServices) programs.emplace(program, pid);
    }
  }
  programsDropped_ = named - programs.size();
  for (auto it = services_.begin(); it != services_.end();) {
    auto p = programs.find(it->first);
    if (p == programs.end()) {
      it = services_.erase(it);
      continue;
    }
    // A program that moved to another PMT PID starts afresh, so components and names learned under
    // the old one do not linger.
    if (it->second.pmtPid != p->second) it->second = Service{};
    ++it;
  }
  pmtPids_.reset();
  for (const auto& [program, pid] : programs) {
    services_[program].pmtPid = pid;
    pmtPids_.set(pid);
  }
}

void Analyzer::pmt(std::uint16_t pid, const std::vector<std::uint8_t>& s) {
  const std::uint16_t program = u16(s.data() + 3);
  auto it = services_.find(program);
  // Several programs may share one PMT PID, so both the program number and the PID must match.
  if (it == services_.end() || it->second.pmtPid != pid) return;  // not in the PAT
  Service& svc = it->second;
  svc.pcrPid = pid13(s.data() + 8);
  // Each accepted PMT replaces the component list in full, so a stream that has left the program
  // disappears. Component pointers taken earlier by roles() would dangle after this.
  svc.components.clear();
  const std::size_t end = s.size() - 4;
  // The streams start after the 12 fixed bytes and the program's own descriptors, which are
  // skipped by their length.
  std::size_t i = 12 + (std::size_t(s[10] & 0x0F) << 8 | s[11]);
  while (i + 5 <= end && svc.components.size() < kMaxComponents) {
    const std::uint8_t type = s[i];
    const std::uint16_t es = pid13(s.data() + i + 1);
    const std::size_t infoLen = std::size_t(s[i + 3] & 0x0F) << 8 | s[i + 4];
    if (i + 5 + infoLen > end) break;
    Kind k = classify(type, s.data() + i + 5, infoLen);
    svc.components.push_back(Component{es, type, k.video, k.audio, std::move(k.description)});
    i += 5 + infoLen;
  }
}

void Analyzer::sdt(const std::vector<std::uint8_t>& s) {
  const std::size_t end = s.size() - 4;
  // The service loop starts after the 8-byte header, the 2-byte network id and a reserved byte.
  std::size_t i = 11;
  while (i + 5 <= end) {
    const std::uint16_t id = u16(s.data() + i);
    const std::size_t loopLen = std::size_t(s[i + 3] & 0x0F) << 8 | s[i + 4];
    const std::size_t dEnd = std::min(end, i + 5 + loopLen);
    // Services the PAT has not named are passed over, so names sent before the PAT arrive only
    // when the SDT is repeated.
    auto it = services_.find(id);
    for (std::size_t d = i + 5; it != services_.end() && d + 2 <= dEnd && d + 2 + s[d + 1] <= dEnd;
         d += 2 + s[d + 1]) {
      if (s[d] != 0x48 || s[d + 1] < 3) continue;  // service descriptor
      const std::uint8_t* b = s.data() + d + 2;
      const std::size_t len = s[d + 1];
      std::size_t provLen = b[1];
      // Each length is tested before the byte behind it is read. A 3-byte provider and a 4-byte
      // name need 3 + 3 + 4 = 10 bytes: type, two length bytes and the two texts.
      if (2 + provLen + 1 > len) continue;
      std::size_t nameLen = b[2 + provLen];
      if (3 + provLen + nameLen > len) continue;
      it->second.provider = DecodeDvbText(b + 2, provLen);
      it->second.name = DecodeDvbText(b + 3 + provLen, nameLen);
    }
    i += 5 + loopLen;
  }
}
// A unit start discards any unfinished header and begins collecting again. Once pesHeader has
// closed the header, further payload is ignored until the next start.
void Analyzer::pesPayload(Pid& st, const std::uint8_t* p, std::size_t n, bool pusi) {
  if (pusi) {
    st.pes = PesHead{};
    st.pes.open = true;
  }
  if (!st.pes.open) return;
  std::size_t take = std::min<std::size_t>(n, st.pes.bytes.size() - st.pes.size);
  std::copy(p, p + take, st.pes.bytes.begin() + static_cast<std::ptrdiff_t>(st.pes.size));
  st.pes.size = static_cast<std::uint8_t>(st.pes.size + take);
  pesHeader(st);
}

// Reads the PES header once enough of it has arrived; the header may span
// packets when a long adaptation field leaves little room.
void Analyzer::pesHeader(Pid& st) {
  const auto& b = st.pes.bytes;
  const std::size_t have = st.pes.size;
  if (have < 6) return;
  if (b[0] != 0 || b[1] != 0 || b[2] != 1) {
    st.pes.open = false;
    return;
  }
  if (plainPesHeader(b[3])) {
    ++st.pesStarts;
    st.pes.open = false;
    return;
  }
  if (have < 9) return;
  // Value 2 announces a PTS and 3 a PTS with a DTS, at 5 bytes each after the 9 fixed ones: 14 or
  // 19 bytes. Returning early leaves the header open, and the next payload on the PID resumes it.
  const int flags = b[7] >> 6;
  std::size_t need = 9;
  if (flags == 2) need = 14;
  if (flags == 3) need = 19;
  if (have < need) return;
  st.pes.open = false;
  ++st.pesStarts;
  if ((b[6] & 0xC0) != 0x80) return;  // not an MPEG-2 PES header
  if (flags & 0x02) {
    std::uint64_t pts = timestamp(b.data() + 9);
    // First and last follow arrival order, not the smallest and largest value; reordered video
    // frames can make the last PTS smaller than one before it.
    if (!st.firstPts) st.firstPts = pts;
    st.lastPts = pts;
  }
  if (flags == 3) {
    std::uint64_t dts = timestamp(b.data() + 14);
    if (!st.firstDts) st.firstDts = dts;
    st.lastDts = dts;
  }
}

std::uint64_t Analyzer::packetsOn(std::uint16_t pid) const {
  return index_[pid] == 0 ? 0 : pids_[index_[pid] - 1].packets;
}

// Only the PIDs seen get a role, so a report costs what arrived, not the
// whole PID space.
std::vector<Analyzer::Role> Analyzer::roles() const {
  std::vector<Role> r(pids_.size());
  auto at = [&](std::uint16_t pid) -> Role* { return index_[pid] ? &r[index_[pid] - 1] : nullptr; };
  auto mark = [&](std::uint16_t pid) {
    if (Role* role = at(pid)) role->referenced = true;
  };
  for (std::uint16_t pid = 0; pid <= 0x1F; ++pid) mark(pid);  // tables, signalling
  mark(kNullPid);
  if (nitPid_) mark(*nitPid_);
  auto add = [&](std::uint16_t pid, std::uint16_t sid, const Component* c) {
    Role* role = at(pid);
    if (!role) return;
    role->referenced = true;
    if (c && !role->component) role->component = c;
    // One service's calls come one after another, so comparing with the last entry is enough to
    // list it once, as when its PCR travels on its video PID.
    if (role->services.empty() || role->services.back() != sid) role->services.push_back(sid);
  };
  for (const auto& [sid, svc] : services_) {
    add(svc.pmtPid, sid, nullptr);
    if (svc.pcrPid) add(*svc.pcrPid, sid, nullptr);
    for (const auto& c : svc.components) add(c.pid, sid, &c);
  }
  return r;
}

// Prefers the stream's own clock and falls back on arrival times when no PCR interval was usable.
// With 1000 packets over 1,080,000 ticks (40 ms), 1,504,000 bits give 37,600,000 bits per second.
// Without either measure the result is 0.
std::uint64_t Analyzer::Bitrate() const {
  if (pcrTicks_ > 0) {
    long double bits = static_cast<long double>(pcrPackets_) * kPacketSize * 8;
    return static_cast<std::uint64_t>(bits * kPcrHz / pcrTicks_ + 0.5L);
  }
  if (first_ && last_ && *last_ > *first_) {
    auto secs = std::chrono::duration<long double>(*last_ - *first_).count();
    return static_cast<std::uint64_t>(static_cast<long double>(total_) * kPacketSize * 8 / secs +
                                      0.5L);
  }
  return 0;
}

nlohmann::json Analyzer::Report(const ReportLimits& limits) const {
  using nlohmann::json;
  const std::uint64_t bitrate = Bitrate();
  // A PID's rate is its part of the packets applied to the total rate: 2500 of 10,000 packets at
  // 8,000,000 give 2,000,000.
  auto share = [&](std::uint64_t packets) -> std::uint64_t {
    if (total_ == 0) return 0;
    return static_cast<std::uint64_t>(static_cast<long double>(bitrate) * packets / total_ + 0.5L);
  };
  const std::vector<Role> roleOf = roles();
  // Valid only for a PID that has been seen; for another, index_ is 0 and the subtraction would
  // run out of range.
  auto role = [&](std::uint16_t pid) -> const Role& { return roleOf[index_[pid] - 1]; };

  json ts = json::object();
  ts["bitrate"] = bitrate;
  ts["bytes"] = total_ * kPacketSize;
  ts["packets"] = {{"total", total_}, {"invalid-syncs", invalidSyncs_}};

  // Referenced PIDs are listed first: when not all fit, the ones the
  // programs use are the ones that tell.
  std::vector<std::uint16_t> order(seen_);
  // False sorts before true, so referenced PIDs lead, each group by number. PID 0, when seen,
  // comes first and stays listed while the limit is above zero; ParseAnalysis needs it to find the
  // PAT.
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return std::pair{!role(a).referenced, a} < std::pair{!role(b).referenced, b};
  });
  std::uint64_t unreferenced = 0;
  for (auto id : order) unreferenced += !role(id).referenced;
  const std::size_t listed = std::min(order.size(), limits.pids);
  order.resize(listed);
  // The cut is made; the survivors go back to plain PID order for the output.
  std::sort(order.begin(), order.end());
  json pids = json::array();
  for (auto id : order) {
    const Pid& st = pids_[index_[id] - 1];
    const Role& r = role(id);
    json e = json::object();
    e["id"] = id;
    e["pmt"] = pmtPids_.test(id);
    e["unreferenced"] = !r.referenced;
    std::string desc;
    if (r.component) {
      desc = r.component->description;
    } else if (id == kPatPid) {
      desc = "PAT";
    } else if (pmtPids_.test(id)) {
      desc = "PMT";
    } else if (id == kSdtPid) {
      desc = "SDT/BAT";
    } else if (id == kNullPid) {
      desc = "Stuffing";
    } else if (nitPid_ && *nitPid_ == id) {
      desc = "NIT";
    }
    e["video"] = r.component && r.component->video;
    e["audio"] = r.component && r.component->audio;
    if (!desc.empty()) e["description"] = desc;
    e["bitrate"] = share(st.packets);
    e["packets"] = {{"total", st.packets},
                    {"discontinuities", st.discontinuities},
                    {"duplicated", st.duplicated},
                    {"unit-start", st.pesStarts}};
    if (!r.services.empty()) {
      // A PID shared by many programs names the first few.
      constexpr std::size_t kNamed = 8;
      e["services"] = std::vector<std::uint16_t>(
          r.services.begin(), r.services.begin() + std::min(r.services.size(), kNamed));
    }
    if (st.firstPts) e["first-pts"] = *st.firstPts;
    if (st.lastPts) e["last-pts"] = *st.lastPts;
    if (st.firstDts) e["first-dts"] = *st.firstDts;
    if (st.lastDts) e["last-dts"] = *st.lastDts;
    if (st.firstPcr) e["first-pcr"] = *st.firstPcr;
    if (st.lastPcr) e["last-pcr"] = *st.lastPcr;
    pids.push_back(std::move(e));
  }
  ts["pids"] = {{"total", seen_.size()},
                {"unreferenced", unreferenced},
                {"not-listed", seen_.size() - listed}};
  if (tsid_) ts["id"] = *tsid_;
  if (first_ && last_) {
    ts["duration"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(*last_ - *first_).count();
  }

  json services = json::array();
  for (const auto& [sid, svc] : services_) {
    if (services.size() == limits.services) break;
    json s = json::object();
    s["id"] = sid;
    s["pmt-pid"] = svc.pmtPid;
    if (svc.pcrPid) s["pcr-pid"] = *svc.pcrPid;
    if (!svc.name.empty()) s["name"] = svc.name;
    if (!svc.provider.empty()) s["provider"] = svc.provider;
    // The service's rate covers its PMT and its components. A component shared by several services
    // counts in each, so the services' rates can add up to more than the total.
    std::uint64_t packets = packetsOn(svc.pmtPid);
    json list = json::array();
    for (const auto& c : svc.components) {
      list.push_back(c.pid);
      packets += packetsOn(c.pid);
    }
    if (!list.empty()) s["pids"] = list;
    s["bitrate"] = share(packets);
    services.push_back(std::move(s));
  }
  // The total includes programs that were never kept, so "not-listed" covers both those and the
  // ones cut by the limit here.
  const std::uint64_t programs = services_.size() + programsDropped_;
  ts["services"] = {{"total", programs}, {"not-listed", programs - services.size()}};

  json tables = json::array();
  for (const auto& [key, count] : tables_) {
    if (tables.size() == limits.tables) break;
    tables.push_back(
        {{"pid", key.pid}, {"tid", key.tid}, {"tid-name", tidName(key.tid)}, {"tables", count}});
  }

  json report = json::object();
  // "ts" is written even when nothing arrived, since ParseAnalysis rejects a report without it.
  // Empty lists are left out, which it reads the same as empty ones.
  report["ts"] = std::move(ts);
  if (!pids.empty()) report["pids"] = std::move(pids);
  if (!services.empty()) report["services"] = std::move(services);
  if (!tables.empty()) report["tables"] = std::move(tables);
  return report;
}

// Builds the report again with halved limits until it fits. Integer halving reaches 0 (5, 2, 1,
// 0), so the loop ends; with all limits at 0 the text is returned whatever its size. The totals
// for PIDs and services still tell how many were left out.
std::string Analyzer::ReportText() const {
  ReportLimits limits;
  for (;;) {
    // Names are decoded to UTF-8 already; "replace" keeps the writer from
    // throwing should a byte ever slip through.
    std::string text =
        Report(limits).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (text.size() <= kMaxReportBytes) return text;
    if (limits.pids == 0 && limits.services == 0 && limits.tables == 0) return text;
    limits.pids /= 2;
    limits.services /= 2;
    limits.tables /= 2;
  }
}

}  // namespace quorvex::tsp
