#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(LogTest, PrioritiesOnlyWhenAsked) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  Logger journal(
      "p ", sink, [] { return at(0); }, true);
  journal.Errorf("unit {}: {}", "x", "exit status 1");
  journal.Warnf("slate");
  journal.Printf("settings applied");
  Logger plain("p ", sink, [] { return at(0); });
  plain.Errorf("unit {}: {}", "x", "exit status 1");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<3>p 1970/01/01 00:00:00 unit x: exit status 1\n",
                       "<4>p 1970/01/01 00:00:00 slate\n",
                       "<6>p 1970/01/01 00:00:00 settings applied\n",
                       "p 1970/01/01 00:00:00 unit x: exit status 1\n",
                   }));
}

TEST(LogTest, JournalStreamMustNameStandardErrorExactly) {
  struct Case {
    const char* env;
    bool want;
  } cases[] = {
      {"66:1234", true},   {"66:1235", false}, {"67:1234", false},
      {"66:1234x", false}, {"66", false},      {":1234", false},
      {"", false},         {nullptr, false},   {"0x42:1234", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJournalStream(c.env, 66, 1234), c.want) << (c.env ? c.env : "null");
  }
}

// The stderr logger looks at the real standard error: a file standing in for
// the journal's stream gets priorities, once JOURNAL_STREAM names it.
TEST(LogTest, StderrLoggerPrefixesOnlyWhenStderrIsTheJournal) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("log-journal-" + std::to_string(::getpid()) + ".txt");
  int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* old = std::getenv("JOURNAL_STREAM");
  const std::string saved = old ? old : "";
  int keep = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::unsetenv("JOURNAL_STREAM");
  Logger("a ").Warnf("not the journal");
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  Logger("b ").Warnf("the journal");
  ::dup2(keep, STDERR_FILENO);
  ::close(keep);
  ::close(file);
  if (old) {
    ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  std::ifstream in(path);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  std::filesystem::remove(path);
  EXPECT_EQ(a.rfind("a ", 0), 0u) << a;
  EXPECT_EQ(b.rfind("<4>b ", 0), 0u) << b;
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
