#include <utility>

#include "base/subprocess.h"
#include "probe/text.h"

namespace quorvex::probe {

RunResult run(const base::Context& ctx, std::chrono::milliseconds timeout,
              std::vector<std::string> argv) {
  auto [bounded, cancel] = base::WithTimeout(ctx, timeout);
  base::SpawnOptions opts;
  opts.argv = std::move(argv);
  auto captured = base::Capture(bounded, std::move(opts));
  cancel();
  // Whatever a killed or failing program printed first is not an answer.
  if (!captured || !captured->status.ok()) return {};
  return {true, std::move(captured->out)};
}

}  // namespace quorvex::probe
