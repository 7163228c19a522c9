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

// Whether a segment's body begins as its type's media does. The player reads
// any body it is sent to as a playlist when the first thing it finds past
// whitespace (any Unicode space, a byte-order mark, blank lines in any line
// ending, in UTF-8 or, after a UTF-16 mark, in UTF-16) is "#EXTM3U". No body
// that begins as media begins so, whatever the decoding; so a segment that
// does not is refused, rather than listing what the player skips.
bool beginsAsMedia(std::string_view type, std::string_view body) {
  auto at = [&](std::size_t i) {
    return i < body.size() ? static_cast<unsigned char>(body[i]) : 0;
  };
  if (type == "video/mp2t") return at(0) == 0x47;  // a packet's sync byte
  if (type == "audio/aac") {
    // An ADTS header (its sync word and layer 0), or the ID3 tag before one.
    return (at(0) == 0xff && (at(1) & 0xf6) == 0xf0) || body.starts_with("ID3");
  }
  // The ISO family: a box a segment or an init section begins with.
  static constexpr std::string_view kFirstBoxes[] = {"ftyp", "styp", "moof", "moov",
                                                     "sidx", "emsg", "prft", "free"};
  return body.size() >= 8 && oneOf(body.substr(4, 4), kFirstBoxes);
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
  bool playlist = file.ends_with(".m3u8") || oneOf(type, kPlaylistTypes);
  if (!(playlist ? oneOf(type, kPlaylistTypes) : oneOf(type, kSegmentTypes))) {
    return fmt::format("{} came as {:?}, not as a {}", file, type,
                       playlist ? "playlist" : "segment");
  }
  if (!playlist) {
    if (beginsAsMedia(type, body)) return std::nullopt;
    return fmt::format("{} came as {:?} but does not begin as that type does", file, type);
  }
  if (auto c = oddByte(body)) {
    return fmt::format("playlist {} holds byte {:#04x}, which no plain playlist holds", file, *c);
  }
  if (auto uri = foreignURI(body)) {
    return fmt::format("playlist {} names {:?}, not a file beside it", file, *uri);
  }
  return std::nullopt;
}

}  // namespace quorvex::devcp
