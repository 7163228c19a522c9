#pragma once
// The hardware fingerprint: SHA-256 of the machine's stable identifiers
// (DMI serials, physical NIC MACs, else the machine id), cached beside the
// identity so that it never changes once made.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvex::enrol {

struct Sources {
  std::vector<std::string> dmi;   // in the order of the DMI files
  std::vector<std::string> macs;  // sorted ascending
  std::string machineID;          // possibly empty
};

// Where ReadSources looks; tests point it at a fixture tree.
struct SourcePaths {
  std::string dmiDir = "/sys/class/dmi/id";
  std::string netDir = "/sys/class/net";
  std::string machineIDFile = "/etc/machine-id";
};

using SourcesFunc = std::function<Sources()>;

// Never fails: what cannot be read is absent.
Sources ReadSources(const SourcePaths& paths = {});

// True when the lower-case form of v is a value firmware writes for "none".
bool isPlaceholder(std::string_view v);

// The sorted "dmi=", "mac=" or "machine-id=" lines joined by "\n".
base::Result<std::string> canonicalText(const std::vector<std::string>& dmi,
                                        const std::vector<std::string>& macs,
                                        const std::string& machineID);
// 64 lower-case hex digits of the SHA-256 of the canonical text.
base::Result<std::string> Fingerprint(const std::vector<std::string>& dmi,
                                      const std::vector<std::string>& macs,
                                      const std::string& machineID);

// The cached value (trimmed), or one computed from sources and written with
// mode 0600 when the file is missing, unreadable or blank.
base::Result<std::string> LoadOrComputeFingerprint(const std::string& path,
                                                   const SourcesFunc& sources);

std::vector<std::string> readDMI(const std::string& dir);
std::vector<std::string> readPhysicalNICMACs(const std::string& netDir);
// The file's content trimmed; empty when it cannot be read.
std::string readTrimmed(const std::string& path);

}  // namespace quorvex::enrol
