#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../sdnotify/manager_socket.h"
#include "base/datagram.h"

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

// On a text stream, a peer's text quoted in a message (a control plane's
// error body, say) cannot forge a line of its own or move a terminal's
// cursor. The journal keeps such a message whole (see below).
TEST(LogTest, ControlCharactersInAMessageStayOnItsLine) {
  struct Case {
    std::string_view message, shown;
  } cases[] = {
      {"pull desired: status 503: fault: 503\n (holding current)",
       "pull desired: status 503: fault: 503\\n (holding current)"},
      {"a\r\nquorvex-node[agent n1] 1970/01/01 00:00:00 forged",
       "a\\r\\nquorvex-node[agent n1] 1970/01/01 00:00:00 forged"},
      {"bell\x07 escape\x1b[2J del\x7f", "bell\\x07 escape\\x1b[2J del\\x7f"},
      {"tab\tstays, utf-8 \u2192 stays", "tab\tstays, utf-8 \u2192 stays"},
      {"one trailing newline is the line's end\n", "one trailing newline is the line's end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OneTextLine(c.message), std::string(c.shown) + "\n") << c.message;
  }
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
  testing::ManagerSocket journal(testing::tempSocketPath());
  const std::string gone = testing::tempSocketPath();
  int keep = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::unsetenv("JOURNAL_STREAM");
  Logger("a ", journal.addr()).Warnf("not the journal");
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  Logger("b ", gone).Warnf("the journal, its socket gone");
  Logger("c ", journal.addr()).About("two", "pl-two").Warnf("the journal's socket");
  ::dup2(keep, STDERR_FILENO);
  ::close(keep);
  ::close(file);
  if (old) {
    ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  std::ifstream in(path);
  std::string a, b, c;
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, c);
  std::filesystem::remove(path);
  EXPECT_EQ(a.rfind("a ", 0), 0u) << a;
  EXPECT_EQ(b.rfind("<4>b ", 0), 0u) << b;
  EXPECT_EQ(c, "") << "a line the journal's socket took was also written";
  const std::string entry = journal.next();
  EXPECT_NE(entry.find("\nMESSAGE=c "), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nQUORVEX_CHANNEL=two\n"), std::string::npos) << entry;
  EXPECT_EQ(journal.drain(), std::vector<std::string>{}) << "one entry, from c alone";
}

// The fields of a native-protocol entry, in order.
std::vector<std::pair<std::string, std::string>> decodeEntry(std::string_view d) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!d.empty()) {
    const auto nl = d.find('\n');
    const auto eq = d.find('=');
    if (nl == std::string_view::npos) {
      ADD_FAILURE() << "unterminated field: " << d;
      return out;
    }
    if (eq < nl) {
      out.emplace_back(d.substr(0, eq), d.substr(eq + 1, nl - eq - 1));
      d.remove_prefix(nl + 1);
      continue;
    }
    std::string name(d.substr(0, nl));
    d.remove_prefix(nl + 1);
    if (d.size() < 8) {
      ADD_FAILURE() << "no length after " << name;
      return out;
    }
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(d[i]);
    d.remove_prefix(8);
    if (d.size() < n + 1 || d[n] != '\n') {
      ADD_FAILURE() << "bad binary value of " << name;
      return out;
    }
    out.emplace_back(name, d.substr(0, n));
    d.remove_prefix(n + 1);
  }
  return out;
}

TEST(JournalTest, EncodesTextAndBinarySafeFields) {
  struct Case {
    std::vector<JournalField> fields;
    std::string want;
  } cases[] = {
      {{{"PRIORITY", "6"}, {"MESSAGE", "channel two → live"}},
       "PRIORITY=6\nMESSAGE=channel two → live\n"},
      {{{"EMPTY", ""}, {"EQ", "a=b"}}, "EMPTY=\nEQ=a=b\n"},
      // A newline in a value: the name, its length in 8 little-endian bytes, the value.
      {{{"MESSAGE", "two\nlines"}, {"X", "y"}},
       std::string("MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\nX=y\n", 30)},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJournalEntry(c.fields), c.want);
  }
  // A length past one byte, in its little-endian order.
  const std::string big(0x1234, '\n');
  const std::string e = EncodeJournalEntry(std::vector<JournalField>{{"M", big}});
  ASSERT_EQ(e.size(), 2 + 8 + big.size() + 1);
  EXPECT_EQ(e.substr(2, 8), std::string("\x34\x12\0\0\0\0\0\0", 8));
}

// The journal logger's entries as journald receives them, on a socket the
// test binds: the line's text as MESSAGE, its priority, the identifier, and
// the channel's fields only on lines about a channel.
TEST(JournalTest, LoggerSendsOneEntryPerLineWithChannelFields) {
  testing::ManagerSocket journald(testing::tempSocketPath());
  auto sender = DatagramSender::Open(journald.addr());
  ASSERT_TRUE(sender.has_value()) << sender.error().message();
  std::vector<std::string> fallback;
  Logger log(
      "quorvex-node[agent n1] ", std::shared_ptr<const DatagramSender>(std::move(*sender)),
      [&](std::string_view l) { fallback.emplace_back(l); }, [] { return at(1700000000); });
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string id = program_invocation_short_name;
  const std::string stamp = "quorvex-node[agent n1] 2023/11/14 22:13:20 ";

  log.About("two", "pl-two").Warnf("channel {} → slate (input lost)", "two");
  EXPECT_EQ(decodeEntry(journald.next()),
            (Fields{{"PRIORITY", "4"},
                    {"SYSLOG_IDENTIFIER", id},
                    {"MESSAGE", stamp + "channel two → slate (input lost)"},
                    {"QUORVEX_CHANNEL", "two"},
                    {"QUORVEX_PIPELINE", "pl-two"}}));
  log.Errorf("reconcile: list active units: {}", "exit status 1\nFailed to connect to bus");
  EXPECT_EQ(decodeEntry(journald.next()),
            (Fields{{"PRIORITY", "3"},
                    {"SYSLOG_IDENTIFIER", id},
                    {"MESSAGE", stamp + "reconcile: list active units: exit status 1\n"
                                        "Failed to connect to bus"}}));
  // A unit the desired state does not name: its slug alone.
  log.About("old", "").Print("already ends\n");
  EXPECT_EQ(decodeEntry(journald.next()), (Fields{{"PRIORITY", "6"},
                                                  {"SYSLOG_IDENTIFIER", id},
                                                  {"MESSAGE", stamp + "already ends"},
                                                  {"QUORVEX_CHANNEL", "old"}}));
  EXPECT_EQ(fallback, std::vector<std::string>{});
}

// journalctl shows a MESSAGE holding a control byte (but tab and newline),
// a C1 control or a byte that is not UTF-8 as "[N blob data]": such bytes
// are escaped, the lines and every well-formed character kept.
TEST(JournalTest, MessageStaysTextWhateverAPeerSent) {
  struct Case {
    std::string_view message, shown;
  } cases[] = {
      {std::string_view("nul\0byte", 8), "nul\\x00byte"},
      {"esc\x1b[31mred\r\nnext line", "esc\\x1b[31mred\\r\nnext line"},
      {"tab\tand \u00e9\u2192\U0001F600 stay", "tab\tand \u00e9\u2192\U0001F600 stay"},
      {"latin-1 caf\xe9!", "latin-1 caf\\xe9!"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
      {"c1 \xc2\x85 nel, \xc2\xa0 nbsp", "c1 \\xc2\\x85 nel, \xc2\xa0 nbsp"},
      {"ends\n", "ends"},
  };
  testing::ManagerSocket journald(testing::tempSocketPath());
  auto sender = DatagramSender::Open(journald.addr());
  ASSERT_TRUE(sender.has_value()) << sender.error().message();
  Logger log(
      "", std::shared_ptr<const DatagramSender>(std::move(*sender)), [](std::string_view) {},
      [] { return at(0); });
  for (const auto& c : cases) {
    EXPECT_EQ(JournalText(c.message), c.shown) << c.message;
    log.Printf("{}", c.message);
    auto fields = decodeEntry(journald.next());
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[2].second, "1970/01/01 00:00:00 " + std::string(c.shown));
    // The text path escapes the same bytes, and its newlines too.
    std::string line(c.shown);
    for (std::size_t at = 0; (at = line.find('\n', at)) != std::string::npos; at += 2) {
      line.replace(at, 1, "\\n");
    }
    EXPECT_EQ(OneTextLine(c.message), line + "\n") << c.message;
  }
}

// A line the journal's socket does not take (journald gone, or the entry too
// large for a datagram) is not lost: it goes to standard error as before.
TEST(JournalTest, LineTheSocketRefusesGoesToTheFallback) {
  struct Case {
    std::string name;
    std::size_t messageSize;
    bool bound;
  } cases[] = {{"no socket", 10, false}, {"too large for a datagram", 8 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testing::tempSocketPath();
    std::optional<testing::ManagerSocket> journald;
    if (c.bound) journald.emplace(path);
    auto sender = DatagramSender::Open(path);
    ASSERT_TRUE(sender.has_value());
    std::vector<std::string> fallback;
    Logger log(
        "p ", std::shared_ptr<const DatagramSender>(std::move(*sender)),
        [&](std::string_view l) { fallback.emplace_back(l); }, [] { return at(0); });
    const std::string message(c.messageSize, 'x');
    log.About("two", "pl-two").Warnf("{}", message);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0], "<4>p 1970/01/01 00:00:00 " + message + "\n");
  }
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
