#include "tsmonitor/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <re2/re2.h>

#include "base/json.h"

namespace quorvex::tsmonitor {
namespace {

using base::json::Value;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal number from the whole text, or nullopt.
std::optional<double> parseDecimal(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// A member read as a number: JSON numbers as they are, numeric strings
// parsed, anything else (a missing member included) 0.
double toFloat(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parseDecimal(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The fraction dropped; values beyond the integer range saturate and NaN
// reads as 0, so no report can make the conversion undefined.
std::int64_t truncInt(double d) {
  if (std::isnan(d)) return 0;
  constexpr double lim = 9.2e18;
  if (d >= lim) return std::numeric_limits<std::int64_t>::max();
  if (d <= -lim) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A count or rate the report gives: a negative one is a broken report and
// reads as 0, so it can neither lower a sum nor pass for a bitrate.
std::int64_t truncCount(double d) { return std::max<std::int64_t>(0, truncInt(d)); }

bool isTrue(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const RE2& volumeRE() {
  static const RE2 re(R"((?i)mean_volume:\s*(-?[\d.]+) dB)");
  return re;
}

}  // namespace

std::optional<Analysis> ParseAnalysis(std::string_view text) {
  auto doc = base::json::Parse(trim(text));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ts = doc->find("ts");
  if (ts == doc->end() || !ts->is_object()) return std::nullopt;
  static const Value empty = Value::array();
  auto list = [&](const char* key) -> const Value& {
    auto it = doc->find(key);
    return it != doc->end() && it->is_array() ? *it : empty;
  };
  const Value& pids = list("pids");
  const Value& services = list("services");

  Analysis a;
  a.bitrateKbps = truncCount(toFloat(*ts, "bitrate") / 1000 + 0.5);
  a.pmtPresent = !services.empty();
  for (const Value& p : pids) {
    if (!p.is_object()) continue;
    if (truncInt(toFloat(p, "id")) == 0) a.patPresent = true;
    if (isTrue(p, "pmt")) a.pmtPresent = true;
    if (isTrue(p, "unreferenced")) continue;
    auto pk = p.find("packets");
    if (pk != p.end() && pk->is_object() &&
        __builtin_add_overflow(a.ccErrors, truncCount(toFloat(*pk, "discontinuities")),
                               &a.ccErrors)) {
      a.ccErrors = std::numeric_limits<std::int64_t>::max();
    }
  }
  return a;
}

std::optional<bool> ParseSilence(std::string_view text, double thresholdDbfs) {
  re2::StringPiece num;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), volumeRE(), &num)) {
    return std::nullopt;
  }
  auto v = parseDecimal(std::string_view(num.data(), num.size()));
  if (!v) return std::nullopt;
  return thresholdDbfs >= *v;
}

}  // namespace quorvex::tsmonitor
