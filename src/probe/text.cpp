/*
 * Cuts text into trimmed pieces and lines and turns such pieces into numbers. The pieces are views
 * into the caller's text and last only as long as it does. Number parsing takes the whole text or
 * nothing, so surrounding space must be trimmed first, and values that do not fit come back
 * absent.
 */
#include "probe/text.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvex::probe {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const re2::RE2& lineSep() {
  static const re2::RE2 re(R"(\r?\n)");
  return re;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  const re2::RE2& re = lineSep();
  std::size_t pos = 0;
  re2::StringPiece sep;
  while (pos < s.size() && re.Match(s, pos, s.size(), re2::RE2::UNANCHORED, &sep, 1)) {
    // sep points into s, so the difference is the separator's offset: in "a\r\nb" it is 1, the
    // line is "a" and pos moves to 3.
    auto at = static_cast<std::size_t>(sep.data() - s.data());
    lines.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  if (pos < s.size()) lines.push_back(s.substr(pos));
  return lines;
}

std::string_view firstLine(std::string_view s) {
  for (std::string_view line : splitLines(trim(s))) {
    line = trim(line);
    if (!line.empty()) return line;
  }
  return {};
}

double round2(double x) { return std::round(x * 100) / 100; }

std::optional<std::int64_t> roundPct(double x) {
  // 2^63 as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  double r = std::round(x);
  // Casting a double that does not fit is undefined, so the range is checked first; -2^63 itself
  // fits, hence the strict comparison on that side.
  if (!std::isfinite(r) || r >= kLimit || r < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> intOrNull(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would accept a second sign in "+-5"; only digits may follow.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // Overflow sets ec; trailing text, as in "12 MiB", leaves end short of the text's end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly.
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::int64_t atoiOrZero(std::string_view text) { return intOrNull(text).value_or(0); }

std::optional<double> parseFloat2(std::string_view text) {
  std::string_view num = text;
  // from_chars takes a leading minus but no plus, so the plus is removed here; "+-1" must not then
  // pass as -1.
  if (!num.empty() && num.front() == '+') {
    num.remove_prefix(1);
    if (!num.empty() && num.front() == '-') return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  // A NaN or infinite load cannot be written as a JSON number.
  if (!std::isfinite(v)) return std::nullopt;
  return round2(v);
}

}  // namespace quorvex::probe
