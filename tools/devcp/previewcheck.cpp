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

// A plain name, bare or in double quotes: an attribute value naming a file.
bool plainValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return PlainName(v);
}

// The player's parser is looser than the format: it ends lines at CR as
// well as LF, reads a URI after any whitespace that follows an #EXTINF
// title, takes unquoted and space-padded attributes, and treats Unicode
// separators as whitespace. So a playlist holds only what a node's own
// playlists hold: printable ASCII without spaces, in lines.
std::optional<unsigned char> oddByte(std::string_view playlist) {
  for (unsigned char c : playlist) {
    if ((c <= ' ' || c >= 0x7f) && c != '\n' && c != '\r') return c;
  }
  return std::nullopt;
}

// The first name in the playlist that is not a plain file name: a URI line
// or, in a tag, the value of any attribute whose name holds "URI" (keys,
// init sections, renditions, parts), bare or quoted.
std::optional<std::string> foreignURI(std::string_view playlist) {
  while (!playlist.empty()) {
    size_t eol = playlist.find_first_of("\r\n");
    std::string_view line = playlist.substr(0, eol);
    playlist = eol == std::string_view::npos ? std::string_view{} : playlist.substr(eol + 1);
    if (line.empty()) continue;
    if (!line.starts_with('#')) {
      if (!PlainName(line)) return std::string(line);
      continue;
    }
    while (!line.empty()) {
      size_t comma = line.find(',');
      std::string_view attr = line.substr(0, comma);
      line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
      size_t eq = attr.find('=');
      if (eq == std::string_view::npos ||
          attr.substr(0, eq).find("URI") == std::string_view::npos) {
        continue;
      }
      if (!plainValue(attr.substr(eq + 1))) return std::string(attr.substr(eq + 1));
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
  if (auto c = oddByte(body)) {
    return fmt::format("playlist {} holds byte {:#04x}, which no plain playlist holds", file, *c);
  }
  if (auto uri = foreignURI(body)) {
    return fmt::format("playlist {} names {:?}, not a file beside it", file, *uri);
  }
  return std::nullopt;
}

}  // namespace quorvex::devcp
