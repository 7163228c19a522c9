/*
 * Checks how the bitrate and the audio/video drift are read out of an analyzer's JSON report. Each
 * case pairs a report with the two values expected from it, and one parameterized test runs both
 * parsers over the same text. One set of cases takes its reports from fixture files, the other
 * writes small reports inline to pin rounding, field names, types and malformed input.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "outmonitor/parse.h"
#include "streams.h"

namespace quorvex::outmonitor {
namespace {

using testing::fixture;

struct Case {
  // Becomes the last part of the test's name, so it must be unique within its instantiation and
  // hold only letters, digits and underscores.
  std::string name;
  std::string text;  // a fixture file name when it ends in .json
  // In kbit/s; nullopt means the parser must return no value, so a returned 0 would fail the case.
  std::optional<std::int64_t> bitrate;
  // Last video PTS minus last audio PTS in milliseconds, at 90 ticks each; negative when audio is
  // ahead.
  std::optional<std::int64_t> drift;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would dump the parameter's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }


class OutputReports : public ::testing::TestWithParam<Case> {};

// Both checks are EXPECTs, so a wrong bitrate doesn't hide a wrong drift. Inline text must not end
// in ".json", or it would be looked up as a fixture.
TEST_P(OutputReports, Parse) {
  const auto& c = GetParam();
  std::string text = c.text.ends_with(".json") ? fixture(c.text) : c.text;
  EXPECT_EQ(ParseBitrate(text), c.bitrate) << "bitrate";
  EXPECT_EQ(ParseAvDriftMs(text), c.drift) << "drift";
}

INSTANTIATE_TEST_SUITE_P(
    Captured, OutputReports,
    ::testing::Values(
        // Video last-pts 307920, audio 246960: 60960 / 90 = 677.3 ms.
        Case{"h264_aac", "h264_aac.json", 1000, 677},
        // 309600 - 279898 = 29702 / 90 = 330.02 ms.
        Case{"mpeg2_mp2", "mpeg2_mp2.json", 1500, 330},
        Case{"video_only", "video_only.json", 600, std::nullopt},
        Case{"audio_only", "audio_only.json", 119, std::nullopt},
        Case{"no_packets", "no_packets.json", std::nullopt, std::nullopt},
        // The real tool's names: "video"/"audio" booleans and "last-pts".
        Case{"real_form", "real_form.json", 2500, 180}),
    [](const auto& info) { return info.param.name; });

// Bitrates round to the nearest thousand: 2499 gives 2, 2500 gives 3. Drift rounds halves away
// from zero: (45 - 90) / 90 = -0.5 gives -1. With two video PIDs the first usable one counts:
// (1800 - 900) / 90 = 10, where the second would give 0.
INSTANTIATE_TEST_SUITE_P(
    Edges, OutputReports,
    ::testing::Values(
        Case{"bitrate_2499", R"({"ts":{"bitrate":2499}})", 2, std::nullopt},
        Case{"bitrate_2500_half_up", R"({"ts":{"bitrate":2500}})", 3, std::nullopt},
        Case{"bitrate_zero", R"({"ts":{"bitrate":0}})", std::nullopt, std::nullopt},
        Case{"bitrate_negative", R"({"ts":{"bitrate":-4000}})", std::nullopt, std::nullopt},
        Case{"bitrate_string_ignored", R"({"ts":{"bitrate":"2000"}})", std::nullopt, std::nullopt},
        Case{"drift_positive",
             R"({"pids":[{"type":"video","pts-last":990},{"type":"audio","pts_last":90}]})", std::nullopt, 10},
        Case{"drift_negative",
             R"({"pids":[{"type":"audio","pts-last":990},{"type":"video","pts_last":90}]})", std::nullopt, -10},
        Case{"drift_half_rounds_away_from_zero",
             R"({"pids":[{"type":"video","last_pts":45},{"type":"audio","last_pts":90}]})", std::nullopt, -1},
        Case{"is_video_flag", R"({"pids":[{"is-video":true,"pts-last":1000},{"content":"audio","pts-last":100}]})",
             std::nullopt, 10},
        Case{"real_flags_and_names", R"({"pids":[{"video":true,"audio":false,"last-pts":9090},{"audio":true,"video":false,"last-pts":90}]})",
             std::nullopt, 100},
        // The older names come first: "pts-last" wins over "last-pts".
        Case{"own_names_first", R"({"pids":[{"video":true,"pts-last":900,"last-pts":90000},{"audio":true,"last-pts":0.5,"pts_last":0}]})",
             std::nullopt, std::nullopt},
        // A second video PID is only considered as audio; it is not audio.
        Case{"second_video_ignored",
             R"({"pids":[{"type":"video","pts-last":1800},{"type":"video","pts-last":900},{"type":"audio","pts-last":900}]})",
             std::nullopt, 10},
        // A zero PTS skips the element; later names are not tried.
        Case{"zero_pts_skipped",
             R"({"pids":[{"type":"video","pts-last":0,"pts_last":500},{"type":"video","pts-last":1890},{"type":"audio","pts-last":90}]})",
             std::nullopt, 20},
        Case{"pts_string_ignored", R"({"pids":[{"type":"video","pts-last":"990"},{"type":"audio","pts-last":90}]})",
             std::nullopt, std::nullopt},
        Case{"flag_must_be_boolean", R"({"pids":[{"video":1,"last-pts":990},{"audio":"true","last-pts":90}]})",
             std::nullopt, std::nullopt},
        Case{"type_is_case_sensitive", R"({"pids":[{"type":"Video","pts-last":990},{"type":"audio","pts-last":90}]})",
             std::nullopt, std::nullopt},
        Case{"pids_not_array", R"({"ts":{"bitrate":1000},"pids":{"type":"video"}})", 1, std::nullopt},
        Case{"not_json", "* Error: ip: error receiving from UDP socket\n", std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvex::outmonitor
