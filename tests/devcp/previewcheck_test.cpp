// What the console's preview route lets through from a node: playlists that
// name only files beside them, and segments, each under its own type.
#include "previewcheck.h"

#include <gtest/gtest.h>

namespace quorvex::devcp {
namespace {

// A playlist that sends the player to another host.
const std::string kForeign = "#EXTM3U\n#EXTINF:1,\nhttps://127.0.0.2/s.ts\n";

// Builds little-endian UTF-16 by hand: the two mark bytes, then each character's own byte followed
// by a zero byte, so "#E" becomes ff fe 23 00 45 00. This holds for ASCII input only, because each
// char is widened by itself and a multi-byte UTF-8 character would come out as several wrong
// units.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xff\xfe";  // its byte-order mark
  // The pair goes in as an initializer list, which counts the zero as content; appending it as a C
  // string would stop at the zero and add nothing.
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// Each row is judged by itself, and the harmless rows matter as much as the refused ones: they
// fail if the check grows too strict, for example by splitting a quoted CODECS value at its comma.
TEST(PreviewCheckTest, PlaylistsNameOnlyFilesBesideThem) {
  constexpr const char* kM3U8 = "application/vnd.apple.mpegurl";
  struct Case {
    const char* name;
    // The body is a std::string because some bodies hold zero bytes. The init section starts with
    // one, so without its explicit length of 12 (4 size bytes and 8 letters) it would be empty.
    std::string file, type, body;
    // Only whether a reason is given is compared, so the wording of a refusal can change without
    // touching the table.
    bool refused;
  };
  // Rows are filled by position, and file, type and body are all strings, so swapping two of them
  // still compiles. A hex escape takes in every hex digit that follows it, which is why the init
  // section's literal is split after \x18: joined, it would swallow the f of "ftyp".
  const Case cases[] = {
      {"the node's own playlist", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg_00001.ts\r\n#EXTINF:1.0,\nseg-2.ts\n",
       false},
      {"a segment on another host", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXTINF:1.0,\nhttps://127.0.0.2:9/seg.ts\n", true},
      {"a host without a scheme", "index.m3u8", kM3U8, "#EXTM3U\n#EXTINF:1,\n//127.0.0.2/s.ts\n",
       true},
      {"a path up", "index.m3u8", kM3U8, "#EXTM3U\n#EXTINF:1,\n../../state\n", true},
      {"an absolute path", "index.m3u8", kM3U8, "#EXTM3U\n#EXTINF:1,\n/console/api/state\n", true},
      {"a key elsewhere", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://127.0.0.2/k\"\n#EXTINF:1,\ns.ts\n", true},
      {"a second URI in a tag", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",X=1,URI=\"http://h/x\"\n", true},
      // What the player reads as a URI although the line is a tag (at the
      // end of the body, the player's title ends at the last whitespace).
      {"a URI after an #EXTINF title's space", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXTINF:1,title https://127.0.0.2/s.ts", true},
      {"a URI after a tab", "index.m3u8", kM3U8, "#EXTM3U\n#EXTINF:1,\thttps://h/s.ts", true},
      {"a URI after a lone CR", "index.m3u8", kM3U8, "#EXTM3U\n#EXTINF:1,\rhttps://h/s.ts\n", true},
      {"a URI after a Unicode line separator", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-X:1\xe2\x80\xa8https://h/s.ts\n", true},
      {"an unquoted key URI", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=https://h/k\n#EXTINF:1,\ns.ts\n", true},
      {"a padded attribute name", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI\x0b=\"https://h/k\"\n", true},
      {"a variable in a URI", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-DEFINE:NAME=\"h\",VALUE=\"https://h\"\n#EXTINF:1,\n{$h}/s.ts\n", true},
      {"quoted commas beside a plain URI", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,CODECS=\"avc1.4d,mp4a.40.2\",URI=\"a.m3u8\"\n", false},
      {"a key beside it, unquoted", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=k.key\n#EXTINF:1,\ns.ts\n", false},
      {"a key beside it", "index.m3u8", kM3U8,
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n#EXTINF:1,\ns.ts\n", false},
      {"a playlist served under a segment type", "index.m3u8", "video/mp2t", "#EXTM3U\n", true},
      {"a playlist body under a segment's name", "s.ts", "video/mp2t",
       "#EXTM3U\n#EXTINF:1,\nhttps://127.0.0.2/s.ts\n", true},
      {"a segment", "seg_00001.ts", "video/mp2t", std::string("G\x40\x11\x10", 4), false},
      {"a segment, type with parameters", "s.ts", "Video/MP2T; charset=x", "G", false},
      {"an init section", "init.mp4", "video/mp4",
       std::string("\0\0\0\x18"
                   "ftypiso6",
                   12),
       false},
      {"an ISO segment", "s.m4s", "video/iso.segment", std::string("\0\0\0\x10stypmsdh", 12),
       false},
      {"ADTS audio", "s.aac", "audio/aac", "\xff\xf1\x50\x80", false},
      {"audio after an ID3 tag", "s.aac", "audio/aac", std::string("ID3\x04\0", 5), false},
      // What the player reads as a playlist, whatever the file is called:
      // it skips whitespace and a byte-order mark before "#EXTM3U".
      {"a playlist after 70 blank lines", "level.ts", "video/mp2t",
       std::string(70, '\n') + kForeign, true},
      {"a playlist after lone CRs", "level.ts", "video/mp2t", std::string(70, '\r') + kForeign,
       true},
      {"a playlist after CR LFs, tabs and form feeds", "level.ts", "video/mp2t",
       "\r\n\r\n\t \x0b\x0c" + kForeign, true},
      {"a playlist after a UTF-8 byte-order mark", "level.ts", "video/mp2t",
       "\xef\xbb\xbf" + kForeign, true},
      {"a playlist after Unicode spaces", "level.ts", "video/mp2t",
       "\xc2\xa0\xe2\x80\xa8\xe3\x80\x80" + kForeign, true},
      {"a playlist in UTF-16", "level.aac", "audio/aac", utf16le(kForeign), true},
      {"a playlist after a mark, as ISO media", "level.mp4", "video/mp4", "\xef\xbb\xbf" + kForeign,
       true},
      {"a playlist in lower case", "level.ts", "video/mp2t", "#extm3u\n#extinf:1,\nhttps://h/s\n",
       true},
      {"a page for a segment", "s.ts", "text/html", "<script>", true},
      {"no type", "s.ts", "", "G", true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; as the check below is an EXPECT, the loop goes on and
    // one run reports each failing row.
    SCOPED_TRACE(c.name);
    // The result is an optional reason: a value means the file is refused, an empty one that it
    // may pass.
    auto why = RefusePreviewFile(c.file, c.type, c.body);
    // A row wrongly let through has no reason to print, hence the empty fallback.
    EXPECT_EQ(why.has_value(), c.refused) << why.value_or("");
  }
}

TEST(PreviewCheckTest, PlainNames) {
  // Three dots are an ordinary file name; only "." and ".." stand for directories, so a rule
  // against leading or repeated dots would be too wide.
  for (const char* ok : {"one", "index.m3u8", "seg_0-1.ts", "..."})
    EXPECT_TRUE(PlainName(ok)) << ok;
  // Besides the empty name and the two directory names, each entry carries one character that must
  // not pass: a slash, a space, a percent sign, a colon or a question mark. "a%2Fb" has no slash
  // as written but would gain one when decoded.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a%2Fb", "https:", "?x"}) {
    EXPECT_FALSE(PlainName(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvex::devcp
