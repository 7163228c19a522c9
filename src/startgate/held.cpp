/*
 * Counts held slots by matching two views of the same files: the device and inode of each FLOCK
 * entry in the lock table, and those that stat reports for each slot path. It opens no slot file,
 * so counting neither creates nor locks one.
 */
#include "startgate/held.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace quorvex::startgate {

namespace {

using FileID = std::tuple<unsigned, unsigned, unsigned long long>;  // major, minor, inode

// "MAJ:MIN:INODE", the device numbers in hex.
std::optional<FileID> parseFileID(std::string_view f) {
  // "fd:00:1234" gives {253, 0, 1234}: the inode is decimal, unlike the device numbers. A part
  // that is empty or has trailing characters makes the whole field invalid.
  auto c1 = f.find(':');
  auto c2 = c1 == std::string_view::npos ? c1 : f.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  unsigned maj = 0, min = 0;
  unsigned long long ino = 0;
  auto hex = [](std::string_view s, unsigned& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::string_view is = f.substr(c2 + 1);
  auto r = std::from_chars(is.data(), is.data() + is.size(), ino);
  if (!hex(f.substr(0, c1), maj) || !hex(f.substr(c1 + 1, c2 - c1 - 1), min) ||
      r.ec != std::errc() || r.ptr != is.data() + is.size()) {
    return std::nullopt;
  }
  return FileID{maj, min, ino};
}

}  // namespace

int HeldSlots(const Store& s, std::string_view procLocks) {
  // Granted flock locks; "->" lines are waiters, which hold nothing.
  std::set<FileID> locked;
  std::istringstream in{std::string(procLocks)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, kind, mode, access, pid, file;
    // In a waiter's line "->" lands in kind and pushes FLOCK one word on, so the test fails.
    if (!(f >> id >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    if (auto fid = parseFileID(file)) locked.insert(*fid);
  }
  int held = 0;
  for (int i = 0; i < s.slots(); ++i) {
    struct stat st {};
    if (::stat(s.SlotPath(i).c_str(), &st) != 0) continue;
    if (locked.contains(FileID{major(st.st_dev), minor(st.st_dev), st.st_ino})) ++held;
  }
  return held;
}

}  // namespace quorvex::startgate
