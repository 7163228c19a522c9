/*
 * Rebuilds lines from chunks that may break anywhere. Feed hands a line lying wholly in one chunk
 * straight to the sink; otherwise hold gathers its pieces in pending_ until the newline or Finish.
 * The sink's view is valid only during the call.
 */
#include "ffmpeg/lines.h"

#include <algorithm>
#include <cstring>

namespace quorvex::ffmpeg {

void lineSplitter::deliver(std::string_view line, bool cut) {
  if (!cut && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
  sink_(line);
}

void lineSplitter::hold(std::string_view part) {
  // One byte beyond kMaxLine, so a full-length line's "\r" can still be dropped.
  std::size_t room = kMaxLine + 1 - std::min(pending_.size(), kMaxLine + 1);
  if (part.size() > room) {
    part = part.substr(0, room);
    cut_ = true;
  }
  pending_.append(part);
}

void lineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
    if (nl == nullptr) {
      hold(chunk);
      return;
    }
    std::string_view part(chunk.data(), static_cast<std::size_t>(nl - chunk.data()));
    chunk.remove_prefix(part.size() + 1);
    if (pending_.empty() && !cut_) {
      deliver(part, false);
      continue;
    }
    // Goes through pending_ even when part is empty: "ab\r" and then "\n" still delivers "ab".
    hold(part);
    deliver(pending_, cut_);
    pending_.clear();
    cut_ = false;
  }
}

void lineSplitter::Finish() {
  // A stream that ended in a newline leaves nothing pending, so no extra empty line is delivered.
  if (pending_.empty() && !cut_) return;
  deliver(pending_, cut_);
  pending_.clear();
  cut_ = false;
}

}  // namespace quorvex::ffmpeg
