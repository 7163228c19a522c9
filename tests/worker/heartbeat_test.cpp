/*
 * Checks the telemetry record that next() builds from a child's printed progress, the pipeline
 * settings and the uptime, and the two helpers that cut text to its last bytes or lines. FakeChild
 * supplies the child's state, and uptime and timestamp are plain arguments, so no process runs and
 * no time has to pass. A heartbeat remembers earlier calls: the stall and bitrate tests feed one
 * object with rising uptimes, one second apart, while cases about a first record build a new
 * object each time.
 */
#include "worker/heartbeat.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes.h"

namespace quorvex::worker {
namespace {

using testing::FakeChild;

// The rendition has no height of its own, only a bitrate of 300; tests that need other renditions
// or audio overwrite these fields before building the heartbeat.
contract::Pipeline pipeline() {
  contract::Pipeline p;
  p.id = "pl-1";
  p.slug = "news";
  p.renditions = std::vector<contract::Rendition>{{std::nullopt, 300}};
  p.audio_kbps = 128;
  return p;
}

// Both time keys get the same number because ffmpeg prints out_time_ms in microseconds as well. A
// null outUs leaves both lines out, which next() must treat as no output time yet.
std::string progressAt(std::optional<std::int64_t> outUs, std::int64_t total,
                       std::string bitrate = "N/A") {
  std::string s = fmt::format("frame=1\nbitrate={}\ntotal_size={}\n", bitrate, total);
  if (outUs) s += fmt::format("out_time_us={}\nout_time_ms={}\n", *outUs, *outUs);
  return s + "progress=continue\n";
}

TEST(Heartbeat, FirstRecordHasNoReference) {
  struct Case {
    const char* name;
    std::string progress;
    std::vector<contract::Rendition> renditions;
    std::int64_t audio;
    std::int64_t grace;
    std::optional<std::int64_t> bitrate;
    bool stall;
  };
  // With no earlier record to measure against, the bitrate printed by the child wins, rounded from
  // 799.5 to 800. Failing that, the rendition caps and audio are summed: 300 + 150 + 128 = 578. If
  // neither gives a figure the field stays absent rather than 0. A grace of 0 or below makes a
  // missing out time a stall already at uptime 0.
  const Case cases[] = {
      {"reported bitrate",
       "out_time_us=40000\ntotal_size=5000\nbitrate= 799.5kbits/s\n",
       {},
       0,
       15,
       800,
       false},
      {"estimate from caps and audio", "", {{720, 300}, {480, 150}}, 128, 15, 578, false},
      {"no figure at all", "", {{720, std::nullopt}}, 0, 15, std::nullopt, false},
      {"no grace and no out time", "", {}, 0, 0, std::nullopt, true},
      {"negative grace and no out time", "", {}, 0, -3, std::nullopt, true},
      {"no grace but output flowing", "out_time_us=40000\n", {}, 0, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pipeline();
    p.renditions = c.renditions;
    p.audio_kbps = c.audio;
    heartbeat hb(p, c.grace, 5);
    FakeChild child;
    child.progress = c.progress;
    auto t = hb.next(child, 0, contract::kStateRunning, 1700000000);
    EXPECT_EQ(t.output_bitrate_kbps, c.bitrate);
    EXPECT_EQ(t.input.video_stall, c.stall);
    EXPECT_EQ(t.uptime_seconds, 0);
  }
}

TEST(Heartbeat, FillsWhatBuildLeavesToTheCaller) {
  auto p = pipeline();
  // One rendition lacks a height and the other has one, so that filling from the input and keeping
  // a configured value are both exercised.
  p.renditions = std::vector<contract::Rendition>{{std::nullopt, 300}, {1080, std::nullopt}};
  p.resolved_backend = "nvenc";
  p.gpu_model = "Tesla T4";
  p.gpu_index = 1;
  p.active_input = "backup";
  heartbeat hb(p, 15, 5);
  FakeChild child;
  child.progress = progressAt(2000000, 1000);
  child.decodeErrors = 7;
  child.pid = 31337;
  child.spec = telemetry::InputSpec{"h264", 1280, 720};
  child.tail = "a tail";
  auto t = hb.next(child, 3, contract::kStateRunning, 1700000123);
  EXPECT_EQ(t.pipeline_id, "pl-1");
  EXPECT_EQ(t.pid, 31337);
  EXPECT_EQ(t.ts, 1700000123);
  EXPECT_EQ(t.state, "running");
  EXPECT_EQ(t.uptime_seconds, 3);
  EXPECT_EQ(t.log_tail, "");  // only a failed record carries the tail
  EXPECT_EQ(t.active_input, "");
  EXPECT_EQ(t.input.source, "backup");
  EXPECT_EQ(t.input.codec, "h264");
  EXPECT_EQ(t.input.width, 1280);
  EXPECT_EQ(t.input.height, 720);
  EXPECT_EQ(t.input.decode_errors, 7);
  ASSERT_EQ(t.renditions.size(), 2u);
  EXPECT_EQ(t.renditions[0].height, 720);   // filled from the input
  EXPECT_EQ(t.renditions[1].height, 1080);  // its own stays
  EXPECT_EQ(t.encoder_backend, "nvenc");
  ASSERT_TRUE(t.gpu_session);
  EXPECT_EQ(t.gpu_session->gpu_model, "Tesla T4");
  EXPECT_EQ(t.gpu_session->index, 1);

  // Without an input spec the codec and size stay absent.
  heartbeat hb2(p, 15, 5);
  child.spec.reset();
  auto t2 = hb2.next(child, 3, contract::kStateRunning, 0);
  EXPECT_FALSE(t2.input.codec);
  EXPECT_FALSE(t2.input.width);
  // With no input height to copy, a rendition that has none of its own must stay without one.
  EXPECT_FALSE(t2.renditions[0].height);
}

TEST(Heartbeat, FailedRecordCarriesTheLast4096BytesOfTheTail) {
  // The sizes sit on both sides of the bound: at 4097 the first byte is dropped, so the expected
  // text starts with 'b'.
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{4096}, std::size_t{4097},
                           std::size_t{65536}}) {
    SCOPED_TRACE(size);
    std::string tail;
    // The 26-letter cycle does not divide 4096, so a cut that is off by a byte, or taken from the
    // front of a longer tail, gives different text.
    for (std::size_t i = 0; i < size; ++i) tail.push_back(static_cast<char>('a' + i % 26));
    heartbeat hb(pipeline(), 15, 5);
    FakeChild child;
    child.tail = tail;
    auto t = hb.next(child, 9, contract::kStateFailed, 0);
    EXPECT_EQ(t.state, "failed");
    std::size_t want = std::min<std::size_t>(size, 4096);
    EXPECT_EQ(t.log_tail, tail.substr(size - want));
  }
}

// The bound is inclusive: with a grace of 15, uptime 14 is still fine and uptime 15 is a stall.
TEST(Heartbeat, MissingOutTimeStallsFromTheGraceOn) {
  heartbeat hb(pipeline(), 15, 5);
  FakeChild child;
  child.progress = "frame=0\nbitrate=N/A\nprogress=continue\n";
  for (std::int64_t u = 0; u <= 20; ++u) {
    auto t = hb.next(child, u, contract::kStateRunning, 0);
    EXPECT_EQ(t.input.video_stall, u >= 15) << u;
  }
}

TEST(Heartbeat, StallFollowsThePreviousHeartbeat) {
  // Out time per heartbeat, in seconds, and the stall each record must say.
  const std::int64_t outs[] = {1, 2, 3, 3, 3, 4, 5, 5, 6};
  // A record stalls when its out time equals the one before it, as at indexes 3, 4 and 7, and
  // clears as soon as the time moves. The first record has nothing to compare with. The grace of
  // 15 does not delay this, since an out time is present.
  const bool want[] = {false, false, false, true, true, false, false, true, false};
  heartbeat hb(pipeline(), 15, 5);
  FakeChild child;
  for (std::size_t i = 0; i < std::size(outs); ++i) {
    child.progress = progressAt(outs[i] * 1000000, 1000 * static_cast<std::int64_t>(i));
    auto t = hb.next(child, static_cast<std::int64_t>(i), contract::kStateRunning, 0);
    EXPECT_EQ(t.input.video_stall, want[i]) << i;
  }
}

TEST(Heartbeat, MeasuredBitrateSpansTheWindow) {
  // total_size grows as u*u kB, so the window and the previous second give
  // different figures: over 5 s at uptime u, (10u - 25) * 8 / 5 kbit/s.
  heartbeat hb(pipeline(), 15, 5);
  FakeChild child;
  for (std::int64_t u = 0; u <= 12; ++u) {
    // The printed 999 kbit/s differs from every measured value, so a record that wrongly kept
    // using it after the first would fail.
    child.progress = progressAt(u * 1000000, u * u * 1000, "999.0kbits/s");
    auto t = hb.next(child, u, contract::kStateRunning, 0);
    SCOPED_TRACE(u);
    if (u == 0) {
      EXPECT_EQ(t.output_bitrate_kbps, 999);  // no reference yet: the reported figure
    } else {
      // Until five seconds have passed the window reaches back to the first record. At uptime 3
      // that is 9000 bytes over 3 s, or 24 kbit/s; at uptime 7 it is 49000 - 4000 bytes over 5 s,
      // or 72, where the last second alone would give 104.
      std::int64_t back = u >= 5 ? u - 5 : 0;
      double kbps = static_cast<double>((u * u - back * back) * 1000) * 8 / 1000 /
                    static_cast<double>(u - back);
      EXPECT_EQ(t.output_bitrate_kbps, std::llround(kbps));
    }
  }
}

TEST(LastBytes, Table) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // A bound larger than the text returns the whole text, and a bound of 0 returns nothing.
  const Case cases[] = {
      {"", 0, ""},       {"", 5, ""},        {"abc", 0, ""},
      {"abc", 3, "abc"}, {"abcd", 3, "bcd"}, {"abc", 10, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastBytes(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(LastLines, Table) {
  struct Case {
    std::string text;
    std::size_t lines, bytes;
    std::string want;
  };
  const std::string progress = "frame=  10 fps=0.0 q=-1.0 size=N/A\rframe=  20 fps=19 q=-1.0\r";
  // Blank lines are skipped and use up none of the line count, and the result has no trailing
  // newline. Two lines of four bytes need 9 bytes with the newline between them, so a bound of 8
  // leaves just the last one.
  const Case cases[] = {
      {"", 5, 100, ""},
      {"\n\r\n", 5, 100, ""},
      {"one\ntwo\nthree\n", 2, 100, "two\nthree"},
      {"one\ntwo\nthree", 5, 100, "one\ntwo\nthree"},
      // Progress lines end in a carriage return; the error after them counts.
      {progress + "\nudp://x: Connection refused\n", 2, 100,
       "frame=  20 fps=19 q=-1.0\nudp://x: Connection refused"},
      // The byte bound keeps whole lines, the newline between them counted...
      {"aaaa\nbbbb\ncccc\n", 5, 9, "bbbb\ncccc"},
      {"aaaa\nbbbb\ncccc\n", 5, 8, "cccc"},
      // ...and the end of a last line longer than it.
      {"0123456789\n", 5, 4, "6789"},
      {"abc\n", 5, 0, ""},
      {"abc\n", 0, 10, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastLines(c.text, c.lines, c.bytes), c.want)
        << c.text << " " << c.lines << " " << c.bytes;
  }
}

}  // namespace
}  // namespace quorvex::worker
