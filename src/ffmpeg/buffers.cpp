/*
 * Bounds two kinds of text by dropping the oldest bytes: a plain string cut back once it passes a
 * limit, and a locked circular store that overwrites in place.
 */
#include "ffmpeg/buffers.h"

#include <algorithm>
#include <cstring>

namespace quorvex::ffmpeg {

void appendProgress(std::string& prog, std::string_view line) {
  prog.append(line);
  prog.push_back('\n');
  if (prog.size() > kProgressLimit) {
    // A fresh string, so an overlong line does not pin a large allocation.
    std::string kept;
    kept.reserve(kProgressLimit + 1024);
    kept.assign(prog, prog.size() - kProgressKeep, kProgressKeep);
    prog.swap(kept);
  }
}

ringBuffer::ringBuffer(long size) : buf_(size > 0 ? static_cast<std::size_t>(size) : 65536) {}

void ringBuffer::put(std::string_view text) {
  const std::size_t cap = buf_.size();
  if (text.size() >= cap) {
    std::memcpy(buf_.data(), text.data() + (text.size() - cap), cap);
    start_ = 0;
    len_ = cap;
    return;
  }
  // The write may wrap: with capacity 8, start_ 6 and len_ 1, "abc" puts one byte at 7 and two at
  // 0.
  std::size_t at = (start_ + len_) % cap;
  std::size_t first = std::min(text.size(), cap - at);
  std::memcpy(buf_.data() + at, text.data(), first);
  std::memcpy(buf_.data(), text.data() + first, text.size() - first);
  len_ += text.size();
  // Overwritten bytes leave the front: capacity 8, start_ 0 and 6 + 4 bytes give len_ 10, so
  // start_ moves to 2.
  if (len_ > cap) {
    start_ = (start_ + (len_ - cap)) % cap;
    len_ = cap;
  }
}

void ringBuffer::WriteString(std::string_view text) {
  std::lock_guard lk(mu_);
  put(text);
}

void ringBuffer::WriteLine(std::string_view text) {
  // One lock spans both puts, so no other write lands between text and newline.
  std::lock_guard lk(mu_);
  put(text);
  put("\n");
}

std::string ringBuffer::String() const {
  std::lock_guard lk(mu_);
  const std::size_t cap = buf_.size();
  std::size_t first = std::min(len_, cap - start_);
  std::string out;
  out.reserve(len_);
  out.append(buf_.data() + start_, first);
  out.append(buf_.data(), len_ - first);
  return out;
}

}  // namespace quorvex::ffmpeg
