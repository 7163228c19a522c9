#pragma once
// DVB text (ETSI EN 300 468 annex A) as UTF-8: service and provider names
// and any other string of the SI tables.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex::tsp {

// Decodes a DVB string whatever its bytes: the character table is chosen by
// the first byte (none: the default table, ISO/IEC 6937 with the euro sign);
// control codes are dropped except the line break (0x8A, U+E08A in UCS-2),
// and a byte or table this cannot read becomes U+FFFD. The result is always
// valid UTF-8.
std::string DecodeDvbText(const std::uint8_t* data, std::size_t size);

// Whether text is valid UTF-8 (no overlong forms, surrogates or values over
// U+10FFFF).
bool ValidUtf8(const std::string& text);

}  // namespace quorvex::tsp
