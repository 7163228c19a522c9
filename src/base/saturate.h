#pragma once
// Numbers that arrive from outside (settings, answers, headers, cached
// documents) become durations, ports and indices only through these, so
// that no value, however large or negative, overflows the arithmetic after
// it or divides by zero.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quorvex::base {

// The longest duration a value from outside may become: a century keeps
// clock arithmetic in nanoseconds (now + d, about 2^61 at most) from
// overflowing.
inline constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;

// v clamped to [lo, hi]; lo must not exceed hi.
constexpr std::int64_t Clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::clamp(v, lo, hi);
}

// Whole seconds as a duration, first clamped to [lo, hi] and to at most a
// century either way.
constexpr std::chrono::nanoseconds SaturatingSeconds(std::int64_t s, std::int64_t lo = -kMaxSeconds,
                                                     std::int64_t hi = kMaxSeconds) {
  s = std::clamp(std::clamp(s, lo, hi), -kMaxSeconds, kMaxSeconds);
  return std::chrono::seconds(s);
}

// Milliseconds as a duration, clamped to a century either way.
constexpr std::chrono::nanoseconds SaturatingMillis(std::int64_t ms) {
  return std::chrono::milliseconds(std::clamp(ms, -kMaxSeconds * 1000, kMaxSeconds * 1000));
}

// v reduced into [0, n): n below 1 counts as 1, so the answer is 0 rather
// than a division by zero.
constexpr std::uint64_t IndexIn(std::uint64_t v, std::int64_t n) {
  return n < 1 ? 0 : v % static_cast<std::uint64_t>(n);
}

// The UDP/TCP port of slot v in the range of n ports from base, both
// clamped first so that the range lies within 1..65535: base into that
// span, n into [1, 65536 - base].
constexpr int PortIn(std::uint64_t v, std::int64_t base, std::int64_t n) {
  std::int64_t b = std::clamp<std::int64_t>(base, 1, 65535);
  std::int64_t r = std::clamp<std::int64_t>(n, 1, 65536 - b);
  return static_cast<int>(b + static_cast<std::int64_t>(IndexIn(v, r)));
}

}  // namespace quorvex::base
