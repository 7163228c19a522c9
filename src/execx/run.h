#pragma once
// One external command with a time limit and its combined output.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timers.h"

namespace quorvex::execx {

struct Outcome {
  // Standard output and standard error together, in the order written; kept
  // even when the run failed.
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

// A monitor's window in the whole seconds its tools are given: the fraction
// is dropped, and anything below one second gives 1.
std::int64_t WindowSeconds(base::Clock::duration window);

// Receives the outcome of one run.
using Done = std::function<void(Outcome)>;

// Starts one bounded run (as RunBounded runs it) and hands its outcome to
// done once, on any thread, possibly before returning.
using StartFunc = std::function<void(const base::Context&, base::Clock::duration,
                                     std::vector<std::string>, Done)>;

// What a sampling task takes from the outside. Shared by the stream
// monitors, so a test drives each the same way.
struct Hooks {
  StartFunc Start{};               // required: runs the tools
  base::Timers* timers = nullptr;  // required: paces the samples
  // Where in each interval the samples fall, a fraction in [0, 1) (see
  // StartSampling).
  double phase = 0;
  // Told of every run's outcome with the tool's name ("tsp", "ffmpeg");
  // optional. The node's log and counters hang here.
  std::function<void(std::string_view tool, const Outcome&)> Ran{};
  // Whole seconds of Unix time on the timers' clock.
  std::int64_t UnixNow() const;
};

// Runs argv[0] with the rest as its arguments until it ends, the limit passes
// or ctx ends, whichever comes first; in the last two cases the child is
// killed with everything it started. An empty argv fails without running anything.
Outcome RunBounded(const base::Context& ctx, base::Clock::duration limit,
                   const std::vector<std::string>& argv);

}  // namespace quorvex::execx
