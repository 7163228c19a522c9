#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvex::telemetry::testing {

inline std::string Fixture(const std::string& name) {
  std::string path = std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/ffmpeg/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorvex::telemetry::testing
