#pragma once
// Role logger: "<prefix>YYYY/MM/DD HH:MM:SS <message>\n" in UTC, one write per
// line so lines from many threads never interleave.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvex::base {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error.
  explicit Logger(std::string prefix);
  // Writes through sink with time from now (tests).
  Logger(std::string prefix, Sink sink, Now now);

  const std::string& prefix() const { return prefix_; }

  void Print(std::string_view message) const;

  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string prefix_;
  Sink sink_;
  Now now_;
  std::shared_ptr<std::mutex> mu_;
};

// The line as the logger writes it, without the trailing newline.
std::string FormatLogLine(std::string_view prefix, std::chrono::system_clock::time_point t,
                          std::string_view message);

}  // namespace quorvex::base
