/*
 * Narrows a bounded run to its standard output or nothing, so callers cannot tell a missing
 * program from a failing one.
 */
#include "probe/answer.h"

#include <utility>

#include "process/run.h"

namespace quorvex::probe {

std::optional<std::string> Answer(const base::Context& ctx, std::chrono::milliseconds timeout,
                                  const std::vector<std::string>& argv) {
  auto o = process::RunBounded(ctx, timeout, argv, process::Output::Stdout);
  if (!o.err.ok()) return std::nullopt;
  return std::move(o.output);
}

}  // namespace quorvex::probe
