/*
 * Puts a time limit under the caller's context, captures the child's output and folds start
 * failures and exit statuses into one Outcome.
 */
#include "process/run.h"

#include <utility>

#include "process/subprocess.h"

namespace quorvex::process {

Outcome RunBounded(const base::Context& ctx, base::Clock::duration limit,
                   const std::vector<std::string>& argv, Output output) {
  if (argv.empty()) return {"", base::Error("process: empty command"), false};
  auto [child, cancel] = base::WithTimeout(ctx, limit);
  SpawnOptions opts;
  opts.argv = argv;
  opts.stderrToStdout = output == Output::Combined;
  auto c = Capture(child, std::move(opts));
  // Must be read before cancel(), which ends child itself and would make every run look cut short.
  const bool cut = child.Done();  // ended by the limit or ctx, not by the program
  cancel();
  if (!c) return {"", c.error(), cut};
  Outcome o{std::move(c->out), {}};
  if (!c->status.ok()) o.err = c->status.Err();
  return o;
}

}  // namespace quorvex::process
