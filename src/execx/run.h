#pragma once
// One external command with a time limit and its combined output.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// Runs argv[0] with the rest as its arguments until it ends, the limit passes
// or ctx ends, whichever comes first; the child is killed in the last two
// cases. An empty argv fails without running anything.
Outcome RunBounded(const base::Context& ctx, base::Clock::duration limit,
                   const std::vector<std::string>& argv);

}  // namespace quorvex::execx
