/*
 * Checks how a telemetry record is put together from one ffmpeg progress reading, values kept from
 * an earlier sample, and facts about the channel. The rules for output bitrate, video stall and
 * missing heights are tested on their own first, then seen again inside whole records from Build,
 * both field by field and as exact JSON. Much of it turns on the difference between an absent
 * value and a zero.
 */
#include "telemetry/build.h"

#include <gtest/gtest.h>

#include "contract/telemetry.h"

namespace quorvex::telemetry {
namespace {

using contract::Rendition;
using contract::TeleRendition;
using std::nullopt;
using opt = std::optional<std::int64_t>;

// Sets the cap alone, which is the one rendition field the bitrate estimate needs here; nullopt
// makes a rendition without a cap.
TeleRendition cap(opt c) {
  TeleRendition r;
  r.cap_kbps = c;
  return r;
}

// Three sources are tried in turn: the rate measured since the reference sample, ffmpeg's own
// figure, then the sum of caps plus audio. Measuring needs an out time that moved forward and a
// size that did not shrink. For example, 1250000 - 1000000 bytes over 2 s is 2000000 bits, so 1000
// kbit/s. A measured 0 is a real answer and does not fall through to the reported 1.0.
TEST(OutputBitrateKbps, Rules) {
  struct Case {
    const char* name;
    ProgressReading reading;
    // Out time in microseconds and total bytes at the reference sample; nullopt when there is
    // none, as on the first heartbeat.
    opt refOut, refTotal;
    std::vector<TeleRendition> renditions;
    std::int64_t audio;
    opt want;
  };
  // Halves round away from zero: 3125 bytes over 2 s is 12.5 kbit/s and gives 13, where rounding
  // to even would give 12. Sums and differences that do not fit in 64 bits must not wrap:
  // INT64_MAX minus INT64_MIN drops back to the reported 7, and a cap of INT64_MAX plus 1 gives no
  // value. An estimate of zero or less, such as -500 + 128, is also absent.
  const Case cases[] = {
      {"first heartbeat: reported, half rounds up", {5000000, 799.5}, nullopt, nullopt, {}, 0, 800},
      {"reported just under a half", {nullopt, 799.4999}, nullopt, nullopt, {}, 0, 799},
      {"reported half of one", {nullopt, 0.5}, nullopt, nullopt, {}, 0, 1},
      {"measured: 250 kB over 2 s", {3000000, 1.0, 1250000}, 1000000, 1000000, {}, 0, 1000},
      {"measured half rounds away from zero", {3000000, 1.0, 3125}, 1000000, 0, {}, 0, 13},
      {"measured with nothing written is 0", {3000000, 1.0, 500}, 1000000, 500, {}, 0, 0},
      {"out time went backwards: reported", {1000000, 640.0, 900}, 2000000, 100, {}, 0, 640},
      {"out time went backwards, no report: estimate",
       {1000000, nullopt, 900},
       2000000,
       100,
       {cap(300)},
       64,
       364},
      {"out time did not move: reported", {2000000, 10.0, 900}, 2000000, 100, {}, 0, 10},
      {"size shrank: reported", {3000000, 10.0, 50}, 1000000, 100, {}, 0, 10},
      {"no current size: reported", {3000000, 10.0, nullopt}, 1000000, 100, {}, 0, 10},
      {"estimate: caps plus audio", {}, nullopt, nullopt, {cap(300), cap(150)}, 128, 578},
      {"estimate skips renditions without cap",
       {},
       nullopt,
       nullopt,
       {cap(300), cap(nullopt)},
       0,
       300},
      {"no caps and no audio: absent", {}, nullopt, nullopt, {cap(nullopt)}, 0, nullopt},
      {"negative estimate: absent", {}, nullopt, nullopt, {cap(-500)}, 128, nullopt},
      {"estimate too large to hold: absent",
       {},
       nullopt,
       nullopt,
       {cap(INT64_MAX), cap(1)},
       0,
       nullopt},
      {"measured across an int64 overflow falls back",
       {INT64_MAX, 7.0, INT64_MAX},
       INT64_MIN,
       INT64_MIN,
       {},
       0,
       7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputBitrateKbps(c.reading, c.refOut, c.refTotal, c.renditions, c.audio), c.want)
        << c.name;
  }
}

// Once output has been seen, only an out time greater than the reference counts as progress, and a
// missing one is a stall at once, whatever the grace. The grace covers the start alone, where the
// out time is absent or still 0, and it ends when uptime equals it: 14 of 15 is fine, 15 of 15 is
// a stall.
TEST(VideoStall, Rules) {
  const struct {
    opt cur, ref;
    std::int64_t uptime, grace;
    bool want;
  } cases[] = {
      {5, 5, 100, 15, true},              // did not advance
      {4, 5, 100, 15, true},              // went backwards
      {6, 5, 100, 15, false},             // advanced
      {nullopt, nullopt, 14, 15, false},  // no out time yet, within grace
      {nullopt, nullopt, 15, 15, true},   // grace reached
      {0, 0, 3, 15, false},               // nothing yet before the grace
      {5, nullopt, 100, 15, false},       // first sample with output
      {nullopt, nullopt, 0, 0, true},     // no grace at all
      {nullopt, 5, 1, 15, true},          // output time lost after it was known
  };
  for (const auto& c : cases) {
    // The message prints an absent time as -1, because 0 is a real value in the table.
    EXPECT_EQ(VideoStall(c.cur, c.ref, c.uptime, c.grace), c.want)
        << "cur=" << c.cur.value_or(-1) << " ref=" << c.ref.value_or(-1) << " up=" << c.uptime;
  }
}

TEST(FillRenditionHeights, OnlyAbsentHeights) {
  std::vector<TeleRendition> rs(3);
  rs[0].height = 720;
  // A height of 0 is present, so the fill has to ask whether the optional holds a value, not
  // whether the number is nonzero.
  rs[2].height = 0;
  FillRenditionHeights(rs, 1080);
  EXPECT_EQ(rs[0].height, 720);
  EXPECT_EQ(rs[1].height, 1080);
  EXPECT_EQ(rs[2].height, 0);
}

// Fixes audio at 128 kbit/s and the grace at 15 s, which the expected figures below rely on. The
// active input is left unset, so tests that want another source set it afterwards.
ChannelFacts facts(std::vector<Rendition> rs, std::string backend = "", std::string model = "",
                   std::int64_t index = 0) {
  ChannelFacts f;
  f.renditions = std::move(rs);
  f.resolvedBackend = std::move(backend);
  f.gpuModel = std::move(model);
  f.gpuIndex = index;
  f.audioKbps = 128;
  f.graceSeconds = 15;
  return f;
}

// With a single rendition, ffmpeg's bitrate, fps and dropped frames can only belong to that one,
// so they are copied to it unrounded, while the total is rounded to a whole number.
TEST(Build, OneRenditionCarriesFfmpegFigures) {
  ProgressReading r{6016000, 647.0, 486544, 142.43, 3};
  auto t = Build(r, 5000000, facts({Rendition{nullopt, 800}}), nullopt, 42);
  EXPECT_EQ(t.uptime_seconds, 42);
  EXPECT_TRUE(t.input.pat_present);
  EXPECT_TRUE(t.input.pmt_present);
  // Uptime 42 is past the grace, but 6016000 is beyond the reference 5000000, so the output is
  // moving.
  EXPECT_FALSE(t.input.video_stall);
  // The source falls back to primary when no active input is given, yet the record's own
  // active_input stays empty.
  EXPECT_EQ(t.input.source, "primary");
  ASSERT_EQ(t.renditions.size(), 1u);
  EXPECT_EQ(t.renditions[0].height, nullopt);
  EXPECT_EQ(t.renditions[0].cap_kbps, 800);
  EXPECT_EQ(t.renditions[0].bitrate_kbps, 647.0);
  EXPECT_EQ(t.renditions[0].fps, 142.43);
  EXPECT_EQ(t.renditions[0].dropped_frames, 3);
  // Comes from ffmpeg's 647.0; the estimate would have been 800 + 128 = 928.
  EXPECT_EQ(t.output_bitrate_kbps, 647);
  EXPECT_EQ(t.encoder_backend, "software");
  EXPECT_EQ(t.gpu_session, nullopt);
  // Left for the worker.
  EXPECT_EQ(t.pipeline_id, "");
  EXPECT_EQ(t.pid, 0);
  EXPECT_EQ(t.ts, 0);
  EXPECT_EQ(t.state, "");
  EXPECT_EQ(t.active_input, "");
  EXPECT_EQ(t.input.codec, nullopt);
  EXPECT_EQ(t.input.decode_errors, 0);
  EXPECT_EQ(t.log_tail, "");
}

// One set of ffmpeg figures cannot be divided between two renditions, so all three stay absent on
// both, while height and cap still come from the channel facts.
TEST(Build, TwoRenditionsCarryNoPerRenditionFigures) {
  ProgressReading r{6016000, 647.0, 486544, 142.43, 3};
  auto f = facts({Rendition{1080, 300}, Rendition{720, 150}}, "nvenc");
  f.activeInput = "backup";
  auto t = Build(r, 6016000, f, nullopt, 42);
  ASSERT_EQ(t.renditions.size(), 2u);
  for (const auto& tr : t.renditions) {
    EXPECT_EQ(tr.bitrate_kbps, nullopt);
    EXPECT_EQ(tr.fps, nullopt);
    EXPECT_EQ(tr.dropped_frames, nullopt);
  }
  EXPECT_EQ(t.renditions[0].height, 1080);
  EXPECT_EQ(t.renditions[1].cap_kbps, 150);
  EXPECT_TRUE(t.input.video_stall);  // out time equal to the reference
  EXPECT_EQ(t.input.source, "backup");
  EXPECT_EQ(t.encoder_backend, "nvenc");
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(t.gpu_session.has_value());
  EXPECT_EQ(t.gpu_session->backend, "nvenc");
  EXPECT_EQ(t.gpu_session->gpu_model, nullopt);
  // The facts hold index 0, but without a model name the index is dropped too, so a made-up 0 is
  // not reported.
  EXPECT_EQ(t.gpu_session->index, nullopt);
}

// Compares the whole JSON text, so key order matters. Absent values come in two forms: height,
// cap_kbps and gpu_session are written as null, while the input codec and the per-rendition
// bitrate, fps and drops are left out. With a model name given, GPU index 0 is kept.
TEST(Build, RecordAsWritten) {
  const struct {
    const char* name;
    ChannelFacts facts;
    const char* want;
  } cases[] = {
      {"software, no renditions, estimate from audio", facts({}),
       R"({"pipeline_id":"","pid":0,"ts":0,"state":"","active_input":"","uptime_seconds":3,)"
       R"("input":{"source":"primary","pat_present":true,"pmt_present":true,)"
       R"("video_stall":false,"audio_silence":false,"decode_errors":0},"renditions":[],)"
       R"("output_bitrate_kbps":128,"encoder_backend":"software","gpu_session":null})"},
      {"gpu model with index 0", facts({Rendition{}}, "qsv", "Intel UHD 770", 0),
       R"({"pipeline_id":"","pid":0,"ts":0,"state":"","active_input":"","uptime_seconds":3,)"
       R"("input":{"source":"primary","pat_present":true,"pmt_present":true,)"
       R"("video_stall":false,"audio_silence":false,"decode_errors":0},)"
       R"("renditions":[{"height":null,"cap_kbps":null}],"output_bitrate_kbps":128,)"
       R"("encoder_backend":"qsv","gpu_session":{"backend":"qsv","gpu_model":"Intel UHD 770",)"
       R"("index":0}})"},
  };
  for (const auto& c : cases) {
    // The reading is empty, so the bitrate is the audio's 128 alone, and uptime 3 lies inside the
    // 15 s grace, which keeps video_stall false.
    EXPECT_EQ(contract::ToJSON(Build(ProgressReading{}, nullopt, c.facts, nullopt, 3)), c.want)
        << c.name;
  }
}

TEST(Build, FactsOfPipeline) {
  contract::Pipeline p;
  p.active_input = "backup";
  p.resolved_backend = "vaapi";
  p.renditions = std::vector<Rendition>{Rendition{576, 2000}};
  p.audio_kbps = 96;
  p.gpu_model = "card";
  p.gpu_index = 2;
  auto f = FactsOf(p, 15);
  EXPECT_EQ(f.activeInput, "backup");
  EXPECT_EQ(f.resolvedBackend, "vaapi");
  EXPECT_EQ(f.renditions, *p.renditions);
  EXPECT_EQ(f.audioKbps, 96);
  EXPECT_EQ(f.gpuModel, "card");
  EXPECT_EQ(f.gpuIndex, 2);
  EXPECT_EQ(f.graceSeconds, 15);
  // A pipeline's renditions are optional; when they are not set the facts carry an empty list.
  EXPECT_TRUE(FactsOf(contract::Pipeline{}, 0).renditions.empty());
}

}  // namespace
}  // namespace quorvex::telemetry
