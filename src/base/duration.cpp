/*
 * Turns a nanosecond count into short text with integer arithmetic alone, so no digit is lost to
 * rounding.
 */
#include "base/duration.h"

#include <cstdint>

namespace quorvex::base {

namespace {
// Appends v / 10^prec with trailing zeros of the fraction dropped.
void appendFrac(std::string& out, std::uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  // Digits come off from the lowest up and are kept from the first non-zero one on. For v = 1500
  // and prec = 3 they are 0, 0, 5, which leaves v = 1 and gives "1.5".
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (printed) {
    out += '.';
    out += frac;
  }
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Magnitude as unsigned so the most negative value does not overflow.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out = neg ? "-" : "";
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      appendFrac(out, u, 0);
      out += "ns";
    } else if (u < 1'000'000ULL) {
      appendFrac(out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secsWhole = u / 1'000'000'000ULL;
  std::uint64_t fracNs = u % 1'000'000'000ULL;
  std::uint64_t h = secsWhole / 3600;
  std::uint64_t m = (secsWhole / 60) % 60;
  std::uint64_t s = secsWhole % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are printed, minutes are too, even at zero: 3600 s gives "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // Seconds and fraction are joined again: 4 s and 500000000 ns print as "4.5".
  appendFrac(out, s * 1'000'000'000ULL + fracNs, 9);
  out += "s";
  return out;
}

}  // namespace quorvex::base
