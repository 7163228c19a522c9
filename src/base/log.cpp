/*
 * Formats log lines and delivers them to the journal or to a sink. Print stamps the message, takes
 * the lock and tries the journal socket if there is one; when that is absent or the send fails,
 * the line goes to the sink as a single escaped line. Both routes pass through readable(), which
 * differs between them only in how it treats newlines. A logger made for production use decides
 * once, at construction, whether standard error is the journal.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "base/datagram.h"

namespace quorvex::base {

namespace {
// write may take only part of the line, so the loop goes on from where it stopped.
void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
bool stderrIsJournal() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return IsJournalStream(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}
}  // namespace

// Expects "device:inode" in decimal and compares both with the given file. A variable inherited
// from a parent process does not match once standard error has been redirected.
bool IsJournalStream(const char* journalStream, dev_t dev, ino_t ino) {
  if (journalStream == nullptr) return false;
  std::string_view v(journalStream);
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long d = 0, i = 0;
  auto whole = [](std::string_view s, unsigned long long& n) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // Requires the number to use up the whole text: "12x" stops at the x and is refused, as are an
    // empty part and an overflow.
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  return whole(v.substr(0, colon), d) && whole(v.substr(colon + 1), i) && d == dev && i == ino;
}

Logger::Logger(std::string prefix, std::string_view journalSocket)
    : Logger(
          std::move(prefix), writeStderr, [] { return std::chrono::system_clock::now(); },
          stderrIsJournal()) {
  if (!priorities_) return;
  // A failed Open is not reported: journal_ stays empty and lines go to standard error with a
  // priority prefix.
  if (auto s = DatagramSender::Open(journalSocket)) journal_ = std::move(*s);
}

Logger::Logger(std::string prefix, Sink sink, Now now, bool priorities)
    : prefix_(std::move(prefix)),
      sink_(std::move(sink)),
      now_(std::move(now)),
      priorities_(priorities),
      mu_(std::make_shared<std::mutex>()) {}

Logger::Logger(std::string prefix, std::shared_ptr<const DatagramSender> journal, Sink fallback,
               Now now)
    : Logger(std::move(prefix), std::move(fallback), std::move(now), true) {
  journal_ = std::move(journal);
}

// The copy shares the mutex through its pointer, so loggers derived from one another never write
// at the same time.
Logger Logger::About(std::string_view slug, std::string_view pipeline) const {
  Logger l = *this;
  l.slug_ = slug;
  l.pipeline_ = pipeline;
  return l;
}

bool Logger::sendToJournal(std::string_view line, Level level) const {
  // The fields hold views, so message and priority must live until the entry is encoded.
  const std::string message = JournalText(line);
  // Yields a single digit, so the level's value must lie within 0 to 9.
  const char priority[] = {static_cast<char>('0' + static_cast<int>(level)), '\0'};
  JournalField fields[5] = {{"PRIORITY", priority},
                            {"SYSLOG_IDENTIFIER", program_invocation_short_name},
                            {"MESSAGE", message}};
  std::size_t n = 3;
  if (!slug_.empty()) fields[n++] = {"QUORVEX_CHANNEL", slug_};
  if (!pipeline_.empty()) fields[n++] = {"QUORVEX_PIPELINE", pipeline_};
  return journal_->Send(EncodeJournalEntry(std::span(fields, n))).has_value();
}

std::string FormatLogLine(std::string_view prefix, std::chrono::system_clock::time_point t,
                          std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", prefix, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
}

namespace {

// The length of the UTF-8 sequence that starts s, or 0 where s does not start
// with a well-formed one (a stray or overlong byte, a surrogate, past U+10FFFF).
std::size_t utf8Length(std::string_view s) {
  // s must not be empty, since b(0) is read at once.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // The second byte's range carries the special cases: after E0 it starts at A0, which shuts out
  // overlong forms, and after ED it ends at 9F, which shuts out surrogates. Later bytes need only
  // 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

void appendHex(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) out += fmt::format("\\x{:02x}", c);
}

// The line with every byte that a terminal would act on, or that makes the
// journal keep the message as a blob, written as an escape: C0 and C1
// controls (a tab stays, and a newline where the line may hold several) and
// bytes that are not UTF-8.
std::string readable(std::string_view line, bool keepNewlines) {
  std::string out;
  out.reserve(line.size() + 1);
  while (!line.empty()) {
    const auto c = static_cast<unsigned char>(line[0]);
    std::size_t n = utf8Length(line);
    if (c == '\n' && keepNewlines) {
      out.push_back('\n');
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (n == 0) {
      // Consumes one byte, so the loop always advances; a lone FF becomes \xff.
      n = 1;
      appendHex(out, line.substr(0, 1));
    } else if ((c < 0x20 && c != '\t') || c == 0x7f ||
               (c == 0xC2 && static_cast<unsigned char>(line[1]) < 0xA0)) {
      // A C1 control takes two bytes and both are escaped: C2 85 becomes \xc2\x85.
      appendHex(out, line.substr(0, n));
    } else {
      out.append(line.substr(0, n));
    }
    line.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string OneTextLine(std::string_view line) {
  // The final newline is dropped before escaping and added back after it, so "a\nb" with or
  // without a line end gives one line with a visible \n in the middle.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string out = readable(line, false);
  out.push_back('\n');
  return out;
}

std::string JournalText(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Inner newlines stay, and EncodeJournalEntry then picks the form with a length.
  return readable(line, true);
}

void Logger::Print(std::string_view message, Level level) const {
  // Formatting happens before the lock is taken, so now_ may run in several threads at once.
  std::string line = FormatLogLine(prefix_, now_(), message);
  std::lock_guard lk(*mu_);
  // The journal keeps a message's lines in one entry.
  if (journal_ && sendToJournal(line, level)) return;
  line = OneTextLine(line);
  // Added after the escaping so that it stands first in the line; a level of value 4 gives "<4>".
  if (priorities_) line.insert(0, fmt::format("<{}>", static_cast<int>(level)));
  sink_(line);
}

}  // namespace quorvex::base
