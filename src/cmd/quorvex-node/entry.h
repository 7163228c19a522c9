#pragma once
// What every image of the executable does before and after its role: the
// stop signals, the configuration, the dispatch on the first argument.
#include <functional>
#include <string>

#include "base/context.h"
#include "config/config.h"

namespace quorvex::cmd {

// The roles an image holds; an empty one is not in it.
struct Roles {
  std::function<int(const base::Context&, config::Config)> agent;
  std::function<int(const base::Context&, config::Config)> enrol;
  std::function<int(const base::Context&, const std::string&, config::Config)> worker;
};

int Main(int argc, char** argv, const Roles& roles);

// `quorvex-node ffmpeg <slug>` becomes the worker image installed beside
// the executable (<dir>/../lib/quorvex-node/quorvex-node-worker): a worker
// then carries none of the agent's libraries (TLS, HTTP, curl and what it
// pulls in), whose relocated pages alone outweigh the worker's own memory.
// Same process, same arguments and environment. Returns only when there is
// no such image or it cannot be run; the role then runs here.
void ExecWorkerImage(char** argv);

}  // namespace quorvex::cmd
