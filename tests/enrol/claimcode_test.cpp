/*
 * Checks how a claim code is built from bytes, generated at random, kept in a cache file and
 * written into a banner file. The cases that touch the disk work inside a temporary directory and
 * compare the returned value with the exact file text and permission bits, so a drift between the
 * two shows up. Error cases use real paths that cannot be read or written.
 */
#include "enrol/claimcode.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/tempdir.h"

namespace quorvex::enrol {
namespace {

using namespace quorvex::testsupport;

TEST(ClaimCodeTest, SymbolsComeFromTheLowFiveBits) {
  struct Case {
    std::array<unsigned char, 8> bytes;
    const char* code;
  };
  // The symbol depends on value & 31 alone: 42 = 32 + 10 gives A just as 10 does, 255 gives 31 and
  // so Z, and 224 gives 0. The alphabet skips I, L, O and U, which is why 18 is J and 20 is M.
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, "KALV-0123-4567"},
      {{17, 18, 20, 27, 31, 32, 255, 224}, "KALV-HJMV-Z0Z0"},  // I, L, O, U never appear
      {{10, 42, 74, 106, 138, 170, 202, 234}, "KALV-AAAA-AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claimCodeFromBytes(std::span<const unsigned char, 8>(c.bytes)), c.code);
  }
  EXPECT_EQ(kCrockford.size(), 32u);
}

TEST(ClaimCodeTest, GeneratedCodesHaveTheFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = GenerateClaimCode();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(RE2::FullMatch(*c, "KALV-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}")) << *c;
    seen.insert(*c);
  }
  EXPECT_GT(seen.size(), 195u);  // 40 random bits: a repeat in 200 is near impossible
}

TEST(ClaimCodeTest, TheCacheIsMadeOnceAndKeptAsWritten) {
  TempDir d;
  std::string path = d / "claim_code";
  auto made = LoadOrCreateClaimCode(path);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(ReadText(path), *made + "\n");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(*LoadOrCreateClaimCode(path), *made);

  WriteText(path, "  hand-written code\n");  // not the claim-code form, still kept
  EXPECT_EQ(*LoadOrCreateClaimCode(path), "hand-written code");
  EXPECT_EQ(ReadText(path), "  hand-written code\n");

  // Whitespace alone counts as no code, so a new one replaces it. The size below is 5 for "KALV-"
  // plus 4 + 1 + 4 = 14.
  WriteText(path, " \n \t");
  auto fresh = LoadOrCreateClaimCode(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 14u);
  EXPECT_EQ(ReadText(path), *fresh + "\n");

  // Unreadable for another reason than absence: an error, nothing made.
  std::filesystem::create_directory(d / "dir_code");
  auto unreadable = LoadOrCreateClaimCode(d / "dir_code");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error().message().rfind("enrol: read claim code " + (d / "dir_code") + ": ", 0),
      0u)
      << unreadable.error().message();

  // The parent directory is missing and is not created for this file, unlike for the banner below,
  // so saving the new code fails.
  auto unwritable = LoadOrCreateClaimCode(d / "missing/claim_code");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message().rfind(
                "enrol: persist claim code " + (d / "missing/claim_code") + ": ", 0),
            0u)
      << unwritable.error().message();
}

TEST(ClaimCodeTest, BannerIsRewrittenInPlace) {
  TempDir d;
  std::string path = d / "issue.d/kalvern-claim.conf";
  // issue.d does not exist yet, so the call has to make it. Both trailing slashes of the URL must
  // reach the banner unchanged.
  ASSERT_TRUE(WriteClaimIssue("KALV-AAAA-BBBB", "https://cp.example//", path));
  const std::string want =
      "Kalvern Quorvex Node \xE2\x80\x94 not yet enrolled\nCLAIM CODE: KALV-AAAA-BBBB\n"
      "Control plane: https://cp.example//\n\n";
  EXPECT_EQ(ReadText(path), want);
  EXPECT_EQ(Mode(path), 0644);
  EXPECT_EQ(Mode(d / "issue.d"), 0755);

  struct stat before {};
  ::stat(path.c_str(), &before);
  // Longer text would leave its tail behind if the writer did not truncate, and a replacement by
  // rename would change the inode compared below.
  WriteText(path, want + "a much longer earlier content that must not survive\n");
  ASSERT_TRUE(WriteClaimIssue("KALV-AAAA-BBBB", "https://cp.example//", path));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(ReadText(path), want);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the same file, truncated and written

  WriteText(d / "plainfile", "x");
  // A regular file stands where a directory is needed, so the parents cannot be made.
  auto st = WriteClaimIssue("KALV-AAAA-BBBB", "u", d / "plainfile/issue.d/banner");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace quorvex::enrol
