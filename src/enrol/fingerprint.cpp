/*
 * Derives a lasting identifier for the machine from its hardware. ReadSources gathers DMI values,
 * NIC addresses and the machine id, treating whatever it cannot read as absent; canonicalText
 * reduces them to one normalised, sorted text, and Fingerprint hashes that.
 * LoadOrComputeFingerprint goes through these steps only when its cache file yields no value, and
 * stores the result before returning it. Changing the filters, prefixes, letter case or order
 * changes the hash of machines that have no cached value yet.
 */
#include "enrol/fingerprint.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "enrol/claimcode.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::enrol {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Empty stands for failure, which Fingerprint turns into an error; a real digest always gives 64
  // digits.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

// Compares the whole value without trimming it, so callers trim first: "Default String" matches,
// but the same text with a trailing newline would not.
bool isPlaceholder(std::string_view v) {
  static const std::array<std::string_view, 9> kPlaceholders = {
      "",
      "none",
      "unknown",
      "default string",
      "to be filled by o.e.m.",
      "not specified",
      "not available",
      "00000000-0000-0000-0000-000000000000",
      "ffffffff-ffff-ffff-ffff-ffffffffffff"};
  std::string l = lower(v);
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), l) != kPlaceholders.end();
}

std::string readTrimmed(const std::string& path) {
  auto data = fsatomic::ReadFile(path);
  if (!data) return "";
  return std::string(trimSpace(*data));
}

std::vector<std::string> readDMI(const std::string& dir) {
  std::vector<std::string> out;
  for (const char* name : {"product_uuid", "board_serial", "product_serial"}) {
    std::string v = readTrimmed(dir + "/" + name);
    // A filler such as "None" is shared by many boards and would not tell machines apart.
    if (!v.empty() && !isPlaceholder(v)) out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> readPhysicalNICMACs(const std::string& netDir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(netDir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // Copied at once, because the next readdir may overwrite the entry.
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    if (n == "lo") continue;
    // In sysfs, interfaces backed by hardware have a "device" link. Bridges, tunnels and other
    // virtual ones lack it and are left out, since they can come and go with the configuration.
    std::string ifdir = netDir + "/" + n;
    struct stat st {};
    // stat follows the link: a "device" entry pointing nowhere does not count.
    if (::stat((ifdir + "/device").c_str(), &st) != 0) continue;
    std::string mac = readTrimmed(ifdir + "/address");
    if (mac.empty() || mac == "00:00:00:00:00:00") continue;
    out.push_back(std::move(mac));
  }
  // readdir gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

Sources ReadSources(const SourcePaths& paths) {
  return Sources{readDMI(paths.dmiDir), readPhysicalNICMACs(paths.netDir),
                 readTrimmed(paths.machineIDFile)};
}

base::Result<std::string> canonicalText(const std::vector<std::string>& dmi,
                                        const std::vector<std::string>& macs,
                                        const std::string& machineID) {
  std::vector<std::string> lines;
  // Trimmed and filtered again, because this function accepts lists from any caller, not just
  // those of readDMI.
  for (const auto& v : dmi) {
    std::string_view t = trimSpace(v);
    if (t.empty() || isPlaceholder(t)) continue;
    lines.push_back("dmi=" + std::string(t));
  }
  for (const auto& v : macs) {
    // Hex digits may come in either case, so addresses are folded to one; DMI values keep theirs.
    std::string m = lower(trimSpace(v));
    if (m.empty()) continue;
    lines.push_back("mac=" + m);
  }
  // The machine id is a fallback only, because it belongs to the installed system and can change
  // on a reinstall. One usable DMI value or MAC is enough to keep it out.
  if (lines.empty()) {
    std::string_view id = trimSpace(machineID);
    if (!id.empty()) lines.push_back("machine-id=" + std::string(id));
  }
  if (lines.empty()) {
    return base::Fail(
        base::Error("enrol: no stable hardware identifier (no DMI, NIC MAC, or machine-id)"));
  }
  // Sorting whole lines makes the result independent of the input order. The serial "X1" and the
  // MAC "AA:00:00:00:00:01" give "dmi=X1\nmac=aa:00:00:00:00:01", with no newline at the end.
  // Duplicates stay and count towards the hash.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

base::Result<std::string> Fingerprint(const std::vector<std::string>& dmi,
                                      const std::vector<std::string>& macs,
                                      const std::string& machineID) {
  auto text = canonicalText(dmi, macs, machineID);
  if (!text) return text;
  std::string hex = sha256Hex(*text);
  if (hex.empty()) return base::Fail(base::Error("enrol: fingerprint: SHA-256 failed"));
  return hex;
}

base::Result<std::string> LoadOrComputeFingerprint(const std::string& path,
                                                   const SourcesFunc& sources) {
  // Any read failure means recompute: the first value made is the one kept.
  if (auto data = fsatomic::ReadFile(path); data) {
    std::string_view t = trimSpace(*data);
    // The cached value wins without a look at the hardware, so replacing a board or NIC later does
    // not change the node's fingerprint.
    if (!t.empty()) return std::string(t);
  }
  Sources s = sources();
  auto fp = Fingerprint(s.dmi, s.macs, s.machineID);
  if (!fp) return fp;
  // A value that cannot be stored is not returned, since a later start might compute another one.
  if (auto st = fsatomic::WriteFile(path, *fp + "\n", 0600); !st) {
    return base::Failf("enrol: persist fingerprint {}: {}", path, st.error());
  }
  return fp;
}

}  // namespace quorvex::enrol
