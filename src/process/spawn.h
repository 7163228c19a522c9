#pragma once
// Starting a program the cheap way: a child that borrows our memory until
// it execs, on a stack this thread keeps for it. glibc's posix_spawn maps
// and unmaps a fresh stack for every child, and the unmap's TLB shootdown
// across the agent's threads costs more than the rest of the start.
#include <sys/resource.h>
#include <sys/types.h>

namespace quorvex::process {

struct SpawnPlan {
  const char* file = nullptr;  // looked up on path when it has no '/'
  const char* path = nullptr;  // the PATH to search; null: "/bin:/usr/bin"
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdoutFd = -1;           // becomes 1 when set
  int stderrFd = -1;           // becomes 2 when set
  bool discardStdout = false;  // /dev/null as 1 unless stdoutFd is set
  bool discardStderr = false;  // /dev/null as 2 unless stderrFd is set
  bool ownGroup = false;
  // SIGKILL when the spawning thread ends: a child that must not outlive us.
  // The thread must live as long as the process (the main thread) for this
  // to mean "with the process".
  bool dieWithParent = false;
};

// Starts the child: standard input from /dev/null, no descriptor beyond 2,
// default dispositions for every signal we handle or ignore, nothing
// blocked. Returns its pid, or -1 with errno set (from the exec when the
// program could not be run; the child is reaped then).
pid_t Spawn(const SpawnPlan& plan);

// The descriptor limit every later child starts with: the soft limit we had
// before raising our own, which a program that did not ask for more must
// not inherit. Call before the first child starts. ThreadSanitizer builds
// cannot apply it.
void SetChildFileLimit(rlimit limit);

}  // namespace quorvex::process
