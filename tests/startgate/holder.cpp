// startgate_holder <dir> <slot> [child]: takes the slot, prints "held" (or
// "busy" and exits 1), then keeps it until the process is killed. With
// "child", it first starts `sleep 1000` by plain fork and exec, which closes
// no descriptor, and prints "held <pid of the child>" once the child runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "startgate/gate.h"

namespace {

// The child's pid once it has replaced itself with sleep, or -1.
pid_t startSleeper() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char c;
  // End of file once the exec has closed the child's copy of the write end.
  while (::read(ready[0], &c, 1) < 0) {
  }
  ::close(ready[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "child") == 0)) {
    std::fprintf(stderr, "usage: startgate_holder <dir> <slot> [child]\n");
    return 2;
  }
  int slot = std::atoi(argv[2]);
  auto gate = quorvex::startgate::Store::New(argv[1], slot + 1);
  auto release = gate.TrySlot(slot);
  if (!release) {
    std::puts("busy");
    return 1;
  }
  if (argc == 4) {
    pid_t child = startSleeper();
    if (child < 0) return 1;
    std::printf("held %d\n", static_cast<int>(child));
  } else {
    std::puts("held");
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
