/*
 * Checks the two parsers that turn tool output into readings: ParseAnalysis for the analyser's
 * JSON report and ParseSilence for the volume line of the audio check. Each parser has a table of
 * cases, a parameterised suite and one test body, so a new case is a new table row and needs no
 * new code. A row carries its input inline or names a captured fixture, told apart by the ending
 * of the text, and the body resolves that before parsing. Results are optionals: an empty one
 * means the text gave no reading, which the tables keep apart from a reading of zeros or false.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "streams.h"
#include "tsmonitor/parse.h"

namespace quorvex::tsmonitor {
namespace {

using testing::fixture;

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores. In want, the flags are PAT and PMT presence, followed by the
// discontinuity count and the rate in kbit/s.
struct ReportCase {
  std::string name;
  std::string text;  // a fixture file name when it ends in .json
  std::optional<Analysis> want;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReportCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

std::string textOf(const ReportCase& c) {
  return c.text.ends_with(".json") ? fixture(c.text) : c.text;
}

class AnalysisReports : public ::testing::TestWithParam<ReportCase> {};

// Comparing whole optionals lets one check cover both refused texts and every field of an accepted
// one.
TEST_P(AnalysisReports, Parse) {
  const auto& c = GetParam();
  EXPECT_EQ(ParseAnalysis(textOf(c)), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Captured, AnalysisReports,
    ::testing::Values(ReportCase{"h264_aac", "h264_aac.json", Analysis{true, true, 0, 1000}},
                      ReportCase{"mpeg2_mp2", "mpeg2_mp2.json", Analysis{true, true, 0, 1500}},
                      ReportCase{"video_only", "video_only.json", Analysis{true, true, 0, 600}},
                      // 118606 bit/s rounds to 119 kbit/s.
                      ReportCase{"audio_only", "audio_only.json", Analysis{true, true, 0, 119}},
                      // Read but empty: no table, no rate.
                      ReportCase{"no_packets", "no_packets.json", Analysis{false, false, 0, 0}},
                      // 2 + 1 discontinuities; the unreferenced PID's 5 do not count.
                      ReportCase{"real_form", "real_form.json", Analysis{true, true, 3, 2500}}),
    [](const auto& info) { return info.param.name; });

// Rates round to the nearest kbit/s (1499 gives 1, 1500 gives 2), but a fractional count is cut:
// 2.9 adds 2, and the 7 of the unreferenced PID adds nothing. An unparsable id reads as 0 and so
// counts as the PAT. The -9e300 fits no integer type, so it must become 0 before any conversion,
// leaving the total at 5.
INSTANTIATE_TEST_SUITE_P(
    Edges, AnalysisReports,
    ::testing::Values(
        ReportCase{"bitrate_1499_rounds_down", R"({"ts":{"bitrate":1499}})",
                   Analysis{false, false, 0, 1}},
        ReportCase{"bitrate_1500_rounds_up", R"({"ts":{"bitrate":1500}})",
                   Analysis{false, false, 0, 2}},
        ReportCase{
            "numeric_strings",
            R"({"ts":{"bitrate":"2000"},"pids":[{"id":"0","packets":{"discontinuities":"4"}}]})",
            Analysis{true, false, 4, 2}},
        ReportCase{"unparsable_string_reads_zero",
                   R"({"ts":{"bitrate":"fast"},"pids":[{"id":"x"}]})", Analysis{true, false, 0, 0}},
        // An element without an id counts as PID 0.
        ReportCase{"pid_without_id_is_pat", R"({"ts":{},"pids":[{"description":"?"}]})",
                   Analysis{true, false, 0, 0}},
        ReportCase{"services_mean_pmt",
                   R"({"ts":{"bitrate":0},"pids":[{"id":256}],"services":[{"id":1}]})",
                   Analysis{false, true, 0, 0}},
        ReportCase{"pmt_flag_must_be_true",
                   R"({"ts":{},"pids":[{"id":4096,"pmt":"true"},{"id":17,"pmt":1}]})",
                   Analysis{false, false, 0, 0}},
        ReportCase{"pmt_flag", R"({"ts":{},"pids":[{"id":4096,"pmt":true}]})",
                   Analysis{false, true, 0, 0}},
        ReportCase{
            "unreferenced_not_counted",
            R"({"ts":{},"pids":[{"id":300,"unreferenced":true,"packets":{"discontinuities":7}},{"id":301,"unreferenced":false,"packets":{"discontinuities":2.9}}]})",
            Analysis{false, false, 2, 0}},
        ReportCase{"non_object_elements_skipped",
                   R"({"ts":{},"pids":[0,"x",null],"services":"none"})",
                   Analysis{false, false, 0, 0}},
        ReportCase{
            "negative_numbers_read_zero",
            R"({"ts":{"bitrate":-8000},"pids":[{"id":0,"packets":{"discontinuities":5}},{"id":1,"packets":{"discontinuities":-9e300}}]})",
            Analysis{true, false, 5, 0}},
        ReportCase{"padded_with_blanks", "\n  {\"ts\":{\"bitrate\":3000}}\n\n",
                   Analysis{false, false, 0, 3}},
        ReportCase{"error_line_before_report",
                   "* Error: ip: error receiving from UDP socket: x\n{\"ts\":{}}", std::nullopt},
        ReportCase{"no_ts", R"({"pids":[{"id":0}]})", std::nullopt},
        ReportCase{"ts_not_object", R"({"ts":[1]})", std::nullopt},
        ReportCase{"array", R"([{"ts":{}}])", std::nullopt}, ReportCase{"empty", "", std::nullopt},
        ReportCase{"two_values", R"({"ts":{}} {"ts":{}})", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct SilenceCase {
  std::string name;
  std::string text;
  double threshold;
  std::optional<bool> want;
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

// A suite of its own, since TestWithParam is tied to a single parameter type.
class SilenceReports : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilenceReports, Parse) {
  const auto& c = GetParam();
  std::string text = c.text.ends_with(".txt") ? fixture(c.text) : c.text;
  EXPECT_EQ(ParseSilence(text, c.threshold), c.want);
}

// The threshold is inclusive: -50.0 is silent at -50, -49.9 is not. The loud capture appears at
// two thresholds to show that the verdict follows the argument. In first_match_wins, taking the
// later -90.0 would turn the answer to silent.
INSTANTIATE_TEST_SUITE_P(
    All, SilenceReports,
    ::testing::Values(SilenceCase{"silent_input", "volume_silent.txt", -50, true},
                      SilenceCase{"loud_input", "volume_loud.txt", -50, false},
                      SilenceCase{"loud_input_high_threshold", "volume_loud.txt", -10, true},
                      SilenceCase{"at_threshold_is_silent", "mean_volume: -50.0 dB", -50, true},
                      SilenceCase{"just_above_threshold", "mean_volume: -49.9 dB", -50, false},
                      SilenceCase{"case_and_spacing", "MEAN_VOLUME:-60 dB", -50, true},
                      SilenceCase{"first_match_wins",
                                  "mean_volume: -20.0 dB\nmean_volume: -90.0 dB", -50, false},
                      SilenceCase{"unparsable_number", "mean_volume: 1.2.3 dB", -50, std::nullopt},
                      SilenceCase{"no_volume_line", "udp://127.0.0.1:5000: Connection timed out",
                                  -50, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvex::tsmonitor
