// The worker image: `quorvex-node ffmpeg <slug>` alone, linked without the
// agent's libraries (see ExecWorkerImage).
#include "entry.h"
#include "roles.h"

int main(int argc, char** argv) {
  using namespace quorvex::node;
  return Main(argc, argv, {{}, {}, &runWorker});
}
