/*
 * Runs an external command under a deadline and turns the result into an Outcome; also holds
 * whole-second time helpers.
 */
#include "execx/run.h"

#include <utility>

#include "base/subprocess.h"

namespace quorvex::execx {

std::int64_t WindowSeconds(base::Clock::duration window) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  return s < 1 ? 1 : s;
}

std::int64_t Hooks::UnixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             timers->Time().WallNow().time_since_epoch())
      .count();
}

Outcome RunBounded(const base::Context& ctx, base::Clock::duration limit,
                   const std::vector<std::string>& argv) {
  if (argv.empty()) return {"", base::Error("execx: empty command"), false};
  auto [child, cancel] = base::WithTimeout(ctx, limit);
  base::SpawnOptions opts;
  opts.argv = argv;
  opts.stderrToStdout = true;
  auto c = base::Capture(child, std::move(opts));
  // Read before cancel(), since cancelling ends child too and every run would then look cut short.
  const bool cut = child.Done();  // ended by the limit or ctx, not by the program
  cancel();
  // A failed start counts as started only if the context had already ended.
  if (!c) return {"", c.error(), cut};
  Outcome o{std::move(c->out), {}};
  if (!c->status.ok()) o.err = c->status.Err();
  return o;
}

}  // namespace quorvex::execx
