/*
 * Carries a process from its first argument to a role's exit status: stop signals are blocked, the
 * configuration is loaded, cancellation is tied to the signals, and the chosen role runs with that
 * context. A bad command line or configuration gives status 2 and a failed signal registration 1;
 * otherwise the role's own status is returned. ExecWorkerImage is meant to run before Main, since
 * on success it replaces the whole process.
 */
#include "entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/signals.h"
#include "version.h"

namespace quorvex::cmd {
namespace {

int usage() {
  fmt::print(stderr, "quorvex-node {} ({})\nusage: quorvex-node <agent|ffmpeg {{slug}}|enrol>\n",
             version::kVersion, version::kCommit);
  return 2;
}

}  // namespace

void ExecWorkerImage(char** argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  // Relative to the resolved executable, not the working directory: /usr/bin/quorvex-node gives
  // /usr/lib/quorvex-node/quorvex-node-worker.
  auto image = (self.parent_path() / "../lib/quorvex-node/quorvex-node-worker").lexically_normal();
  if (::access(image.c_str(), X_OK) != 0) {
    fmt::print(stderr, "quorvex-node: no worker image at {}: the worker runs with every library\n",
               image.string());
    return;
  }
  ::execv(image.c_str(), argv);
  // Reached only when execv failed, as success never returns; the caller then carries on in this
  // image.
  fmt::print(stderr, "quorvex-node: exec {}: {}: the worker runs with every library\n",
             image.string(), std::strerror(errno));
}

int Main(int argc, char** argv, const Roles& roles) {
  // Before any thread exists, so that every thread inherits the blocked mask
  // and a stop signal reaches only the signal waiter.
  base::BlockStopSignals();

  if (argc < 2) return usage();

  std::string_view role = argv[1];
  // An unknown role is loaded as Enrol here and refused by the dispatch below, so a configuration
  // error is reported before the usage text.
  auto cfg = config::FromEnv(role == "agent"    ? config::Role::Agent
                             : role == "ffmpeg" ? config::Role::Worker
                                                : config::Role::Enrol);
  if (!cfg) {
    fmt::print(stderr, "quorvex-node: {}\n", cfg.error());
    return 2;
  }
  cfg->AgentVersion = version::kVersion;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto reg = base::SignalRegistration::Register(cancel);
  if (!reg) {
    fmt::print(stderr, "quorvex-node: {}\n", reg.error());
    return 1;
  }

  int status;
  // The second test matters in an image built without this role: calling an empty std::function
  // would throw, so the command falls through to usage().
  if (role == "agent" && roles.agent) {
    status = roles.agent(ctx, std::move(*cfg));
  } else if (role == "enrol" && roles.enrol) {
    status = roles.enrol(ctx, std::move(*cfg));
  } else if (role == "ffmpeg" && roles.worker) {
    if (argc < 3) {
      fmt::print(stderr, "quorvex-node ffmpeg: a channel slug is required\n");
      return 2;
    }
    status = roles.worker(ctx, argv[2], std::move(*cfg));
  } else {
    return usage();
  }
  reg->reset();  // released only once the role has returned
  return status;
}

}  // namespace quorvex::cmd
