#pragma once
// What the console's preview route lets through between the browser and a
// node: plain file names on the way in; on the way out, only playlists and
// segments, only playlists that name files beside them, and only segments
// that are media. Everything a
// playlist names is fetched by the browser with the operator's session, so
// a name that leads elsewhere (another host, another path) is refused.
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::devcp {

// A channel slug or a file of its preview: letters, digits, "-", "_" and
// ".", never "." or "..".
bool PlainName(std::string_view s);

// Why body, served by a node as file with contentType, may not go to the
// browser; nullopt when it may. A body is a playlist when its name or its
// type says so; a segment must begin as its type's media does, so that the
// player never reads one as a playlist.
std::optional<std::string> RefusePreviewFile(std::string_view file, std::string_view contentType,
                                             std::string_view body);

// The media type alone ("video/mp2t" of "Video/MP2T; x=1"), lower-cased.
std::string MediaType(std::string_view contentType);

}  // namespace quorvex::devcp
