#pragma once
// A captured ffmpeg output under tests/fixtures/ffmpeg.
#include <string>

#include "support/tempdir.h"

namespace quorvex::telemetry::testing {

inline std::string Fixture(const std::string& name) {
  return testsupport::ReadFixture("ffmpeg/" + name);
}

}  // namespace quorvex::telemetry::testing
