/*
 * Pins the exact JSON text of the Telemetry, TsAnalyze and OutputSample records and what their
 * parsers accept. Expected strings are compared as they stand, so key order, left-out keys and
 * explicit nulls all count. A full record and the two sample types go through a shared helper that
 * writes, reads and compares. The sparse cases look at the written text alone, and the reading
 * cases start from hand-made documents with nulls, missing keys, unknown keys or wrong types.
 */
#include "contract/telemetry.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvex::contract {
namespace {

// Writes s as want exactly and reads want back to s.
template <class T, class Parse>
void expectRoundTrip(const T& s, const std::string& want, Parse parse) {
  EXPECT_EQ(ToJSON(s), want);
  // Parses want rather than the writer's output, so a writer mismatch does not keep the reading
  // direction from being checked.
  auto back = parse(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s) << want;
}

// Sets a value for each key that the writer leaves out or nulls when unset. active_input is left
// empty on purpose: it is still written, as an empty string.
Telemetry fullRecord() {
  Telemetry t;
  t.pipeline_id = "p-1";
  t.pid = 4242;
  t.ts = 1700000000;
  t.state = std::string(kStateFailed);
  t.uptime_seconds = 93;
  t.input = Input{.source = "backup",
                  .pat_present = true,
                  .pmt_present = true,
                  .video_stall = true,
                  .audio_silence = false,
                  .codec = "h264",
                  .width = 1920,
                  .height = 1080,
                  .decode_errors = 3,
                  .bitrate_kbps = 8000,
                  .cc_errors = 2};
  // 29.97 has no exact binary form, so the expected text also checks that it is written without
  // stray digits.
  t.renditions = {TeleRendition{
      .height = 720, .cap_kbps = 3000, .bitrate_kbps = 2, .fps = 29.97, .dropped_frames = 5}};
  t.output_bitrate_kbps = 3128;
  t.av_drift_ms = -40;
  t.encoder_backend = "nvenc";
  // Index 0 is a known value and must appear as "index":0; an unset index is left out, as the bare
  // GPU case below shows.
  t.gpu_session = GPUSession{.backend = "nvenc", .gpu_model = "L4", .index = 0};
  // This is a real newline, while the raw string in the expected text holds a backslash and an n,
  // so JSON escaping is checked too.
  t.log_tail = "Error opening input\n";
  return t;
}

TEST(Telemetry, FullRecordKeepsKeyOrderAndRoundTrips) {
  Telemetry t = fullRecord();
  const std::string want =
      R"({"pipeline_id":"p-1","pid":4242,"ts":1700000000,"state":"failed","active_input":"",)"
      R"("uptime_seconds":93,"input":{"source":"backup","pat_present":true,"pmt_present":true,)"
      R"("video_stall":true,"audio_silence":false,"codec":"h264","width":1920,"height":1080,)"
      R"("decode_errors":3,"bitrate_kbps":8000,"cc_errors":2},"renditions":[{"height":720,)"
      R"("cap_kbps":3000,"bitrate_kbps":2,"fps":29.97,"dropped_frames":5}],)"
      R"("output_bitrate_kbps":3128,"av_drift_ms":-40,"encoder_backend":"nvenc",)"
      R"("gpu_session":{"backend":"nvenc","gpu_model":"L4","index":0},)"
      R"("log_tail":"Error opening input\n"})";
  expectRoundTrip(t, want, ParseTelemetry);
}

// What is left out and what is written as null when nothing is known: a
// running software record of a pipeline without renditions.
TEST(Telemetry, AbsentValuesAreOmittedOrNullPerKey) {
  Telemetry t;
  t.pipeline_id = "p-2";
  t.state = std::string(kStateRunning);
  t.input.source = "primary";
  t.input.pat_present = true;
  t.input.pmt_present = true;
  t.encoder_backend = "software";
  // Absence takes three forms here. codec, width, height, bitrate_kbps, cc_errors, av_drift_ms and
  // log_tail vanish; output_bitrate_kbps and gpu_session stay as null; renditions stays as an
  // empty list. Plain counters such as decode_errors are written as 0.
  EXPECT_EQ(ToJSON(t),
            R"({"pipeline_id":"p-2","pid":0,"ts":0,"state":"running","active_input":"",)"
            R"("uptime_seconds":0,"input":{"source":"primary","pat_present":true,)"
            R"("pmt_present":true,"video_stall":false,"audio_silence":false,"decode_errors":0},)"
            R"("renditions":[],"output_bitrate_kbps":null,"encoder_backend":"software",)"
            R"("gpu_session":null})");
}

TEST(Telemetry, PartsWithoutValues) {
  struct Case {
    const char* name;
    Telemetry t;
    std::string want;  // a fragment of the written record
  };
  Telemetry unknownRendition;
  // A default rendition is still an entry: height and cap_kbps become null, while bitrate, fps and
  // dropped frames disappear.
  unknownRendition.renditions = {TeleRendition{}};
  Telemetry bareGPU;
  bareGPU.gpu_session = GPUSession{.backend = "qsv"};
  Telemetry emptyTail = fullRecord();
  emptyTail.log_tail.clear();
  // The closing braces in the last two fragments matter: they prove that nothing follows backend,
  // or index, up to the end of the record.
  const Case cases[] = {
      {"rendition without height and cap", unknownRendition,
       R"("renditions":[{"height":null,"cap_kbps":null}],)"},
      {"GPU session without model", bareGPU, R"("gpu_session":{"backend":"qsv"}})"},
      {"no log tail key when empty", emptyTail, R"("index":0}})"},
  };
  for (const auto& c : cases) {
    std::string got = ToJSON(c.t);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_EQ(ToJSON(emptyTail).find("log_tail"), std::string::npos);
}

TEST(Telemetry, ReadingNullsMissingKeysAndUnknownKeys) {
  // Null and missing both read as absent, and the unknown key is skipped together with its nested
  // value.
  auto t = ParseTelemetry(
      R"({"pipeline_id":"p","renditions":null,"gpu_session":null,"output_bitrate_kbps":null,)"
      R"("input":{"codec":null,"width":640},"extra":{"ignored":[1,2]}})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->pipeline_id, "p");
  EXPECT_TRUE(t->renditions.empty());
  EXPECT_FALSE(t->gpu_session);
  EXPECT_FALSE(t->output_bitrate_kbps);
  EXPECT_FALSE(t->input.codec);
  EXPECT_EQ(t->input.width, 640);
  // Written back, renditions is a list again, never null.
  EXPECT_NE(ToJSON(*t).find(R"("renditions":[])"), std::string::npos);
}

TEST(Telemetry, WrongTypesFailTheWholeRecord) {
  // Each text breaks one rule. Errors deep inside a list element or a nested object must fail the
  // whole parse as well, and so must bytes after the document and an empty text.
  const char* bad[] = {
      R"({"pid":1.5})",
      R"({"pid":"12"})",
      R"({"renditions":{}})",
      R"({"renditions":[{"fps":"30"}]})",
      R"({"input":{"pat_present":1}})",
      R"({"gpu_session":"nvenc"})",
      R"([])",
      R"({"pipeline_id":"p"} trailing)",
      "",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseTelemetry(text)) << text;
  }
}

TEST(TsAnalyze, OnlyMeasuredValuesAreWritten) {
  struct Case {
    TsAnalyze s;
    std::string want;
  };
  // The second case sets false and 0 explicitly and expects them in the text: a measured zero is
  // not the same as no measurement, which the first case leaves out.
  const Case cases[] = {
      {TsAnalyze{.pid = 7, .ts = 9}, R"({"pid":7,"ts":9})"},
      {TsAnalyze{.pat_present = false, .pmt_present = false, .bitrate_kbps = 0, .pid = 7, .ts = 9},
       R"({"pat_present":false,"pmt_present":false,"bitrate_kbps":0,"pid":7,"ts":9})"},
      {TsAnalyze{.pat_present = true,
                 .pmt_present = true,
                 .cc_errors = 4,
                 .bitrate_kbps = 9100,
                 .audio_silence = true,
                 .pid = 7,
                 .ts = 9},
       R"({"pat_present":true,"pmt_present":true,"cc_errors":4,"bitrate_kbps":9100,)"
       R"("audio_silence":true,"pid":7,"ts":9})"},
  };
  for (const auto& c : cases) expectRoundTrip(c.s, c.want, ParseTsAnalyze);
  EXPECT_FALSE(ParseTsAnalyze(R"({"pat_present":"yes"})"));
}

TEST(OutputSample, OnlyMeasuredValuesAreWritten) {
  struct Case {
    OutputSample s;
    std::string want;
  };
  const Case cases[] = {
      {OutputSample{.ts = 5}, R"({"ts":5})"},
      {OutputSample{.bitrate_kbps = 900, .ts = 5}, R"({"bitrate_kbps":900,"ts":5})"},
      {OutputSample{.bitrate_kbps = 900, .av_drift_ms = -12, .ts = 5},
       R"({"bitrate_kbps":900,"av_drift_ms":-12,"ts":5})"},
  };
  for (const auto& c : cases) expectRoundTrip(c.s, c.want, ParseOutputSample);
  // A fractional drift is refused, not rounded.
  EXPECT_FALSE(ParseOutputSample(R"({"av_drift_ms":1.25})"));
}

}  // namespace
}  // namespace quorvex::contract
