#include "process/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#define QUORVEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEX_TSAN 1
#endif
#endif
#ifndef QUORVEX_TSAN
#define QUORVEX_TSAN 0
#endif

namespace quorvex::process {
namespace {

// Written once before the first child, read by every spawn after it.
std::atomic<bool> childLimitSet{false};
rlimit childLimit{};

}  // namespace

void SetChildFileLimit(rlimit limit) {
  childLimit = limit;
  childLimitSet.store(true, std::memory_order_release);
}

#if !QUORVEX_TSAN
namespace {

constexpr std::size_t kStackSize = 64 * 1024;
constexpr std::size_t kPathMax = 4096;

// The kernel's sigaction, for the raw call.
struct kernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

struct shared {
  const SpawnPlan* plan;
  pid_t parent;         // our pid, to tell whether the child was orphaned
  const rlimit* files;  // the descriptor limit to restore, or null
  volatile int error;   // written by the child before it gives up
};

// Runs in the child, on our memory, while our thread waits: raw system calls
// only. A library call could take a lock our other threads hold, and the
// sanitizers' interceptors would run in a process they do not know. The
// code lives in a section of its own, so a test can list what it calls.
#define QUORVEX_RAW \
  __attribute__((no_sanitize("address", "thread", "undefined"), section(".text.quorvex_child")))

// Byte loops read through volatile, so the compiler cannot turn them into
// calls of strlen or memcpy.
QUORVEX_RAW std::size_t rawLength(const char* s) {
  const volatile char* v = s;
  std::size_t n = 0;
  while (v[n] != '\0') ++n;
  return n;
}

QUORVEX_RAW void rawCopy(char* to, const char* from, std::size_t n) {
  const volatile char* v = from;
  for (std::size_t i = 0; i < n; ++i) to[i] = v[i];
}

// A system call without the C library: the result, or -errno. The
// library's syscall() would write errno through a call of its own.
QUORVEX_RAW long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#else
  long ret = ::syscall(n, a, b, c, d);
  return ret < 0 ? -errno : ret;
#endif
}

// Whether a raw call succeeded; its error in err when not.
QUORVEX_RAW bool did(long rc, int& err) {
  if (rc >= 0) return true;
  err = static_cast<int>(-rc);
  return false;
}

QUORVEX_RAW bool moveTo(int fd, int target, int& err) {
  if (fd == target) return did(raw(SYS_fcntl, fd, F_SETFD, 0), err);  // keep it across exec
  long rc = raw(SYS_dup3, fd, target, 0);
  return did(rc, err);
}

QUORVEX_RAW bool devNullAs(int target, int flags, int& err) {
  long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags);
  if (!did(fd, err)) return false;
  if (fd == target) return true;
  bool ok = moveTo(static_cast<int>(fd), target, err);
  raw(SYS_close, fd);
  return ok;
}

QUORVEX_RAW void execAll(const SpawnPlan& p, int& err) {
  const char* f = p.file;
  bool slash = false;
  for (const volatile char* c = f; *c != '\0'; ++c) slash = slash || *c == '/';
  if (slash) {
    did(raw(SYS_execve, reinterpret_cast<long>(f), reinterpret_cast<long>(p.argv),
            reinterpret_cast<long>(p.envp)),
        err);
    return;
  }
  const std::size_t flen = rawLength(f);
  char buf[kPathMax];
  bool denied = false;
  const char* dir = p.path ? p.path : "/bin:/usr/bin";
  for (;;) {
    const volatile char* end = dir;
    while (*end != '\0' && *end != ':') ++end;
    std::size_t dlen = static_cast<std::size_t>(end - dir);
    if (dlen + 1 + flen + 1 <= sizeof buf) {
      std::size_t n = 0;
      if (dlen == 0) {
        buf[n++] = '.';  // an empty entry is the working directory
      } else {
        rawCopy(buf, dir, dlen);
        n = dlen;
      }
      buf[n++] = '/';
      rawCopy(buf + n, f, flen + 1);
      int e = 0;
      did(raw(SYS_execve, reinterpret_cast<long>(buf), reinterpret_cast<long>(p.argv),
              reinterpret_cast<long>(p.envp)),
          e);
      if (e == EACCES) {
        denied = true;
      } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
        err = e;
        return;
      }
    }
    if (*end == '\0') break;
    dir = const_cast<const char*>(end) + 1;
  }
  err = denied ? EACCES : ENOENT;
}

QUORVEX_RAW int childMain(void* arg) {
  auto* s = static_cast<shared*>(arg);
  const SpawnPlan& p = *s->plan;
  int err = 0;
  // A handler of ours must not run here, and what we ignore the program
  // must not inherit: every signal goes back to its default. Our thread
  // blocked them all before the clone.
  kernelSigaction dfl{};
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(std::uint64_t));
  }
  // The descriptor table is still ours: copy it here, in the child's time,
  // rather than in the clone, in the agent's.
  bool ok = did(raw(SYS_unshare, CLONE_FILES), err);
  if (ok && p.dieWithParent) {
    ok = did(raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL), err);
    // Had we already died, the child would be init's: then it stops here.
    if (ok && raw(SYS_getppid) != s->parent) {
      ok = false;
      err = ESRCH;
    }
  }
  if (ok && s->files != nullptr) {
    ok = did(raw(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(s->files), 0), err);
  }
  ok = ok && (!p.ownGroup || did(raw(SYS_setpgid, 0, 0), err)) && devNullAs(0, O_RDONLY, err);
  if (ok && p.stdoutFd >= 0) ok = moveTo(p.stdoutFd, 1, err);
  if (ok && p.stdoutFd < 0 && p.discardStdout) ok = devNullAs(1, O_WRONLY, err);
  if (ok && p.stderrFd >= 0) ok = moveTo(p.stderrFd, 2, err);
  if (ok && p.stderrFd < 0 && p.discardStderr) ok = devNullAs(2, O_WRONLY, err);
  if (ok) ok = did(raw(SYS_close_range, 3, ~0U, 0), err);
  std::uint64_t none = 0;
  if (ok) {
    ok = did(raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none),
             err);
  }
  if (ok) execAll(p, err);
  s->error = err != 0 ? err : EINVAL;
  raw(SYS_exit, 127);
  return 127;
}

// The child's stack: one per spawning thread, which waits while it is used.
char* stackTop() {
  thread_local std::unique_ptr<char[]> stack;
  // Not zeroed: only the pages a child touches cost memory.
  if (!stack) stack = std::make_unique_for_overwrite<char[]>(kStackSize);
  // The top, aligned as the ABI wants a fresh stack.
  auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kStackSize);
  return reinterpret_cast<char*>(top & ~std::uintptr_t{15});
}

}  // namespace
#endif

#if QUORVEX_TSAN

// ThreadSanitizer cannot follow a child that shares our memory: its runtime
// state would be the parent thread's. Its builds start children through
// glibc, which it knows, with the same result.
pid_t Spawn(const SpawnPlan& plan) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (plan.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, plan.stdoutFd, STDOUT_FILENO);
  } else if (plan.discardStdout) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (plan.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, plan.stderrFd, STDERR_FILENO);
  } else if (plan.discardStderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, plan.file, &actions, &attr, plan.argv, plan.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

#else

pid_t Spawn(const SpawnPlan& plan) {
  const bool limit = childLimitSet.load(std::memory_order_acquire);
  shared s{&plan, ::getpid(), limit ? &childLimit : nullptr, 0};
  char* top = stackTop();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VFORK: we resume once the child has exec'd or given up.
  pid_t pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &s);
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    errno = e;
    return -1;
  }
  if (s.error != 0) {
    int err = s.error;
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return -1;
  }
  return pid;
}

#endif

}  // namespace quorvex::process
