#pragma once
// Role logger: "<prefix>YYYY/MM/DD HH:MM:SS <message>\n" in UTC, one write per
// line so lines from many threads never interleave. When standard error is
// the journal, each line starts with its syslog priority ("<3>" error, "<4>"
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

namespace quorvex::base {

enum class Level { Error = 3, Warning = 4, Info = 6 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error.
  explicit Logger(std::string prefix);
  // Writes through sink with time from now (tests); priorities as the
  // journal wants them when asked.
  Logger(std::string prefix, Sink sink, Now now, bool priorities = false);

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
  std::string prefix_;
  Sink sink_;
  Now now_;
  bool priorities_ = false;
  std::shared_ptr<std::mutex> mu_;
};

// Whether JOURNAL_STREAM ("<device>:<inode>", decimal) names the file that
// standard error is, given that file's device and inode numbers.
bool IsJournalStream(const char* journalStream, dev_t dev, ino_t ino);

// The line as the logger writes it, without the trailing newline.
std::string FormatLogLine(std::string_view prefix, std::chrono::system_clock::time_point t,
                          std::string_view message);

}  // namespace quorvex::base
