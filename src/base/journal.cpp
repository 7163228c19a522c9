/*
 * Serialises fields in the order given, choosing the form of each by its value.
 */
#include "base/journal.h"

#include <cstdint>

namespace quorvex::base {

std::string EncodeJournalEntry(std::span<const JournalField> fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f.name;
    if (f.value.find('\n') == std::string_view::npos) {
      out += '=';
    } else {
      out += '\n';
      auto n = static_cast<std::uint64_t>(f.value.size());
      // Lowest byte first: a length of 258 becomes 02 01 and six zero bytes.
      for (int i = 0; i < 8; ++i, n >>= 8) out += static_cast<char>(n & 0xff);
    }
    out += f.value;
    out += '\n';
  }
  return out;
}

}  // namespace quorvex::base
