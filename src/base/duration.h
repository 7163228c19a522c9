#pragma once
#include <chrono>
#include <string>

namespace quorvex::base {

// Compact duration text: 5s, 1m0s, 1.5s, 500ms, 1.5µs, 0s, 2h3m4.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorvex::base
