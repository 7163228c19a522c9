#include "tsp/analyzer.h"

#include <fmt/format.h>

namespace quorvex::tsp {
namespace {

constexpr std::uint16_t kPatPid = 0x0000;
constexpr std::uint16_t kSdtPid = 0x0011;
constexpr std::uint16_t kNullPid = 0x1FFF;
constexpr std::uint64_t kPcrModulus = (std::uint64_t{1} << 33) * 300;
constexpr std::uint64_t kPcrHz = 27'000'000;
// A gap between two PCRs longer than this is a discontinuity, not a rate.
constexpr std::uint64_t kMaxPcrGap = kPcrHz;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint16_t pid13(const std::uint8_t* p) { return u16(p) & 0x1FFF; }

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

std::uint32_t Crc32Mpeg(const std::uint8_t* data, std::size_t size) {
  const auto& t = crcTable();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ t[(crc >> 24 ^ data[i]) & 0xFF];
  return crc;
}

Analyzer::Analyzer() = default;

void Analyzer::Datagram(const std::uint8_t* data, std::size_t size, Clock::time_point when) {
  std::size_t off = 0;
  // RTP (version 2) in front of the packets: skip its header, CSRCs and extension.
  if (size >= 12 && data[0] != 0x47 && (data[0] >> 6) == 2) {
    off = 12 + 4 * std::size_t(data[0] & 0x0F);
    if ((data[0] & 0x10) && off + 4 <= size) off += 4 + 4 * std::size_t(u16(data + off + 2));
  }
  while (off + kPacketSize <= size) {
    if (data[off] != 0x47) {
      ++invalidSyncs_;
      ++off;
      while (off < size && data[off] != 0x47) ++off;
      continue;
    }
    Packet(data + off, when);
    off += kPacketSize;
  }
}

void Analyzer::Packet(const std::uint8_t* pkt, Clock::time_point when) {
  if (!first_) first_ = when;
  last_ = when;
  const std::uint64_t index = total_++;
  if (pkt[0] != 0x47) {
    ++invalidSyncs_;
    return;
  }
  const std::uint16_t pid = pid13(pkt + 1);
  Pid& st = pids_[pid];
  st.seen = true;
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
    off = 5 + afLen;
    if (off > kPacketSize) return;  // malformed adaptation field
    if (afLen > 0) {
      const std::uint8_t flags = pkt[5];
      discontinuityFlag = flags & 0x80;
      if ((flags & 0x10) && afLen >= 7) {
        const std::uint8_t* b = pkt + 6;
        std::uint64_t base = std::uint64_t{b[0]} << 25 | std::uint64_t{b[1]} << 17 |
                             std::uint64_t{b[2]} << 9 | std::uint64_t{b[3]} << 1 | b[4] >> 7;
        std::uint64_t pcr = base * 300 + ((b[4] & 0x01) << 8 | b[5]);
        if (!pcrPid_) pcrPid_ = pid;
        if (*pcrPid_ == pid && st.lastPcr) {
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

bool Analyzer::isPsiPid(std::uint16_t pid) const {
  return pid == kPatPid || pid == kSdtPid || pmtPids_.contains(pid);
}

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
  st.sectionOpen = false;
  std::size_t off = 1 + pointer;
  while (off < n && p[off] != 0xFF) {
    st.section.clear();
    st.sectionOpen = true;
    std::size_t used = feedSection(pid, st, p + off, n - off);
    if (used == 0) break;
    off += used;
    if (st.sectionOpen) break;  // continues in the next packet
  }
}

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
      // section() may have made pid a PMT PID; st stays valid (map nodes stay put).
    }
  }
  return used;
}

void Analyzer::section(std::uint16_t pid, const std::vector<std::uint8_t>& s) {
  const bool longForm = s[1] & 0x80;
  if (!longForm || s.size() < 12) return;          // the tables read here are all long
  if (Crc32Mpeg(s.data(), s.size()) != 0) return;  // a corrupt section is dropped
  const std::uint8_t tid = s[0];
  const bool current = s[5] & 0x01;
  if (s[6] == 0) ++tables_[{pid, tid}];  // one table per first section
  if (!current) return;
  if (pid == kPatPid && tid == 0x00) {
    pat(s);
  } else if (tid == 0x02 && pmtPids_.contains(pid)) {
    pmt(pid, s);
  } else if (pid == kSdtPid && tid == 0x42) {
    sdt(s);
  }
}

void Analyzer::pat(const std::vector<std::uint8_t>& s) {
  tsid_ = u16(s.data() + 3);
  const std::size_t end = s.size() - 4;
  for (std::size_t i = 8; i + 4 <= end; i += 4) {
    std::uint16_t program = u16(s.data() + i);
    std::uint16_t pid = pid13(s.data() + i + 2);
    if (program == 0) {
      nitPid_ = pid;
      continue;
    }
    auto& svc = services_[program];
    svc.pmtPid = pid;
    pmtPids_.insert(pid);
  }
}

void Analyzer::pmt(std::uint16_t pid, const std::vector<std::uint8_t>& s) {
  const std::uint16_t program = u16(s.data() + 3);
  auto it = services_.find(program);
  if (it == services_.end() || it->second.pmtPid != pid) return;  // not in the PAT
  Service& svc = it->second;
  svc.pmtSeen = true;
  svc.pcrPid = pid13(s.data() + 8);
  svc.pids.clear();
  const std::size_t end = s.size() - 4;
  std::size_t i = 12 + (std::size_t(s[10] & 0x0F) << 8 | s[11]);
  while (i + 5 <= end) {
    const std::uint8_t type = s[i];
    const std::uint16_t es = pid13(s.data() + i + 1);
    const std::size_t infoLen = std::size_t(s[i + 3] & 0x0F) << 8 | s[i + 4];
    if (i + 5 + infoLen > end) break;
    Kind k = classify(type, s.data() + i + 5, infoLen);
    streams_[es] = Stream{type, k.video, k.audio, std::move(k.description)};
    svc.pids.push_back(es);
    i += 5 + infoLen;
  }
}

void Analyzer::sdt(const std::vector<std::uint8_t>& s) {
  const std::size_t end = s.size() - 4;
  std::size_t i = 11;
  while (i + 5 <= end) {
    const std::uint16_t id = u16(s.data() + i);
    const std::size_t loopLen = std::size_t(s[i + 3] & 0x0F) << 8 | s[i + 4];
    const std::size_t dEnd = std::min(end, i + 5 + loopLen);
    for (std::size_t d = i + 5; d + 2 <= dEnd && d + 2 + s[d + 1] <= dEnd; d += 2 + s[d + 1]) {
      if (s[d] != 0x48 || s[d + 1] < 3) continue;  // service descriptor
      const std::uint8_t* b = s.data() + d + 2;
      const std::size_t len = s[d + 1];
      std::size_t provLen = b[1];
      if (2 + provLen + 1 > len) continue;
      std::size_t nameLen = b[2 + provLen];
      if (3 + provLen + nameLen > len) continue;
      auto it = services_.find(id);
      if (it == services_.end()) continue;
      it->second.provider.assign(reinterpret_cast<const char*>(b + 2), provLen);
      it->second.name.assign(reinterpret_cast<const char*>(b + 3 + provLen), nameLen);
    }
    i += 5 + loopLen;
  }
}

void Analyzer::pesPayload(Pid& st, const std::uint8_t* p, std::size_t n, bool pusi) {
  if (pusi) {
    st.pes = PesHead{};
    st.pes.open = true;
  }
  if (!st.pes.open) return;
  std::size_t take = std::min(n, st.pes.bytes.size() - st.pes.size);
  std::copy(p, p + take, st.pes.bytes.begin() + static_cast<std::ptrdiff_t>(st.pes.size));
  st.pes.size += take;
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
  auto it = pids_.find(pid);
  return it == pids_.end() ? 0 : it->second.packets;
}

bool Analyzer::referenced(std::uint16_t pid) const {
  if (pid <= 0x1F || pid == kNullPid) return true;  // reserved for tables and signalling
  if (pmtPids_.contains(pid) || streams_.contains(pid)) return true;
  if (nitPid_ && *nitPid_ == pid) return true;
  for (const auto& [id, svc] : services_) {
    if (svc.pcrPid && *svc.pcrPid == pid) return true;
  }
  return false;
}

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

nlohmann::json Analyzer::Report() const {
  using nlohmann::json;
  const std::uint64_t bitrate = Bitrate();
  auto share = [&](std::uint64_t packets) -> std::uint64_t {
    if (total_ == 0) return 0;
    return static_cast<std::uint64_t>(static_cast<long double>(bitrate) * packets / total_ + 0.5L);
  };

  json ts = json::object();
  ts["bitrate"] = bitrate;
  ts["bytes"] = total_ * kPacketSize;
  ts["packets"] = {{"total", total_}, {"invalid-syncs", invalidSyncs_}};
  std::uint64_t pidCount = 0, unreferenced = 0;
  json pids = json::array();
  for (const auto& [id, st] : pids_) {
    if (!st.seen) continue;
    ++pidCount;
    const bool isRef = referenced(id);
    if (!isRef) ++unreferenced;
    json e = json::object();
    e["id"] = id;
    e["pmt"] = pmtPids_.contains(id);
    e["unreferenced"] = !isRef;
    bool video = false, audio = false;
    std::string desc;
    if (auto s = streams_.find(id); s != streams_.end()) {
      video = s->second.video;
      audio = s->second.audio;
      desc = s->second.description;
    } else if (id == kPatPid) {
      desc = "PAT";
    } else if (pmtPids_.contains(id)) {
      desc = "PMT";
    } else if (id == kSdtPid) {
      desc = "SDT/BAT";
    } else if (id == kNullPid) {
      desc = "Stuffing";
    } else if (nitPid_ && *nitPid_ == id) {
      desc = "NIT";
    }
    e["video"] = video;
    e["audio"] = audio;
    if (!desc.empty()) e["description"] = desc;
    e["bitrate"] = share(st.packets);
    e["packets"] = {{"total", st.packets},
                    {"discontinuities", st.discontinuities},
                    {"duplicated", st.duplicated},
                    {"unit-start", st.pesStarts}};
    json svcs = json::array();
    for (const auto& [sid, svc] : services_) {
      bool in = svc.pmtPid == id || (svc.pcrPid && *svc.pcrPid == id);
      for (auto p : svc.pids) in = in || p == id;
      if (in) svcs.push_back(sid);
    }
    if (!svcs.empty()) e["services"] = svcs;
    if (st.firstPts) e["first-pts"] = *st.firstPts;
    if (st.lastPts) e["last-pts"] = *st.lastPts;
    if (st.firstDts) e["first-dts"] = *st.firstDts;
    if (st.lastDts) e["last-dts"] = *st.lastDts;
    if (st.firstPcr) e["first-pcr"] = *st.firstPcr;
    if (st.lastPcr) e["last-pcr"] = *st.lastPcr;
    pids.push_back(std::move(e));
  }
  ts["pids"] = {{"total", pidCount}, {"unreferenced", unreferenced}};
  if (tsid_) ts["id"] = *tsid_;
  if (first_ && last_) {
    ts["duration"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(*last_ - *first_).count();
  }

  json services = json::array();
  for (const auto& [sid, svc] : services_) {
    json s = json::object();
    s["id"] = sid;
    s["pmt-pid"] = svc.pmtPid;
    if (svc.pcrPid) s["pcr-pid"] = *svc.pcrPid;
    if (!svc.name.empty()) s["name"] = svc.name;
    if (!svc.provider.empty()) s["provider"] = svc.provider;
    std::uint64_t packets = packetsOn(svc.pmtPid);
    json list = json::array();
    for (auto p : svc.pids) {
      list.push_back(p);
      packets += packetsOn(p);
    }
    if (!list.empty()) s["pids"] = list;
    s["bitrate"] = share(packets);
    services.push_back(std::move(s));
  }

  json tables = json::array();
  for (const auto& [key, count] : tables_) {
    tables.push_back(
        {{"pid", key.pid}, {"tid", key.tid}, {"tid-name", tidName(key.tid)}, {"tables", count}});
  }

  json report = json::object();
  report["ts"] = std::move(ts);
  if (!pids.empty()) report["pids"] = std::move(pids);
  if (!services.empty()) report["services"] = std::move(services);
  if (!tables.empty()) report["tables"] = std::move(tables);
  return report;
}

}  // namespace quorvex::tsp
