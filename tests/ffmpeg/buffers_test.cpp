/*
 * Checks two stores that keep only the end of a growing text: appendProgress on a plain string,
 * and ringBuffer with a fixed capacity. The table tests compare the result with the matching
 * suffix of everything written, so both size and content count. The others cover repeated
 * shrinking and a reader running beside a writer.
 */
#include "ffmpeg/buffers.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvex::ffmpeg {
namespace {

TEST(AppendProgress, ShrinksToTheLastBytesOnceOverTheLimit) {
  struct Case {
    const char* name;
    std::size_t before;  // bytes already held
    std::size_t line;    // line length appended (plus "\n")
    std::size_t want;    // size afterwards
  };
  // The newline counts towards the limit: 100 + 10 + 1 gives 111, and kProgressLimit - 10 + 10 + 1
  // is one byte too many, which cuts the text to kProgressKeep.
  const Case cases[] = {
      {"grows below the limit", 100, 10, 111},
      {"exactly at the limit stays", kProgressLimit - 11, 10, kProgressLimit},
      {"one byte over shrinks", kProgressLimit - 10, 10, kProgressKeep},
      {"a long line alone shrinks", 0, kProgressLimit, kProgressKeep},
  };
  for (const auto& c : cases) {
    std::string prog(c.before, 'a');
    std::string line(c.line, 'b');
    std::string want = (prog + line + "\n");
    want = want.substr(want.size() - c.want);
    appendProgress(prog, line);
    EXPECT_EQ(prog, want) << c.name;
  }
}

TEST(AppendProgress, GrowsAgainAfterAShrink) {
  std::string prog;
  std::string line = "out_time_us=1234567";  // 20 bytes with its "\n"
  std::size_t shrinks = 0;
  std::size_t last = 0;
  for (int i = 0; i < 10000; ++i) {
    appendProgress(prog, line);
    ASSERT_LE(prog.size(), kProgressLimit);
    if (prog.size() < last) {
      ++shrinks;
      EXPECT_EQ(prog.size(), kProgressKeep);
      EXPECT_EQ(prog.substr(prog.size() - 20), line + "\n");
    }
    last = prog.size();
  }
  // 65540 bytes at the 3277th line, then every 2868 lines from 8192: 3 shrinks.
  EXPECT_EQ(shrinks, 3u);
}

TEST(RingBuffer, KeepsTheLastCapacityBytes) {
  struct Case {
    const char* name;
    long size;
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {"empty", 8, {}, ""},
      {"exactly the capacity stays whole", 8, {"abcd", "efgh"}, "abcdefgh"},
      {"one more byte drops the oldest", 8, {"abcd", "efgh", "i"}, "bcdefghi"},
      {"wraps across many writes", 5, {"ab", "cd", "ef", "gh", "i"}, "efghi"},
      {"one write larger than the capacity", 4, {"xy", "0123456789"}, "6789"},
      {"write of exactly the capacity after wrap", 4, {"abc", "wxyz"}, "wxyz"},
      {"zero capacity means 64 KiB", 0, {std::string(70000, 'q')}, std::string(65536, 'q')},
  };
  for (const auto& c : cases) {
    ringBuffer r(c.size);
    for (const auto& w : c.writes) r.WriteString(w);
    EXPECT_EQ(r.String(), c.want) << c.name;
  }
  // "abc\nde\n" is seven bytes, so a capacity of six loses the "a" and shows that newlines take up
  // room too.
  ringBuffer r(6);
  r.WriteLine("abc");
  r.WriteLine("de");
  EXPECT_EQ(r.String(), "bc\nde\n");
}

TEST(RingBuffer, ConcurrentWritersAndReader) {
  // The buffer is declared before the writer thread, so the thread is joined before the buffer is
  // destroyed.
  ringBuffer r(64);
  std::jthread w([&] {
    for (int i = 0; i < 20000; ++i) r.WriteLine("0123456");
  });
  for (int i = 0; i < 2000; ++i) {
    std::string s = r.String();
    ASSERT_LE(s.size(), 64u);
    // Whole lines of 8 bytes: the content is always a suffix of the pattern.
    if (s.size() == 64) {
      EXPECT_EQ(s.substr(s.size() - 8), "0123456\n");
    }
  }
}

}  // namespace
}  // namespace quorvex::ffmpeg
