/*
 * Loads recorded tool output byte for byte, keeping CR line ends; a file that cannot be opened
 * fails the running test and yields empty text.
 */
#pragma once
// The recorded tool outputs under tests/fixtures/probe.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvex::probe::testing {

inline std::string fixture(std::string_view rel) {
  std::string path = std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/probe/" + std::string(rel);
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing fixture " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

}  // namespace quorvex::probe::testing
