#pragma once
// Role logger: "<prefix>YYYY/MM/DD HH:MM:SS <message>\n" in UTC, one write per
// line so lines from many threads never interleave. When standard error is
// the journal, each line is an entry sent to the journal's native socket,
// with its priority and, for a line about one channel, the channel's fields
// (QUORVEX_CHANNEL, QUORVEX_PIPELINE); a line the socket does not take goes
// to standard error starting with its syslog priority ("<3>" error, "<4>"
// warning, "<6>" information), which journald takes off and keeps as the
// entry's priority.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <fmt/format.h>

#include "base/journal.h"

namespace quorvex::base {

class DatagramSender;

enum class Level { Error = 3, Warning = 4, Info = 6 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error, or to the journal's socket (journalSocket)
  // when standard error is the journal.
  explicit Logger(std::string prefix, std::string_view journalSocket = kJournalSocket);
  // Writes through sink with time from now (tests); priorities as the
  // journal wants them when asked.
  Logger(std::string prefix, Sink sink, Now now, bool priorities = false);
  // Sends entries to journal; a line it does not take goes to fallback with
  // its priority.
  Logger(std::string prefix, std::shared_ptr<const DatagramSender> journal, Sink fallback, Now now);

  // This logger for lines about one channel: in the journal they carry
  // QUORVEX_CHANNEL=slug and, when pipeline is not empty, QUORVEX_PIPELINE.
  Logger About(std::string_view slug, std::string_view pipeline) const;

  const std::string& prefix() const { return prefix_; }

  void Print(std::string_view message, Level level = Level::Info) const;

  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // Something an operator should look at; the node carries on.
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...), Level::Warning);
  }
  // Something failed.
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...), Level::Error);
  }

 private:
  bool sendToJournal(std::string_view line, Level level) const;

  std::string prefix_;
  Sink sink_;
  Now now_;
  bool priorities_ = false;
  std::shared_ptr<const DatagramSender> journal_;  // null: lines go to sink_
  std::string slug_, pipeline_;
  std::shared_ptr<std::mutex> mu_;
};

// Whether JOURNAL_STREAM ("<device>:<inode>", decimal) names the file that
// standard error is, given that file's device and inode numbers.
bool IsJournalStream(const char* journalStream, dev_t dev, ino_t ino);

// The line as the logger writes it, without the trailing newline.
std::string FormatLogLine(std::string_view prefix, std::chrono::system_clock::time_point t,
                          std::string_view message);

// A line for a text stream, newline-terminated: a message quotes what peers
// sent (a control plane's error text, a tool's output), and a control
// character there must not start a forged line of its own or move a
// terminal's cursor. One trailing newline is the line's own end.
std::string OneTextLine(std::string_view line);

// A line as the journal's MESSAGE: the same escapes, but its newlines kept
// (the journal holds a message's lines in one entry). Any other control byte
// or a byte that is not UTF-8 would make journalctl show "[N blob data]".
std::string JournalText(std::string_view line);

}  // namespace quorvex::base
