/*
 * Copies text while replacing listed characters; the first matching entry wins, and an unlisted
 * character passes through unchanged.
 */
#include "base/escape.h"

#include <algorithm>

namespace quorvex::base {

void AppendEscaped(std::string& out, std::string_view s, std::span<const Escape> escapes) {
  for (char c : s) {
    auto it = std::ranges::find(escapes, c, &Escape::c);
    if (it != escapes.end()) {
      out += it->with;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace quorvex::base
