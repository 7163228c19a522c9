/*
 * Checks the text that FormatDuration makes of a nanosecond count, from zero to both ends of the
 * int64 range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvex::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, CompactText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Under a minute one unit is used, with a fraction if needed: 1001us gives 1.001ms. From a
  // minute up, zero units stay, so 3600s gives 1h0m0s. The int64 minimum has no positive
  // counterpart, so negating it in that type would overflow.
  const Case cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {500us, "500\xC2\xB5s"},
      {500ms, "500ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-500ms, "-500ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace quorvex::base
