#pragma once
// What a sampling task takes from the outside: shared by the stream
// monitors, so a test drives each the same way.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/timers.h"
#include "process/run.h"

namespace quorvex::sampling {

// A monitor's window in the whole seconds its tools are given: the fraction
// is dropped, and anything below one second gives 1.
std::int64_t WindowSeconds(base::Clock::duration window);

struct Hooks {
  process::StartFunc Start{};      // required: runs the tools
  base::Timers* timers = nullptr;  // required: paces the samples
  // Where in each interval the samples fall, a fraction in [0, 1) (see
  // StartSampling).
  double phase = 0;
  // Told of every run's outcome with the tool's name ("tsp", "ffmpeg");
  // optional. The node's log and counters hang here.
  std::function<void(std::string_view tool, const process::Outcome&)> Ran{};
  // Whole seconds of Unix time on the timers' clock.
  std::int64_t UnixNow() const;
};

}  // namespace quorvex::sampling
