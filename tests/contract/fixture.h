#pragma once
// The text of a captured record document under tests/fixtures/contract.
#include <string>

#include "support/tempdir.h"

namespace quorvex::contract::testing {

inline std::string Fixture(const std::string& name) {
  return testsupport::ReadFixture("contract/" + name);
}

}  // namespace quorvex::contract::testing
