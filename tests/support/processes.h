#pragma once
// The machine's processes as /proc shows them, for tests that look for what
// a node started and what it left behind.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvex::testsupport {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::string comm;  // as /proc/<pid>/stat has it: at most 15 bytes
  std::vector<std::string> args;
  // The arguments with blanks between them.
  std::string CommandLine() const;
};

// Every process but the zombies; one that ends while it is read is left out.
std::vector<ProcInfo> LiveProcesses();
// The NAME=value entries of pid's environment; none when it cannot be read.
std::vector<std::string> EnvironOf(pid_t pid);
// pid's resident set in KiB (VmRSS), 0 when it cannot be read.
long RssKiB(pid_t pid);

}  // namespace quorvex::testsupport
