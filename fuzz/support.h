#pragma once
// Helpers shared by the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace quorvex::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text cut at every sep, at most maxParts pieces (the last keeps the rest).
std::vector<std::string_view> Split(std::string_view text, std::string_view sep,
                                    std::size_t maxParts);

// A directory of this process under /dev/shm (else /tmp), made once.
const std::string& ScratchDir();

// Writes bytes to ScratchDir()/name and returns the path.
std::string WriteScratch(const std::string& name, std::string_view bytes);

// A logger that drops every line: the targets log on every input.
base::Logger QuietLogger();

// Aborts with the message: a broken invariant is a finding like a crash.
[[noreturn]] void Fail(std::string_view what);

}  // namespace quorvex::fuzz
