#pragma once
// The common checks on a store's Load of a placed file.
#include <gtest/gtest.h>

namespace quorvex::testsupport {

// got is a Result<std::optional<T>>. With errPrefix set, expects an error
// whose message starts with it; otherwise success, with a value exactly when
// found. True when there is a value for the test to look into.
bool CheckLoad(const auto& got, const char* errPrefix, bool found) {
  if (errPrefix != nullptr) {
    EXPECT_FALSE(got);
    if (got) return false;
    EXPECT_TRUE(got.error().message().starts_with(errPrefix)) << got.error().message();
    return false;
  }
  EXPECT_TRUE(got) << got.error().message();
  if (!got) return false;
  EXPECT_EQ(got->has_value(), found);
  return found && got->has_value();
}

}  // namespace quorvex::testsupport
