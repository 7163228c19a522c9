/*
 * Checks the two helpers that turn names into paths: CheckName accepts a string only if it can be
 * a single path component, and JoinPath puts a directory and a name together.
 */
#include "fsatomic/name.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvex::fsatomic {
namespace {

TEST(CheckName, RefusesEverythingButOneComponent) {
  struct Case {
    std::string name;
    const char* want;  // nullptr: accepted
  };
  // The explicit length 8 keeps the bytes after the NUL, which a plain literal would lose. The
  // message shows that byte escaped. Only "." and ".." are refused among the dot names; "..." is
  // an ordinary one.
  const Case cases[] = {
      {"", R"(invalid slug "": not a single file-name component)"},
      {".", R"(invalid slug ".": not a single file-name component)"},
      {"..", R"(invalid slug "..": not a single file-name component)"},
      {"../etc/passwd", R"(invalid slug "../etc/passwd": not a single file-name component)"},
      {"a/b", R"(invalid slug "a/b": not a single file-name component)"},
      {"/abs", R"(invalid slug "/abs": not a single file-name component)"},
      {"trailing/", R"(invalid slug "trailing/": not a single file-name component)"},
      {std::string("nul\0byte", 8),
       R"(invalid slug "nul\u0000byte": not a single file-name component)"},
      {"news-1", nullptr},
      {"...", nullptr},
      {".hidden", nullptr},
      {"a..b", nullptr},
      {"with space", nullptr},
      {"canal+ünï", nullptr},
      {"x.tmp", nullptr},
  };
  for (const auto& c : cases) {
    auto st = CheckName("slug", c.name);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(JoinPath, JoinsWithOneSlash) {
  EXPECT_EQ(JoinPath("/var/lib/q", "a.json"), "/var/lib/q/a.json");
  EXPECT_EQ(JoinPath("/var/lib/q/", "a.json"), "/var/lib/q/a.json");
  // An empty directory adds no slash, since "/a.json" would point at the root.
  EXPECT_EQ(JoinPath("", "a.json"), "a.json");
}

}  // namespace
}  // namespace quorvex::fsatomic
