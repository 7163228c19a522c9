#include <fmt/format.h>

#include "roles.h"

namespace quorvex::node {

int runEnrol(const base::Context&, config::Config) {
  fmt::print(stderr, "quorvex-node enrol: the enrol role is not built yet\n");
  return 1;
}

}  // namespace quorvex::node
