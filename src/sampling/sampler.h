#pragma once
// The pacing shared by the stream monitors: a sample at once, then one per
// tick, never two at a time, without a thread per monitor.
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/timers.h"

namespace quorvex::sampling {

// Takes one sample; calls finished once, on any thread, when it is complete.
using SampleFunc = std::function<void(const base::Context&, std::function<void()> finished)>;

// Takes one sample at once, then one on every tick of a grid of the given
// period (1 s when not above 0): the instants whose time on the timers'
// clock, modulo the period, is phase (a fraction in [0, 1)) of the period,
// from the first after the first sample has finished. Samples never
// overlap: ticks that fall due during a sample collapse into one, taken as
// soon as it finishes. Once ctx has ended and no sample is in progress,
// calls end once. Returns at once.
void StartSampling(const base::Context& ctx, base::Timers& timers, base::Clock::duration period,
                   double phase, SampleFunc sample, std::function<void()> end);

}  // namespace quorvex::sampling
