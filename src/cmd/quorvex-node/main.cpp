// quorvex-node: one executable, three roles chosen by the first argument.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/signals.h"
#include "config/config.h"
#include "roles.h"
#include "version.h"

namespace {

int usage() {
  fmt::print(stderr, "quorvex-node {} ({})\nusage: quorvex-node <agent|ffmpeg {{slug}}|enrol>\n",
             quorvex::version::kVersion, quorvex::version::kCommit);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvex;
  // Before any thread exists, so that every thread inherits the blocked mask
  // and a stop signal reaches only the signal waiter.
  base::BlockStopSignals();

  if (argc < 2) return usage();

  auto cfg = config::FromEnv();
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

  std::string_view role = argv[1];
  int status;
  if (role == "agent") {
    status = node::runAgent(ctx, std::move(*cfg));
  } else if (role == "enrol") {
    status = node::runEnrol(ctx, std::move(*cfg));
  } else if (role == "ffmpeg") {
    if (argc < 3) {
      fmt::print(stderr, "quorvex-node ffmpeg: a channel slug is required\n");
      return 2;
    }
    status = node::runWorker(ctx, argv[2], std::move(*cfg));
  } else {
    return usage();
  }
  reg->reset();  // released only once the role has returned
  return status;
}
