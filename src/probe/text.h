#pragma once
// Text and number helpers shared by the probes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::probe {

// ASCII white space at both ends removed.
std::string_view trim(std::string_view s);
// The text split at every "\r?\n"; a trailing separator ends the last line
// without adding an empty one.
std::vector<std::string_view> splitLines(std::string_view s);
// The first line that is non-blank after trimming, trimmed; empty when none.
std::string_view firstLine(std::string_view s);

// x * 100 rounded half away from zero, then / 100.
double round2(double x);
// The nearest whole number, halves away from zero; absent when it is not
// finite or does not fit (a tool reporting more used than total).
std::optional<std::int64_t> roundPct(double x);
// A decimal integer with an optional sign and nothing else, else absent.
std::optional<std::int64_t> intOrNull(std::string_view text);
std::int64_t atoiOrZero(std::string_view text);
// A finite decimal number through round2, else absent.
std::optional<double> parseFloat2(std::string_view text);

}  // namespace quorvex::probe
