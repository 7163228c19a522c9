/*
 * Checks that AppendEscaped adds to the end of a string, replacing just the characters its set
 * lists and copying the others.
 */
#include "base/escape.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvex::base {
namespace {

constexpr Escape kSet[] = {{'<', "&lt;"}, {'&', "&amp;"}};

TEST(Escape, ReplacesOnlyListedCharactersAndAppends) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "pre:"},
      {"plain text", "pre:plain text"},
      {"a<b&c", "pre:a&lt;b&amp;c"},
      {"<<&&", "pre:&lt;&lt;&amp;&amp;"},
      {"\"'>", "pre:\"'>"},  // not in the set: copied as they are
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that earlier content is kept.
    std::string out = "pre:";
    AppendEscaped(out, c.in, kSet);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Escape, EmptySetCopies) {
  std::string out;
  // The explicit length keeps the zero byte inside the view; built from the pointer alone, it
  // would end after two characters.
  AppendEscaped(out, std::string_view("a<\0b", 4), {});
  EXPECT_EQ(out, std::string_view("a<\0b", 4));
}

}  // namespace
}  // namespace quorvex::base
