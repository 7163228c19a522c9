#pragma once
// The text of a captured record document under tests/fixtures/contract.
#include <fstream>
#include <sstream>
#include <string>

namespace quorvex::contract::testing {

inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/contract/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvex::contract::testing
