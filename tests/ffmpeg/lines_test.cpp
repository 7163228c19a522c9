/*
 * Feeds text to lineSplitter in chosen chunks and compares the lines it hands to its callback.
 * Chunk borders must not show in the result, one carriage return before a newline is dropped, and
 * a line over kMaxLine is cut to that length with its rest discarded up to the next newline.
 */
#include "ffmpeg/lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::ffmpeg {
namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  // Each view is copied into a string, so the collected lines do not depend on the splitter's own
  // storage.
  lineSplitter s([&](std::string_view l) { out.emplace_back(l); });
  for (const auto& c : chunks) s.Feed(c);
  // Without Finish, a last line that has no newline would be missing.
  s.Finish();
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineSplitter, Lines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines want;
  };
  const Case cases[] = {
      {"plain", {"a\nb\n"}, {"a", "b"}},
      {"empty stream", {}, {}},
      {"empty lines kept", {"\n\na\n"}, {"", "", "a"}},
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"only one cr dropped", {"a\r\r\n"}, {"a\r"}},
      {"cr inside a line kept", {"stats\r[h264] x\n"}, {"stats\r[h264] x"}},
      {"cr and lf in separate chunks", {"a\r", "\nb\n"}, {"a", "b"}},
      {"line across chunks", {"ab", "c", "d\ne"}, {"abcd", "e"}},
      {"last line without newline", {"a\nlast"}, {"a", "last"}},
      {"last line cr dropped at the end", {"a\nlast\r"}, {"a", "last"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.chunks), c.want) << c.name;
  }
}

TEST(LineSplitter, OverlongLinesAreCutAndTheStreamGoesOn) {
  const std::string full(kMaxLine, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines want;
  };
  // In the first case the "\r" is byte kMaxLine + 1 and its "\n" comes in the next chunk, yet the
  // line must count as whole.
  const Case cases[] = {
      {"exactly the limit with crlf, in pieces",
       {full.substr(0, 1000), full.substr(1000) + "\r", "\nnext\n"},
       {full, "next"}},
      {"one byte over is cut", {full + "y\nnext\n"}, {full, "next"}},
      {"far over, across many chunks", {full, full, full, "tail\r\nnext\n"}, {full, "next"}},
      {"far over at the end of the stream", {"a\n", full, full}, {"a", full}},
  };
  for (const auto& c : cases) {
    auto got = split(c.chunks);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.want[i]) << c.name << i;
  }
}

}  // namespace
}  // namespace quorvex::ffmpeg
