/*
 * Backs the fuzz targets: cuts an input into pieces, puts pieces into real files for code that
 * reads paths, and ends the process when an invariant fails.
 */
#include "support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvex::fuzz {

std::vector<std::string_view> Split(std::string_view text, std::string_view sep,
                                    std::size_t maxParts) {
  std::vector<std::string_view> parts;
  // Counts the piece still to be pushed after the loop, so maxParts 2 turns "a%b%c" cut at "%"
  // into "a" and "b%c".
  while (parts.size() + 1 < maxParts) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  // Runs for empty text too, so there is always at least one piece.
  parts.push_back(text);
  return parts;
}

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::filesystem::path root = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    // The process id keeps parallel fuzzers out of each other's files.
    auto d = root / ("quorvex-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

std::string WriteScratch(const std::string& name, std::string_view bytes) {
  std::string path = ScratchDir() + "/" + name;
  // The temporary stream closes when the statement ends, so the bytes are flushed before a caller
  // opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  return path;
}

base::Logger QuietLogger() {
  return base::Logger(
      "", [](std::string_view) {}, [] { return std::chrono::system_clock::time_point{}; });
}

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace quorvex::fuzz
