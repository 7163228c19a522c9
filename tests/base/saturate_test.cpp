/*
 * Checks the helpers that bring arbitrary 64-bit numbers into a usable range without overflow.
 * Durations stop at a fixed limit on either side, ports stay within 1 to 65535, and indices stay
 * below the size given.
 */
#include "base/saturate.h"

#include <climits>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quorvex::base {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Also the limit for milliseconds, and it holds even when a caller passes a wider range.
constexpr std::chrono::nanoseconds kCentury = std::chrono::seconds(kMaxSeconds);

// Ten billion seconds would be 1e19 nanoseconds, past the int64 maximum of about 9.22e18, so the
// limit has to apply before the unit is converted.
TEST(Saturate, DurationsFromOutside) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds got, want;
  } cases[] = {
      {"seconds as is", SaturatingSeconds(120), 120s},
      {"seconds 1e9", SaturatingSeconds(1'000'000'000), 1'000'000'000s},
      {"seconds 1e10", SaturatingSeconds(10'000'000'000), kCentury},
      {"seconds max", SaturatingSeconds(kMax), kCentury},
      {"seconds min", SaturatingSeconds(kMin), -kCentury},
      {"seconds negative in range", SaturatingSeconds(-5, 1, 3600), 1s},
      {"seconds 1e10 in range", SaturatingSeconds(10'000'000'000, 1, 3600), 3600s},
      {"seconds max in range", SaturatingSeconds(kMax, 1, 3600), 3600s},
      {"seconds range wider than a century", SaturatingSeconds(kMax, 0, kMax), kCentury},
      {"millis as is", SaturatingMillis(1500), 1500ms},
      {"millis max", SaturatingMillis(kMax), kCentury},
      {"millis min", SaturatingMillis(kMin), -kCentury},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Still far from overflow once added to a clock reading.
  auto later = std::chrono::steady_clock::now() + SaturatingSeconds(kMax);
  EXPECT_GT(later, std::chrono::steady_clock::now());
}

// The offset is v modulo the range, after the range is cut to the ports left above the base. From
// 40000 that leaves 65535 - 40000 + 1 = 25536. A range of zero or less gives the base itself, and
// a base below 1 is raised to 1.
TEST(Saturate, PortsAndIndices) {
  struct Case {
    std::uint64_t v;
    std::int64_t base, range;
    int want;
  } cases[] = {
      {8578, 40000, 20000, 48578},
      {0xFFFFFFFF, 40000, 20000, 40000 + 0xFFFFFFFF % 20000},
      {7, 40000, 0, 40000},
      {7, 40000, -5, 40000},
      // 2^32 used to turn into a range of 0 after a 32-bit cast.
      {7, 40000, 1LL << 32, 40007},
      {0xFFFFFFFF, 40000, 1LL << 32, 40000 + 0xFFFFFFFF % 25536},
      {0xFFFFFFFF, 40000, (1LL << 32) + 1, 40000 + 0xFFFFFFFF % 25536},
      {0xFFFFFFFF, 40000, kMax, 40000 + 0xFFFFFFFF % 25536},
      // A base near INT_MAX must not overflow the port: it ends at 65535.
      {12345, INT_MAX - 1, 20000, 65535},
      {12345, kMax, kMax, 65535},
      {12345, kMin, 1, 1},
      {0xFFFFFFFF, 1, kMax, 1 + 0xFFFFFFFF % 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortIn(c.v, c.base, c.range), c.want) << c.v << " " << c.base << " " << c.range;
  }
  // A size of zero or less gives index 0 instead of a division by zero, so callers must still
  // check for an empty list. Otherwise it is the remainder: 12 % 5 = 2.
  EXPECT_EQ(IndexIn(12, 0), 0u);
  EXPECT_EQ(IndexIn(12, -1), 0u);
  EXPECT_EQ(IndexIn(12, 5), 2u);
  EXPECT_EQ(IndexIn(12, kMax), 12u);
  EXPECT_EQ(Clamp(kMax, 0, 10), 10);
  EXPECT_EQ(Clamp(kMin, 0, 10), 0);
}

}  // namespace
}  // namespace quorvex::base
