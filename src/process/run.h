#pragma once
// One external command with a time limit and its output.
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvex::process {

// What a run keeps of the program's output.
enum class Output {
  Combined,  // standard output and standard error together, in the order written
  Stdout,    // standard output; standard error goes where ours goes
};

struct Outcome {
  // What the run kept of the output (see Output); kept even when the run
  // failed.
  std::string output;
  // ok() after a zero exit; otherwise the failure to start, the non-zero
  // exit ("exit status 3") or the kill ("signal: killed").
  base::Error err;
  // False when the program could not be started at all (missing, not
  // executable): the run then says nothing about what it was to measure. A
  // run whose context ended before its start counts as started and cut
  // short.
  bool started = true;
};

// Receives the outcome of one run.
using Done = std::function<void(Outcome)>;

// Starts one bounded run (as RunBounded runs it) and hands its outcome to
// done once, on any thread, possibly before returning.
using StartFunc = std::function<void(const base::Context&, base::Clock::duration,
                                     std::vector<std::string>, Done)>;

// Runs argv[0] with the rest as its arguments until it ends, the limit passes
// or ctx ends, whichever comes first; in the last two cases the child is
// killed with everything it started. An empty argv fails without running
// anything.
Outcome RunBounded(const base::Context& ctx, base::Clock::duration limit,
                   const std::vector<std::string>& argv, Output output = Output::Combined);

}  // namespace quorvex::process
