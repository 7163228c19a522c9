/*
 * Tests ParseProgress, which reduces a stretch of ffmpeg progress text, often several reports
 * long, to one reading. Captured outputs come first, then a table of hand-written edge cases, then
 * random text compared with a plain second implementation. That second version takes its number
 * parsing from intVal, floatLead and floatVal, so the random test is about which line and key win,
 * while number formats are pinned by the literal values in the table.
 */
#include "telemetry/progress.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace quorvex::telemetry {
namespace {

using testing::Fixture;
using R = ProgressReading;

struct FixtureCase {
  const char* file;
  // Positional order is out time in microseconds, bitrate in kbit/s, total size, fps, dropped
  // frames; trailing members left out are absent.
  R want;
};

// An fps of 0.0 is a reported number and must stay apart from the absent fps of the audio-only
// capture.
TEST(ParseProgress, RealFfmpegOutputTakesTheLastReport) {
  const FixtureCase cases[] = {
      {"progress.txt", R{6016000, 647.0, 486544, 142.43, 0}},
      {"live_progress.txt", R{5013333, 405.0, 253800, 0.0, 0}},
      {"hevc_progress.txt", R{2920011, 356.9, 130284, 0.0, 0}},
      // Audio only: no fps line at all, bitrate and size N/A.
      {"audio_only_progress.txt", R{2020136, std::nullopt, std::nullopt, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProgress(Fixture(c.file)), c.want) << c.file;
  }
}

struct TextCase {
  const char* name;
  std::string text;
  R want;
};

// The last line of each key decides, even across reports: fps=25.00 from the first report joins
// bitrate 200 from the second, and a later N/A wipes an earlier number. Whole numbers may have one
// sign but no fraction, and 9223372036854775808, one past the 64-bit maximum, is absent. The
// bitrate is read from the first run of digits and dots, so abc12.5x3 gives 12.5, but 1.2.3 is one
// run and no number.
TEST(ParseProgress, EdgeCases) {
  const std::optional<std::int64_t> none;
  const TextCase cases[] = {
      {"empty", "", R{}},
      {"key only in the earlier report keeps its value",
       "fps=25.00\nbitrate= 100.0kbits/s\nprogress=continue\nbitrate= 200.0kbits/s\n"
       "progress=continue\n",
       R{none, 200.0, none, 25.0, none}},
      {"a later N/A replaces an earlier number",
       "total_size=1000\nbitrate=5.0kbits/s\nprogress=continue\ntotal_size=N/A\nbitrate=N/A\n",
       R{}},
      {"out_time_ms alone is taken as microseconds", "out_time_ms=2500000\n", R{2500000}},
      {"out_time_us wins over out_time_ms", "out_time_us=7\nout_time_ms=9\n", R{7}},
      {"unparsable out_time_us falls back to out_time_ms", "out_time_us=N/A\nout_time_ms=9\n",
       R{9}},
      {"space before = is another key", "bitrate =500kbits/s\nout_time_us =5\nfps =25\n", R{}},
      {"space after = is trimmed", "total_size= 42 \n", R{none, std::nullopt, 42}},
      {"bitrate with unit", "bitrate=812.5kbits/s\n", R{none, 812.5}},
      {"bitrate with two dots", "bitrate=1.2.3kbits/s\n", R{}},
      {"bitrate takes the first run of digits", "bitrate=abc12.5x3\n", R{none, 12.5}},
      {"bitrate of a lone dot", "bitrate=.kbits/s\n", R{}},
      {"integers: sign, fraction, overflow",
       "total_size=+42\ndrop_frames=1.0\nout_time_us=9223372036854775808\n",
       R{none, std::nullopt, 42}},
      {"negative integer", "total_size=-3\n", R{none, std::nullopt, -3}},
      {"integer with inner blank", "total_size=4 2\n", R{}},
      {"sign without digits", "total_size=+\ndrop_frames=+-1\n", R{}},
      {"fps not a number", "fps=nan\nbitrate=inf\n", R{}},
      {"fps whole", "fps=25\n", R{none, std::nullopt, std::nullopt, 25.0}},
      {"windows line endings", "out_time_us=5\r\ntotal_size=6\r\r\n", R{5, std::nullopt, 6}},
      {"last line without newline counts", "out_time_us=5\nout_time_us=7", R{7}},
      {"front torn by the buffer cut", "me_us=999\nout_time_us=5\n", R{5}},
      {"value keeps later equals signs", "bitrate=a=5\n", R{none, 5.0}},
      {"lines without = are skipped", "garbage\nfps=1.5\nmore garbage\n",
       R{none, std::nullopt, std::nullopt, 1.5}},
      {"long key is not a wanted key", "stream_0_0_out_time_us=5\n", R{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProgress(c.text), c.want) << c.name;
  }
}

// The parser walks the text newest line first and stops early; it must give
// exactly what the plain rule gives: split at "\n", key before the first
// "=", trimmed value, later lines win.
R reference(std::string_view text) {
  // The transparent comparator lets the lookup below take a C string without building a
  // std::string key.
  std::map<std::string, std::string, std::less<>> kv;
  std::size_t pos = 0;
  // Using <= lets a text that ends in a newline give one last empty piece, which has no "=" and
  // does no harm; the break below ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // The key is taken as it stands, so "fps " and "fps" are different keys; only the value is
    // trimmed.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view v = piece.substr(eq + 1);
      auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (!v.empty() && sp(v.front())) v.remove_prefix(1);
      while (!v.empty() && sp(v.back())) v.remove_suffix(1);
      // Assignment overwrites the earlier entry, which is what makes later lines win; emplace
      // would keep the first.
      kv[std::string(piece.substr(0, eq))] = std::string(v);
    }
    // Checked after the piece is stored, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = kv.find(k);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  };
  R r;
  if (auto v = get("out_time_us")) r.outTimeUs = intVal(*v);
  // Tests the parsed number, not whether the key exists, so out_time_us=N/A also falls back to
  // out_time_ms.
  if (!r.outTimeUs) {
    if (auto v = get("out_time_ms")) r.outTimeUs = intVal(*v);
  }
  // The bitrate carries a unit such as kbits/s, so only its leading number is wanted, while fps
  // below must be a number as a whole.
  if (auto v = get("bitrate")) r.bitrateKbps = floatLead(*v);
  if (auto v = get("total_size")) r.totalSize = intVal(*v);
  if (auto v = get("fps")) r.fps = floatVal(*v);
  if (auto v = get("drop_frames")) r.droppedFrames = intVal(*v);
  return r;
}

TEST(ParseProgress, MatchesThePlainRuleOnRandomText) {
  // Mixes the wanted keys with near misses, such as an added blank, a prefix, a longer name or an
  // empty key, to catch loose key matching.
  const std::vector<std::string> keys = {"fps",
                                         "bitrate",
                                         "total_size",
                                         "out_time_us",
                                         "out_time_ms",
                                         "drop_frames",
                                         "frame",
                                         "fps ",
                                         " fps",
                                         "xfps",
                                         "out_time",
                                         "progress",
                                         "",
                                         "out_time_usx",
                                         "bitrate\r",
                                         "drop_frames_long_key"};
  const std::vector<std::string> values = {
      "1",  " 2 ", "N/A",           "3.5", "1.2.3", "",    "=4",
      "-7", "+8",  " 845.5kbits/s", "x",   "\t9\r", "1e3", "99999999999999999999"};
  // The fixed seed produces the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int lines = static_cast<int>(rng() % 30);
    for (int i = 0; i < lines; ++i) {
      switch (rng() % 8) {
        case 0:
          text += "no equals sign";
          break;
        default:
          text += keys[rng() % keys.size()] + "=" + values[rng() % values.size()];
      }
      text += (rng() % 5 == 0) ? "\r\n" : "\n";
    }
    // Cuts the tail, often in mid-line. The division applies to the remainder, so 10 characters
    // lose between 1 and 5, and the size cannot go below zero.
    if (rng() % 3 == 0 && !text.empty()) text.resize(text.size() - 1 - rng() % text.size() / 2);
    // Tears the front as a full buffer would, leaving at least one character.
    if (rng() % 3 == 0 && !text.empty()) text.erase(0, rng() % text.size());
    ASSERT_EQ(ParseProgress(text), reference(text)) << "text:\n" << text;
  }
}

}  // namespace
}  // namespace quorvex::telemetry
