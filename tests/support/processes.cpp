/*
 * Reads /proc to tell tests which processes run, with what environment and how much memory.
 * LiveProcesses walks the numeric directories, while EnvironOf and RssKiB read one file of a given
 * pid. ReadText gives "" for an unreadable file, so a process that has gone yields nothing or 0,
 * not an error.
 */
#include "support/processes.h"

#include <filesystem>
#include <sstream>

#include "support/tempdir.h"

namespace quorvex::testsupport {
namespace {

// A NUL ends each entry, so "a\0b\0" gives a and b with no empty one after them; a last entry
// without its NUL still counts.
std::vector<std::string> splitNul(const std::string& raw) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < raw.size();) {
    auto end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string ProcInfo::CommandLine() const {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

std::vector<ProcInfo> LiveProcesses() {
  namespace fs = std::filesystem;
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(it->path() / "stat");
    // The command name may hold blanks and parentheses: it ends at the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    // Also catches the empty text of a process that has just ended, and keeps substr(close + 2) in
    // range.
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
      continue;
    }
    ProcInfo p;
    p.pid = std::stoi(name);
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> p.ppid >> p.pgrp;
    if (state == "Z") continue;
    p.args = splitNul(ReadText(it->path() / "cmdline"));
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> EnvironOf(pid_t pid) {
  return splitNul(ReadText("/proc/" + std::to_string(pid) + "/environ"));
}

long RssKiB(pid_t pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // stol skips the blanks and stops at the unit: "VmRSS:  1234 kB" gives 1234.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace quorvex::testsupport
