/*
 * Feeds Sha256 known messages piece by piece and compares the hex digest, showing that the split
 * does not matter.
 */
#include "assets/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvex::assets {
namespace {

TEST(Sha256, KnownAnswersInPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  // The first case never calls Update; the third splits "abc" around an empty piece.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    Sha256 h;
    for (const auto& p : c.pieces) h.Update(p);
    EXPECT_EQ(h.HexDigest(), c.want);
  }
}

}  // namespace
}  // namespace quorvex::assets
