/*
 * Pins the text rules between a channel slug and its systemd unit: building the unit name, reading
 * slugs back from unit-list output, and refusing slugs that must not reach the command. The name
 * test fixes the prefix and suffix that the parse table then strips, so the two directions have to
 * change together. The tests pass literal text and compare returned values or error messages, so
 * wording and quoting of the errors are part of what is checked.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sysd/systemctl.h"

namespace quorvex::sysd {
namespace {

using ::testing::ElementsAreArray;

// The slug goes in unchanged, with no systemd escaping of the hyphen or dot, which is why an
// instance name can be read back as it stands.
TEST(UnitNameTest, SlugVerbatim) {
  EXPECT_EQ(UnitName("news"), "quorvex-ffmpeg@news.service");
  EXPECT_EQ(UnitName("sport-hd.2"), "quorvex-ffmpeg@sport-hd.2.service");
}

// Only the first blank-delimited word of a line matters; the row for b.service has no state
// columns and still counts. The prefix must match up to and including '@', so quorvex-ffmpeg-old@x
// is passed over. One trailing .service is dropped if present: news.service.service gives
// news.service.
TEST(ParseActiveSlugsTest, Table) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> slugs;
  } cases[] = {
      {"empty output", "", {}},
      {"only a newline", "\n", {}},
      {"one unit, states and description",
       "quorvex-ffmpeg@news.service loaded active running Channel news\n",
       {"news"}},
      {"no final newline",
       "quorvex-ffmpeg@news.service loaded active running Channel news",
       {"news"}},
      {"padded columns, output order kept",
       "quorvex-ffmpeg@sport-hd.service loaded active running Channel sport-hd\n"
       "quorvex-ffmpeg@news.service     loaded active running Channel news\n"
       "\n",
       {"sport-hd", "news"}},
      {"other units skipped",
       "ssh.service loaded active running OpenBSD Secure Shell server\n"
       "quorvex-ffmpeg@news.service loaded active running Channel news\n"
       "quorvex-agent.service loaded active running Quorvex node agent\n"
       "quorvex-ffmpeg-old@x.service loaded active running Old\n",
       {"news"}},
      {"prefix then .service only: empty slug skipped",
       "quorvex-ffmpeg@.service loaded active running Channel\n",
       {}},
      {"no .service suffix", "quorvex-ffmpeg@news loaded active running Channel news\n", {"news"}},
      {"only one .service removed",
       "quorvex-ffmpeg@news.service.service loaded active running x\n",
       {"news.service"}},
      {"leading blanks, tabs and CRLF",
       "  quorvex-ffmpeg@a.service\tloaded active running A\r\n"
       "\tquorvex-ffmpeg@b.service\r\n",
       {"a", "b"}},
      {"blank-only lines", "   \n\t\n", {}},
      {"escaped instance name kept verbatim",
       "quorvex-ffmpeg@a\\x2db.service loaded active running x\n",
       {"a\\x2db"}},
      // Without --plain a failed unit has a bullet first; it is not running.
      {"bulleted failed unit skipped",
       "\xe2\x97\x8f quorvex-ffmpeg@x.service loaded failed failed Channel x\n"
       "quorvex-ffmpeg@y.service loaded active running Channel y\n",
       {"y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares order as well as content: sorting the result would turn {sport-hd, news} around and
    // fail.
    EXPECT_THAT(ParseActiveSlugs(c.output), ElementsAreArray(c.slugs));
  }
}

// The slugs the sudo rule lets the agent act on, and no others.
TEST(ValidateSlugTest, AcceptsWhatTheSudoRuleAccepts) {
  // "x-" shows that a hyphen is refused only in front, and "7" that one character is enough.
  for (std::string slug : {"news", "sport-hd", "a.b", "a_b", "N3ws", "x-", "BBC-One_HD.2", "7"}) {
    SCOPED_TRACE(slug);
    EXPECT_TRUE(ValidateSlug(slug).has_value());
  }
}

TEST(ValidateSlugTest, RefusesWhatChangesTheCommand) {
  struct Case {
    // A std::string with an explicit length can hold the NUL in "a\0b"; a plain literal would end
    // at "a".
    std::string slug;
    std::string text;
  } cases[] = {
      {"", R"(invalid slug "": empty)"},
      {"-news", R"(invalid slug "-news": starts with '-')"},
      {"--now", R"(invalid slug "--now": starts with '-')"},
      {"a/b", R"(invalid slug "a/b": contains '/')"},
      {"../../etc", R"(invalid slug "../../etc": contains '/')"},
      {"*", R"(invalid slug "*": contains a glob character)"},
      {"news?", R"(invalid slug "news?": contains a glob character)"},
      {"a[1]", R"(invalid slug "a[1]": contains a glob character)"},
      {"a b", R"(invalid slug "a b": contains white space or a control character)"},
      {"a\tb", R"(invalid slug "a\tb": contains white space or a control character)"},
      {"a\nb", R"(invalid slug "a\nb": contains white space or a control character)"},
      {std::string("a\0b", 3),
       R"(invalid slug "a\x00b": contains white space or a control character)"},
      {"a\x7f", R"(invalid slug "a\x7f": contains white space or a control character)"},
      // Harmless to systemctl, but the sudo rule refuses them.
      {"a:b", R"(invalid slug "a:b": contains ':', not a letter, digit, '_', '.' or '-')"},
      {"a+b", R"(invalid slug "a+b": contains '+', not a letter, digit, '_', '.' or '-')"},
      {"a@b", R"(invalid slug "a@b": contains '@', not a letter, digit, '_', '.' or '-')"},
      {"a\\x2db", R"(invalid slug "a\\x2db": contains '\\', not a letter, digit, '_', '.' or '-')"},
      {"\xc3\xbc",
       "invalid slug \"\xc3\xbc\": contains '\\xc3', not a letter, digit, '_', '.' or '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The message quotes the slug with control bytes and backslashes escaped. In the last row the
    // quoted slug keeps both bytes of the letter, while the culprit is named by its first byte
    // alone, \xc3.
    auto st = ValidateSlug(c.slug);
    // Has to be an ASSERT, since error() may be read only when there is no value.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.text);
  }
}

}  // namespace
}  // namespace quorvex::sysd
