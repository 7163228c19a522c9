#include "base/log.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::base {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(std::int64_t unix) {
  return system_clock::time_point(std::chrono::seconds(unix));
}

TEST(LogTest, LineFormatIsPrefixUtcDateTimeMessage) {
  // 2024-02-29 23:59:58 UTC, plus a fraction that must not show.
  auto t = at(1709251198) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatLogLine("quorvex-node[agent n1] ", t, "reconcile: ok"),
            "quorvex-node[agent n1] 2024/02/29 23:59:58 reconcile: ok");
  EXPECT_EQ(FormatLogLine("", at(0), "x"), "1970/01/01 00:00:00 x");
}

TEST(LogTest, PrintWritesOneTerminatedLinePerMessage) {
  std::vector<std::string> lines;
  Logger log(
      "quorvex-node[enrol] ", [&](std::string_view l) { lines.emplace_back(l); },
      [] { return at(1700000000); });
  log.Printf("claim code {}", "ABCD-1234");
  log.Print("already ends\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "quorvex-node[enrol] 2023/11/14 22:13:20 claim code ABCD-1234\n");
  EXPECT_EQ(lines[1], "quorvex-node[enrol] 2023/11/14 22:13:20 already ends\n");
}

TEST(LogTest, ManyThreadsNeverInterleaveWithinALine) {
  // The sink appends piecewise, so lines only stay whole if the logger
  // serialises calls to it.
  std::string out;
  Logger log(
      "p ",
      [&](std::string_view l) {
        for (char c : l) out.push_back(c);
      },
      [] { return at(0); });
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; i++)
          log.Printf("thread {} line {} {}", t, i, std::string(40, 'x'));
      });
    }
  }
  std::map<int, int> nextLine;
  size_t start = 0, count = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "p 1970/01/01 00:00:00 thread %d line %d", &t, &i), 2)
        << line;
    EXPECT_EQ(line, fmt::format("p 1970/01/01 00:00:00 thread {} line {} {}", t, i,
                                std::string(40, 'x')));
    EXPECT_EQ(nextLine[t]++, i);  // each thread's lines arrive whole and in order
    start = end + 1;
    count++;
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace quorvex::base
