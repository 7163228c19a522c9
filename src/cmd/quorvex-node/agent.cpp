// The `agent` role: the process's own set-up, then the assembled node agent
// until the run's context ends.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/log.h"
#include "node/agent.h"
#include "process/spawn.h"
#include "roles.h"
#include "version.h"

namespace quorvex::cmd {

namespace {

// Descriptors kept for the agent's own work (units, monitors, pulls, files)
// whatever the endpoint's clients do.
constexpr std::uint64_t kOwnDescriptors = 256;

// Raises the soft descriptor limit to the hard one: the usual soft default
// of 1024 is far below what the endpoint and the agent's own work need.
// Returns the limit now in force.
std::uint64_t raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // Programs we start get the limit they would have had without us.
  process::SetChildFileLimit(rl);
  if (rl.rlim_cur < rl.rlim_max && rl.rlim_max != RLIM_INFINITY) {
    rlimit want{rl.rlim_max, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

// The endpoint's connection limit: the setting, lowered so that the
// agent's own share of descriptors stays free.
std::size_t connectionLimit(std::int64_t setting, std::uint64_t fileLimit) {
  std::uint64_t room =
      fileLimit > 2 * kOwnDescriptors ? fileLimit - kOwnDescriptors : fileLimit / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(room, std::max<std::int64_t>(setting, 1))));
}

}  // namespace

int runAgent(const base::Context& ctx, config::Config cfg) {
  // Each of the agent's threads would get a malloc arena of its own, each
  // holding its own high-water mark; two serve its little contention.
  ::mallopt(M_ARENA_MAX, 2);
  base::Logger log(fmt::format("quorvex-node[agent {}] ", cfg.NodeID));
  const std::uint64_t fileLimit = raiseFileLimit();
  if (auto st = cfg.RequireIdentity(); !st) {
    fmt::print(stderr, "quorvex-node: {}\n", st.error());
    return 2;
  }
  return node::RunAgent(ctx, cfg,
                        {.maxConnections = connectionLimit(cfg.EndpointMaxConnections, fileLimit),
                         .version = version::kVersion,
                         .commit = version::kCommit},
                        log);
}

}  // namespace quorvex::cmd
