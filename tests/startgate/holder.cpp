// startgate_holder <dir> <slot>: takes the slot, prints "held" (or "busy"
// and exits 1), then keeps it until the process is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "startgate/gate.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: startgate_holder <dir> <slot>\n");
    return 2;
  }
  int slot = std::atoi(argv[2]);
  auto gate = quorvex::startgate::Store::New(argv[1], slot + 1);
  auto release = gate.TrySlot(slot);
  std::puts(release ? "held" : "busy");
  std::fflush(stdout);
  if (!release) return 1;
  for (;;) ::pause();
}
