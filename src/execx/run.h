#pragma once
// One external command with a time limit and its combined output.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvex::execx {

struct Outcome {
  // Standard output and standard error together, in the order written; kept
  // even when the run failed.
  std::string output;
  // ok() after a zero exit; otherwise the failure to start, the non-zero
  // exit ("exit status 3") or the kill ("signal: killed").
  base::Error err;
};

// A monitor's window in the whole seconds its tools are given: the fraction
// is dropped, and anything below one second gives 1.
std::int64_t WindowSeconds(base::Clock::duration window);

// What a sampling task takes from the outside; empty members use the real
// thing. Shared by the stream monitors, so a test drives each the same way.
struct Hooks {
  std::function<Outcome(const base::Context&, base::Clock::duration,
                        const std::vector<std::string>&)>
      RunBounded{};
  // Paces the samples and gives their Unix time; null: the process clocks.
  base::TimeSource* time = nullptr;

  // RunBounded, or the real bounded run.
  Outcome Run(const base::Context& ctx, base::Clock::duration limit,
              const std::vector<std::string>& argv) const;
  base::TimeSource& Time() const;
  // Whole seconds of Unix time.
  std::int64_t UnixNow() const;
};

// Runs argv[0] with the rest as its arguments until it ends, the limit passes
// or ctx ends, whichever comes first; in the last two cases the child is
// killed with everything it started. An empty argv fails without running anything.
Outcome RunBounded(const base::Context& ctx, base::Clock::duration limit,
                   const std::vector<std::string>& argv);

}  // namespace quorvex::execx
