#pragma once
// Character escaping for text formats that replace single characters
// (exposition labels, HTML attributes).
#include <span>
#include <string>
#include <string_view>

namespace quorvex::base {

// One character and what stands for it.
struct Escape {
  char c;
  std::string_view with;
};

// Appends s to out, each character listed in escapes replaced by its text.
void AppendEscaped(std::string& out, std::string_view s, std::span<const Escape> escapes);

}  // namespace quorvex::base
