#pragma once
// Waiting for something another thread or process makes true.
#include <chrono>
#include <functional>
#include <thread>

namespace quorvex::testsupport {

// Only a fault waits the deadline out, so it is set for the slowest caller:
// a whole node (agent, units, ffmpeg, control plane) on a 2-core machine
// shared with other builds and suites can take tens of seconds to act.
// Callers that want a fault reported sooner pass their own.
inline constexpr std::chrono::seconds kEventuallyDeadline{90};

// Polls cond every 20 ms until it holds or the deadline passes; the last
// answer, taken at the deadline, decides.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration deadline = kEventuallyDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace quorvex::testsupport
