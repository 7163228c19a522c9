/*
 * Tests two readers of ffmpeg's stderr that work on one line at a time: ParseInputSpec takes the
 * codec and picture size from a video stream line, and CountDecodeErrors counts error tags that
 * follow a video decoder's context. Keeping the first spec or adding up the counts is left to the
 * caller, as the loops over captured logs show. Hand-written lines fix the rules, and random lines
 * are then compared with plain regular expressions that state the same rules.
 */
#include "telemetry/stderr.h"

#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "fixture.h"

namespace quorvex::telemetry {
namespace {

using testing::Fixture;

struct SpecCase {
  const char* line;
  // Rows that give {} leave this empty, meaning the line must yield no spec at all.
  std::optional<InputSpec> want;
};

// Matching ignores case and the codec comes back in lower case, so H264 with 720X576 gives h264,
// 720, 576. Width and height need two to five digits each: 99999x12 sits at both limits and 5x5 is
// refused. The digit limit also keeps hex tags out, since 0x18424752 has a single digit before its
// x. A stream mapping line has no ": Video: " part and gives nothing.
TEST(ParseInputSpec, Lines) {
  const SpecCase cases[] = {
      // Codec tag in hex between name and size: one digit before the x, so no size.
      {"[info]   Stream #0:0[0x100]: Video: h264 (Main) ([27][0][0][0] / 0x001B), "
       "yuv420p(progressive), 1280x720 [SAR 1:1 DAR 16:9], 25 fps, 25 tbr, 90k tbn",
       InputSpec{"h264", 1280, 720}},
      {"[info]   Stream #0:0[0x100]: Video: hevc (Rext) (HEVC / 0x43564548), gbrp(pc, "
       "gbr/unknown/unknown), 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 90k tbn",
       InputSpec{"hevc", 320, 240}},
      {"  Stream #0:0: Video: rawvideo (RGB[24] / 0x18424752), rgb24, 640x360 [SAR 1:1 DAR "
       "16:9], 25 tbr, 25 tbn",
       InputSpec{"rawvideo", 640, 360}},
      {"  Stream #1:0(eng): Video: mpeg2video (Main), yuv420p(tv, top first), 720x576 [SAR 16:15 "
       "DAR 4:3], 25 fps",
       InputSpec{"mpeg2video", 720, 576}},
      {"STREAM #0:0: VIDEO: H264, 720X576", InputSpec{"h264", 720, 576}},
      {"Stream #0:0: Video: h264, 99999x12", InputSpec{"h264", 99999, 12}},
      {"[info]   Stream #0:1[0x101]: Audio: mp2 ([3][0][0][0] / 0x0003), 48000 Hz, mono", {}},
      {"[info]   Stream #0:0 -> #0:0 (h264 (native) -> wrapped_avframe (native))", {}},
      {"Stream #0:0: Video: h264, 5x5", {}},
      {"Stream #0:0: Video: h264", {}},
      {"Stream #a:0: Video: h264, 1280x720", {}},
      {"Stream 0:0: Video: h264, 1280x720", {}},
      {"", {}},
      // Bytes that are not UTF-8 (a file name) do not hide the match.
      {"Stream #0:0 \xff\xfe: Video: h264, 1920x1080", InputSpec{"h264", 1920, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInputSpec(c.line), c.want) << c.line;
  }
}

// The first matching line of a real log is the input's, even when the
// output's video line follows.
TEST(ParseInputSpec, FirstMatchInRealLogs) {
  const struct {
    const char* file;
    InputSpec want;
  } cases[] = {
      {"info_level.txt", {"h264", 1280, 720}},
      {"live_stderr.txt", {"h264", 1280, 720}},
      {"hevc_level_stderr.txt", {"hevc", 320, 240}},
      {"sigint_stderr.txt", {"rawvideo", 640, 360}},
  };
  for (const auto& c : cases) {
    std::istringstream in(Fixture(c.file));
    std::optional<InputSpec> got;
    // Testing got first ends the loop at the first match. Without it the next line would overwrite
    // the result, usually with nothing, or with the output's own video line.
    for (std::string line; !got && std::getline(in, line);) got = ParseInputSpec(line);
    EXPECT_EQ(got, c.want) << c.file;
  }
}

// Counts matches, not lines, so one line can give 2 or 3. A match needs a listed video decoder,
// blanks on both sides of the @, a hex address and then [error], with or without blanks before it.
// Audio decoders such as aac and mp2, other log levels and longer names such as h264_cuvid do not
// count.
TEST(CountDecodeErrors, Lines) {
  const struct {
    const char* line;
    int want;
  } cases[] = {
      {"[hevc @ 0x55ef5cb4c980] [error] PPS id out of range: 0", 1},
      // The same context again, and near misses of it (the matcher keeps the
      // last matched text between calls).
      {"[hevc @ 0x55ef5cb4c980] [error] PPS id out of range: 0", 1},
      {"[hevc @ 0x55ef5cb4c980] [error][hevc @ 0x55ef5cb4c980] [error]", 2},
      {"[hevc @ 0x55ef5cb4c980] [erro", 0},
      {"[hevc @ 0x55ef5cb4c980] [info] same context, another level", 0},
      {"[hevc @ 0x55ef5cb4c98] [error] shorter address", 1},
      {"[hevc @ 0x55ef5cb4c980]  [error] two blanks", 1},
      {"[hevc @ 0x55ef5cb4c980] PPS id out of range: 0", 0},
      {"[aac @ 0x55ef5cb4c980] [error] Input buffer exhausted", 0},
      {"[mp2 @ 0x55cbc7d35a00] [error] Header missing", 0},
      {"[h264 @ 0x55cbc7c87fc0] [warning] co located POCs unavailable", 0},
      {"[h264 @ 0x1] [error] a [hevc @ 0xab] [error] b", 2},
      {"[H264 @ 0X55AB] [ERROR] upper case", 1},
      {"[mpeg2video @ 0xabc][error] no blank before the tag", 1},
      {"[vc1  @\t0xabc]   [error] blanks", 1},
      {"[h264@0xabc] [error] no blanks around @", 0},
      {"[h264_cuvid @ 0xabc] [error] not a listed decoder", 0},
      {"[null @ 0x55cbc7d06480] [error] Application provided invalid dts", 0},
      {"[error] Error while decoding stream #0:1: Invalid data found", 0},
      {"[av1 @ 0xzz] [error] address not hex", 0},
      {"[mpegvideo @ 0x1] [error] [mpeg4 @ 0x2] [error] [vp9 @ 0x3] [error]", 3},
      // ffmpeg's stats line ends in "\r"; the next log line shares its "\n" line.
      {"[info] frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A "
       "speed=   0x    \r[hevc @ 0x55d676a51980] [error] Could not find ref with POC 30",
       1},
      {"", 0},
      {"[error", 0},
  };
  // The rows must run in the order given: the early ones repeat, cut short or slightly change the
  // context just matched, which tests the text remembered from the call before.
  for (const auto& c : cases) {
    EXPECT_EQ(CountDecodeErrors(c.line), c.want) << c.line;
  }
}

// Expected totals counted independently (grep -oiP with the same pattern).
TEST(CountDecodeErrors, RealLogs) {
  const struct {
    const char* file;
    int want;
  } cases[] = {
      {"err_level.txt", 77},
      {"info_level.txt", 77},
      {"hevc_level_stderr.txt", 1},
      {"live_stderr.txt", 0},  // no level tags: nothing counts
  };
  for (const auto& c : cases) {
    std::istringstream in(Fixture(c.file));
    int total = 0;
    // Splits at "\n" only, so a stats line ending in "\r" stays joined to the log line after it,
    // and a context and its [error] tag must stand on the same line to count.
    for (std::string line; std::getline(in, line);) total += CountDecodeErrors(line);
    EXPECT_EQ(total, c.want) << c.file;
  }
}

// The matchers reject most lines before the regex and count anchored
// matches; on any line they must agree with a plain regex search.
TEST(StderrMatchers, AgreeWithThePlainRegexOnRandomLines) {
  RE2::Options latin1;
  // In its default UTF-8 mode RE2 would not let a dot match the stray \xff byte used below;
  // Latin-1 makes each byte one character.
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  // Blanks are required around the @ but optional before [error], so "[mpeg2video @ 0x0][ERROR]"
  // matches and "[av1@0x1] [error]" does not.
  const RE2 errRe(
      R"((?i)\[(?:h264|hevc|mpeg2video|mpeg4|vp9|av1|vc1|mpegvideo)\s+@\s+0x[0-9a-f]+\]\s*\[error\])",
      latin1);
  // The lazy gaps choose the earliest possible size, and the digit limit can split a long run.
  // After "Stream #0:0: Video: h264, ", the text 1280720x720 gives width 80720, because that is
  // the first place where at most five digits meet the x. A faster matcher has to copy this too.
  const RE2 specRe(R"((?i)Stream #\d+:\d+.*?: Video: ([a-z0-9_]+).*?(\d{2,5})x(\d{2,5}))", latin1);
  // Fragments seldom line up into a full match by chance, so a few complete contexts and one
  // complete stream line are mixed in, next to near misses such as a bad address or missing
  // blanks.
  const std::vector<std::string> parts = {"[",
                                          "]",
                                          "[error]",
                                          "[ERROR]",
                                          "[error",
                                          "h264",
                                          "HEVC",
                                          "mpeg2video",
                                          "mpeg4",
                                          "mpeg",
                                          "vp9",
                                          "av1",
                                          "vc1",
                                          "mp2",
                                          " ",
                                          "\t",
                                          "@",
                                          " @ ",
                                          "0x",
                                          "0x5f",
                                          "0xZ",
                                          "ab",
                                          "Stream",
                                          "stream ",
                                          "#",
                                          "0:1",
                                          ": ",
                                          "Video",
                                          "video:",
                                          "Audio:",
                                          "1280",
                                          "x",
                                          "X",
                                          "720",
                                          "7",
                                          "\r",
                                          "\xff",
                                          "(",
                                          "[info]",
                                          " -> ",
                                          "Stream #0:0: Video: h264, 1280x720",
                                          "[h264 @ 0x5f] [error]",
                                          "[hevc  @ 0xab]",
                                          "[mpegvideo @ 0x1]",
                                          "[mpeg2video @ 0x0][ERROR]",
                                          "[av1@0x1] [error]",
                                          "[vp9 @ 0xfe] "};
  std::mt19937 rng(99);
  int errLines = 0;
  int specLines = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    // Gives 1 to 24 parts, so a line here is never empty; the tables above cover the empty line.
    int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) line += parts[rng() % parts.size()];
    // A view that moves past each match as it is consumed, so matches are counted without overlap
    // while line itself stays whole for the checks below.
    re2::StringPiece in(line);
    int want = 0;
    while (RE2::FindAndConsume(&in, errRe)) ++want;
    ASSERT_EQ(CountDecodeErrors(line), want) << line;
    // Adds at most 1 per round, so this counts lines with a match, not matches.
    errLines += want > 0;

    // These point into line, so line must not change before they have been copied into strings.
    re2::StringPiece codec, w, h;
    std::optional<InputSpec> wantSpec;
    if (RE2::PartialMatch(line, specRe, &codec, &w, &h)) {
      std::string c(codec.data(), codec.size());
      // Passing a negative char to tolower is undefined, so the byte goes through unsigned char
      // first.
      for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The pattern allows only two to five digits here, so stoi can neither fail to parse nor
      // overflow.
      wantSpec = InputSpec{c, std::stoi(std::string(w.data(), w.size())),
                           std::stoi(std::string(h.data(), h.size()))};
    }
    ASSERT_EQ(ParseInputSpec(line), wantSpec) << line;
    specLines += wantSpec.has_value();
  }
  // The generator must reach both kinds of match often enough to mean something.
  EXPECT_GT(errLines, 50);
  EXPECT_GT(specLines, 200);
}

}  // namespace
}  // namespace quorvex::telemetry
