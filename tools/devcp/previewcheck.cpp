#include "previewcheck.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace quorvex::devcp {

namespace {

constexpr std::string_view kPlaylistTypes[] = {
    "application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl", "audio/x-mpegurl"};
constexpr std::string_view kSegmentTypes[] = {"video/mp2t", "video/mp4", "audio/mp4",
                                              "video/iso.segment", "audio/aac"};

template <std::size_t N>
bool oneOf(std::string_view t, const std::string_view (&set)[N]) {
  return std::ranges::find(set, t) != std::end(set);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first name in the playlist that is not a plain file name: a URI line
// or a tag's URI="..." attribute (keys, init sections, renditions, parts).
std::optional<std::string> foreignURI(std::string_view playlist) {
  while (!playlist.empty()) {
    size_t nl = playlist.find('\n');
    std::string_view line = trim(playlist.substr(0, nl));
    playlist = nl == std::string_view::npos ? std::string_view{} : playlist.substr(nl + 1);
    if (line.empty()) continue;
    if (!line.starts_with('#')) {
      if (!PlainName(line)) return std::string(line);
      continue;
    }
    for (size_t at = line.find("URI=\""); at != std::string_view::npos;
         at = line.find("URI=\"", at)) {
      at += 5;
      size_t end = line.find('"', at);
      std::string_view uri = line.substr(at, end == std::string_view::npos ? end : end - at);
      if (!PlainName(uri)) return std::string(uri);
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

bool PlainName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string MediaType(std::string_view contentType) {
  std::string t(trim(contentType.substr(0, contentType.find(';'))));
  std::ranges::transform(t, t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

std::optional<std::string> RefusePreviewFile(std::string_view file, std::string_view contentType,
                                             std::string_view body) {
  std::string type = MediaType(contentType);
  bool playlist = file.ends_with(".m3u8") || oneOf(type, kPlaylistTypes) ||
                  trim(body.substr(0, 64)).starts_with("#EXTM3U");
  if (!(playlist ? oneOf(type, kPlaylistTypes) : oneOf(type, kSegmentTypes))) {
    return fmt::format("{} came as {:?}, not as a {}", file, type,
                       playlist ? "playlist" : "segment");
  }
  if (!playlist) return std::nullopt;
  if (auto uri = foreignURI(body)) {
    return fmt::format("playlist {} names {:?}, not a file beside it", file, *uri);
  }
  return std::nullopt;
}

}  // namespace quorvex::devcp
