#include <fmt/format.h>

#include "roles.h"

namespace quorvex::node {

int runWorker(const base::Context&, const std::string&, config::Config) {
  fmt::print(stderr, "quorvex-node ffmpeg: the worker role is not built yet\n");
  return 1;
}

}  // namespace quorvex::node
