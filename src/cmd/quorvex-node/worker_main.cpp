// The worker image: `quorvex-node ffmpeg <slug>` alone, linked without the
// agent's libraries (see ExecWorkerImage).
#include <sys/prctl.h>

#include "entry.h"
#include "roles.h"

int main(int argc, char** argv) {
  using namespace quorvex::cmd;
  // Still "quorvex-node" to ps, pgrep and top, as the unit started it.
  ::prctl(PR_SET_NAME, "quorvex-node");
  return Main(argc, argv, {{}, {}, &runWorker});
}
