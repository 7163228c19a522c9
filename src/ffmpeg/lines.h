#pragma once
// Splits a byte stream into lines at "\n", dropping one "\r" right before
// it and delivering a last line without "\n" at the end of the stream.
// Lines longer than kMaxLine bytes are cut to their first kMaxLine bytes
// and the rest is skipped, so the stream keeps draining whatever arrives.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quorvex::ffmpeg {

inline constexpr std::size_t kMaxLine = 64 * 1024;

class lineSplitter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit lineSplitter(Sink sink) : sink_(std::move(sink)) {}

  void Feed(std::string_view chunk);
  // End of stream.
  void Finish();

 private:
  void deliver(std::string_view line, bool cut);
  void hold(std::string_view part);

  Sink sink_;
  std::string pending_;  // start of a line whose "\n" has not arrived yet
  bool cut_ = false;     // bytes of the pending line were dropped
};

}  // namespace quorvex::ffmpeg
