// A file a node serves through the console's preview route: its name, its
// content type and its body, separated by "\n%%\n".
#include <cstdint>
#include <string>
#include <string_view>

#include "previewcheck.h"
#include "support.h"

using namespace quorvex;

namespace {

constexpr std::string_view kM3U8 = "application/vnd.apple.mpegurl";

// Names elsewhere, each written as the player would still read it.
constexpr std::string_view kElsewhere[] = {
    "\nhttps://127.0.0.2/s.ts\n",
    "\n#EXTINF:1,x https://127.0.0.2/s.ts",
    "\n#EXT-X-KEY:METHOD=AES-128,URI=\"//127.0.0.2/k\"\n",
    "\n#EXT-X-MAP:URI=../state\n",
};

// What the player skips before a playlist's "#EXTM3U".
constexpr std::string_view kSkipped[] = {
    "", "\n\n", "\r", "\t \x0b\x0c", "\xef\xbb\xbf", "\xc2\xa0",
};
constexpr std::string_view kSegmentTypes[] = {"video/mp2t", "video/mp4", "audio/aac"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), "\n%%\n", 3);
  parts.resize(3);
  const std::string_view file = parts[0], type = parts[1], body = parts[2];
  if (devcp::PlainName(file) &&
      (file.find('/') != std::string_view::npos || file == "." || file == "..")) {
    fuzz::Fail("a plain name leads out of its directory");
  }
  const std::string media = devcp::MediaType(type);
  if (devcp::MediaType(media) != media) fuzz::Fail("a media type changes when read again");
  (void)devcp::RefusePreviewFile(file, type, body);
  // Nothing the player would read as a playlist passes as a segment.
  for (std::string_view segment : kSegmentTypes) {
    for (std::string_view skip : kSkipped) {
      std::string playlist = std::string(skip) + "#EXTM3U" + std::string(body);
      if (!devcp::RefusePreviewFile(file, segment, playlist)) {
        fuzz::Fail("a playlist passed as a segment");
      }
    }
  }
  // A playlist that passes passes no longer once it names a file elsewhere.
  if (devcp::RefusePreviewFile(file, kM3U8, body)) return 0;
  for (std::string_view more : kElsewhere) {
    if (!devcp::RefusePreviewFile(file, kM3U8, std::string(body) + std::string(more))) {
      fuzz::Fail("a playlist naming a file elsewhere passed");
    }
  }
  return 0;
}
