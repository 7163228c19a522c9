// quorvex-node: one executable, three roles chosen by the first argument.
#include <string_view>

#include "entry.h"
#include "roles.h"

int main(int argc, char** argv) {
  using namespace quorvex::cmd;
  if (argc >= 3 && std::string_view(argv[1]) == "ffmpeg") ExecWorkerImage(argv);
  return Main(argc, argv, {&runAgent, &runEnrol, &runWorker});
}
