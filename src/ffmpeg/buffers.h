#pragma once
// The two bounded buffers of an ffmpeg child: the rolling progress text and
// the standard-error tail.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::ffmpeg {

// Progress text grows line by line; past kProgressLimit bytes only its last
// kProgressKeep bytes stay (the cut may tear a line: later lines win anyway).
inline constexpr std::size_t kProgressLimit = 65536;
inline constexpr std::size_t kProgressKeep = 8192;
void appendProgress(std::string& prog, std::string_view line);

// Keeps the last `size` bytes written; the cut may fall inside a line.
// A fixed circular store, so a full tail costs no copying per line.
class ringBuffer {
 public:
  // size <= 0 means 65536 bytes.
  explicit ringBuffer(long size);

  void WriteString(std::string_view text);
  // text followed by "\n", as one write.
  void WriteLine(std::string_view text);
  std::string String() const;

 private:
  void put(std::string_view text);

  mutable std::mutex mu_;
  std::vector<char> buf_;  // capacity; bytes [start_, start_+len_) mod capacity
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

}  // namespace quorvex::ffmpeg
