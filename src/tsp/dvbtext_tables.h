#pragma once
// Data of the DVB text decoder (dvbtext.cpp); see dvbtext_tables.cpp.
#include <array>
#include <cstdint>

namespace quorvex::tsp::dvbtables {

// kIso8859[part][byte - 0xA0]; rows 0 and 12 are unused (no such parts).
extern const std::array<std::array<std::uint16_t, 96>, 16> kIso8859;

struct Composed {
  std::uint8_t mark;  // the ISO/IEC 6937 non-spacing diacritic, 0xC1-0xCF
  char base;
  std::uint16_t letter;
};
// Sorted by mark, then base.
extern const std::array<Composed, 251> kComposed;

}  // namespace quorvex::tsp::dvbtables
