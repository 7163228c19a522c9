#include <fmt/format.h>

#include "roles.h"

namespace quorvex::node {

int runAgent(const base::Context&, config::Config) {
  fmt::print(stderr, "quorvex-node agent: the agent role is not built yet\n");
  return 1;
}

}  // namespace quorvex::node
