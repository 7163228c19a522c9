// ParseCaps and ParseGPUs over recorded outputs, and the number rules
// behind the health figures.
#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contract/reports.h"
#include "probe/probe.h"
#include "probe/text.h"
#include "support.h"

namespace quorvex::probe {
namespace {

using contract::Cap;
using contract::GPU;
using ::testing::ElementsAre;
using testing::fixture;
using ::testing::IsEmpty;

// The order matters: entries are compared as vectors, so features must be reported in exactly this
// sequence.
const std::vector<std::string> kAllNvencFeatures = {
    "spatial_aq", "temporal_aq",       "b_ref_mode",  "multipass",
    "tune_hq",    "scale_cuda_interp", "overlay_cuda"};
const std::string kIHD = "Intel iHD driver for Intel(R) Gen Graphics - 23.1.4 (12e141d)";

// The defaults describe what the recorded ffmpeg listings support in full, so a case spells out
// only what its altered listings take away.
Cap nvenc(std::string model, std::int64_t sessions, bool decode = true,
          std::vector<std::string> codecs = {"h264", "hevc"},
          std::vector<std::string> features = kAllNvencFeatures) {
  return {"nvenc", std::move(model), sessions, decode, std::move(codecs), std::move(features)};
}
// The final {} leaves the features unset, which the JSON report shows as null and not as an empty
// list.
Cap qsv(std::string model, bool decode = true) {
  return {"qsv", std::move(model), 9999, decode, {"h264", "hevc"}, {}};
}
// Decode has no default here because it depends on the vainfo report of each case.
Cap vaapi(std::string model, bool decode) {
  return {"vaapi", std::move(model), 9999, decode, {"h264", "hevc"}, {}};
}

// The eight outputs as Caps collects them; by default those of this
// machine's ffmpeg with no GPU tool, no VA device and a failing QSV test.
struct Outputs {
  // Empty or blank text means that no GPU was found, whatever the encoder listing says.
  std::string gpuNames;
  std::string encoders = fixture("ffmpeg/encoders.txt");
  std::string decoders = fixture("ffmpeg/decoders.txt");
  std::string vaReport;
  // Only the success of the QSV test run matters to the parser, so it is a flag and not text.
  bool qsvOK = false;
  std::string nvencHelp = fixture("ffmpeg/h264_nvenc.txt");
  std::string scaleCudaHelp = fixture("ffmpeg/scale_cuda.txt");
  std::string filters = fixture("ffmpeg/filters.txt");

  // The order follows the parameters of ParseCaps. Seven of the eight are strings, so two swapped
  // arguments would still compile.
  std::vector<Cap> parse() const {
    return ParseCaps(gpuNames, encoders, decoders, vaReport, qsvOK, nvencHelp, scaleCudaHelp,
                     filters);
  }
};

// One simulated host: the function alters a default Outputs, and the parse must then give exactly
// the listed entries in order.
struct CapsCase {
  const char* name;
  std::function<void(Outputs&)> host;
  std::vector<Cap> want;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const CapsCase& c, std::ostream* os) { *os << c.name; }

class ParseCapsTest : public ::testing::TestWithParam<CapsCase> {};

TEST_P(ParseCapsTest, Detects) {
  // Built anew for each case, so one host's changes cannot reach the next.
  Outputs o;
  GetParam().host(o);
  EXPECT_EQ(o.parse(), GetParam().want);
}

// The lambda at the end turns each case name into part of the test name, so names must be unique
// and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ParseCapsTest,
    ::testing::Values(
        CapsCase{"NoAccelerator", [](Outputs&) {}, {}},
        CapsCase{"NvencDataCentre",
                 [](Outputs& o) { o.gpuNames = fixture("nvidia-smi/datacenter.names.txt"); },
                 {nvenc("Tesla T4", 9999)}},
        CapsCase{"NvencConsumerFirstOfTwo",
                 [](Outputs& o) { o.gpuNames = fixture("nvidia-smi/consumer2.names.txt"); },
                 {nvenc("NVIDIA GeForce RTX 3080 Ti", 3)}},
        CapsCase{"NvencCrlfBlankFirstLine",
                 [](Outputs& o) { o.gpuNames = fixture("nvidia-smi/crlf.names.txt"); },
                 {nvenc("NVIDIA GeForce RTX 3080 Ti", 3)}},
        CapsCase{"NvencH264OnlyNoCuvidNoHelp",
                 [](Outputs& o) {
                   o.gpuNames = "Tesla T4\n";
                   // Only the H.264 encoder is listed, so hevc must be missing from the codecs.
                   o.encoders = " V....D h264_nvenc           NVIDIA NVENC H.264 encoder\n";
                   // A plain software decoder does not count as NVIDIA decoding, so decode is
                   // false.
                   o.decoders = " V....D h264                 H.264 / AVC\n";
                   // With no help or filter text, the entry remains but its feature list is empty.
                   o.nvencHelp = o.scaleCudaHelp = o.filters = "";
                 },
                 {nvenc("Tesla T4", 9999, false, {"h264"}, {})}},
        CapsCase{"NvencDecodeThroughCudaAndHqInPresets",
                 [](Outputs& o) {
                   o.gpuNames = "NVIDIA L4";
                   // A decoder with "cuda" in its name is enough for decode to be true.
                   o.decoders = " V..... h264_cuda_dec  (hypothetical)\n";
                   // An "hq" value listed under the presets alone must still yield tune_hq;
                   // nothing else in this text names a feature.
                   o.nvencHelp = "  -preset  <int>  E..V....... (default p4)\n     hq  1\n";
                   o.scaleCudaHelp = o.filters = "";
                 },
                 {nvenc("NVIDIA L4", 9999, true, {"h264", "hevc"}, {"tune_hq"})}},
        CapsCase{"NvencListedButNoGPU", [](Outputs& o) { o.gpuNames = " \n\n"; }, {}},
        CapsCase{"GPUButNoNvencEncoders",
                 [](Outputs& o) {
                   o.gpuNames = "Tesla T4";
                   // A GPU without any NVENC encoder gives no entry, and h264_vaapi gives none
                   // either because there is no vainfo report.
                   o.encoders = " V....D libx264  libx264 H.264\n V....D h264_vaapi  H.264/AVC\n";
                 },
                 {}},
        CapsCase{"QsvThroughTestRunOnly",
                 [](Outputs& o) { o.qsvOK = true; },
                 {qsv("Intel Quick Sync Video")}},
        CapsCase{"QsvTestOKButNoQsvEncoders",
                 [](Outputs& o) {
                   o.qsvOK = true;
                   o.encoders = " V....D h264_nvenc  NVIDIA NVENC H.264 encoder\n";
                 },
                 {}},
        CapsCase{"QsvAndVaapiNamedByDriverLine",
                 [](Outputs& o) {
                   o.qsvOK = true;
                   o.vaReport = fixture("vainfo/ihd.txt");
                 },
                 {qsv(kIHD), vaapi(kIHD, true)}},
        CapsCase{"VaapiWithoutQsvTest",
                 [](Outputs& o) { o.vaReport = fixture("vainfo/ihd.txt"); },
                 {vaapi(kIHD, true)}},
        CapsCase{"VaapiProfilesOnlyNoDecode",
                 [](Outputs& o) { o.vaReport = fixture("vainfo/profiles.txt"); },
                 {vaapi("VAAPI device", false)}},
        CapsCase{"VaapiDriverLineCrlf",
                 [](Outputs& o) {
                   // The driver line is matched in any letter case and trimmed of blanks and CR.
                   // The VLD entry point makes decode true. Only an H.264 profile is listed, yet
                   // hevc is still expected, so codecs do not come from the profiles.
                   o.vaReport =
                       "vainfo: VA-API version: 1.18\r\nVAINFO:  driver version:  Mesa Gallium "
                       "driver 22.3.6  \r\n  VAProfileH264Main  :\tVAEntrypointVLD\r\n";
                 },
                 {vaapi("Mesa Gallium driver 22.3.6", true)}},
        CapsCase{"VaapiReportWithoutProfiles",
                 [](Outputs& o) { o.vaReport = "vainfo: VA-API version: 1.18\n"; },
                 {}},
        CapsCase{"AllThreeInOrder",
                 [](Outputs& o) {
                   o.gpuNames = fixture("nvidia-smi/consumer2.names.txt");
                   o.qsvOK = true;
                   o.vaReport = fixture("vainfo/ihd.txt");
                 },
                 {nvenc("NVIDIA GeForce RTX 3080 Ti", 3), qsv(kIHD), vaapi(kIHD, true)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The session limit is read from the model name alone.
TEST(ParseCaps, SessionLimitByModel) {
  struct {
    // A mark counts only at the start of a word: A100-SXM4-40GB gets 9999 through its leading
    // A100, while XA100 and SL4 hold the same characters further in and get 3.
    const char* model;
    std::int64_t sessions;
  } cases[] = {
      {"Tesla T4", 9999},
      {"Quadro RTX 4000", 9999},
      {"NVIDIA RTX A4000", 9999},
      {"NVIDIA A10", 9999},
      {"NVIDIA A100-SXM4-40GB", 9999},
      {"NVIDIA L4", 9999},
      {"NVIDIA L40S", 9999},
      {"NVIDIA H100 PCIe", 9999},
      {"nvidia rtx a6000", 9999},  // case does not matter
      {"NVIDIA GeForce RTX 3060", 3},
      {"NVIDIA GeForce RTX 4090", 3},
      {"NVIDIA GeForce GTX 1650 SUPER", 3},
      {"NVIDIA XA100", 3},  // "A" and digits only at the start of a word
      {"NVIDIA GeForce RTX 2080 SL4", 3},
  };
  for (const auto& c : cases) {
    // A model and one NVENC encoder name are the least that produces an entry, so nothing else can
    // influence the limit.
    auto caps = ParseCaps(c.model, "h264_nvenc", "", "", false, "", "", "");
    ASSERT_EQ(caps.size(), 1u) << c.model;
    EXPECT_EQ(caps[0].encode_sessions_max, c.sessions) << c.model;
  }
}

// The control plane reads "[]" for no accelerator and for NVENC without
// features, and null features for the other backends.
TEST(ParseCaps, ReportListsAreListsNotNull) {
  Outputs none;
  // An absent interface list must be written as null, whereas the empty one in the second report
  // below must be written as [].
  EXPECT_EQ(contract::ToJSON(contract::CapsReport{"n1", none.parse(), std::nullopt}),
            R"({"node_id":"n1","caps":[],"interfaces":null})");
  // Encoder names are found anywhere in the text, so one line is enough for two backends. The
  // empty decoder listing makes decode false for both.
  auto caps = ParseCaps("Tesla T4", "h264_nvenc h264_qsv", "", "", true, "", "", "");
  EXPECT_EQ(contract::ToJSON(contract::CapsReport{"n1", caps, std::vector<contract::NetIface>{}}),
            R"({"node_id":"n1","caps":[)"
            R"({"backend":"nvenc","gpu_model":"Tesla T4","encode_sessions_max":9999,)"
            R"("decode":false,"codecs":["h264"],"encoder_features":[]},)"
            R"({"backend":"qsv","gpu_model":"Intel Quick Sync Video","encode_sessions_max":9999,)"
            R"("decode":false,"codecs":["h264"],"encoder_features":null}],"interfaces":[]})");
}

// The arguments follow the column order of the query; the last one is the memory percentage, which
// the parser derives.
GPU gpu(std::int64_t index, std::string model, std::optional<std::int64_t> util,
        std::optional<std::int64_t> enc, std::optional<std::int64_t> dec,
        std::optional<std::int64_t> used, std::optional<std::int64_t> total,
        std::optional<std::int64_t> pct) {
  return {index, std::move(model), util, enc, dec, used, total, pct};
}

// The percentages are rounded: 1843 / 12288 is 14.998 and gives 15, 5000 / 12288 is 40.69 and
// gives 41. The CRLF recording must give the same two entries.
const std::vector<GPU> kConsumer2 = {
    gpu(0, "NVIDIA GeForce RTX 3080 Ti", 7, 23, 11, 1843, 12288, 15),
    gpu(1, "NVIDIA GeForce RTX 3060", 55, 40, 2, 5000, 12288, 41)};

TEST(ParseGPUs, Table) {
  constexpr auto null = std::nullopt;
  struct {
    const char* name;
    // A usable line has at least seven comma-separated fields. "0, A, 1, 2" is skipped, as is the
    // driver's failure text, while fields after the seventh are ignored.
    std::string text;
    // An unreadable number is null, except the index, which becomes 0. The percentage is null when
    // used or total is null, when the total is 0, or when the result is absurdly large; 1 of 8 is
    // 12.5 and rounds to 13.
    std::vector<GPU> want;
  } cases[] = {
      {"datacenter",
       fixture("nvidia-smi/datacenter.query.txt"),
       {gpu(0, "Tesla T4", 37, 21, 8, 2150, 15360, 14)}},
      {"consumer2", fixture("nvidia-smi/consumer2.query.txt"), kConsumer2},
      {"crlf", fixture("nvidia-smi/crlf.query.txt"), kConsumer2},
      {"placeholders",
       fixture("nvidia-smi/placeholders.query.txt"),
       {gpu(0, "NVIDIA GeForce GTX 1050", null, null, null, 100, 0, null),
        gpu(1, "Tesla T4", 0, null, null, 3, 15360, 0)}},
      {"placeholders in every numeric column",
       "[N/A], Tesla T4, [N/A], [N/A], [N/A], [N/A], [N/A]\n"
       "1, Tesla T4, 5, 5, 5, [N/A], 15360\n",
       {gpu(0, "Tesla T4", null, null, null, null, null, null),
        gpu(1, "Tesla T4", 5, 5, 5, null, 15360, null)}},
      {"percent rounds half away from zero",
       "0, A, 12, 3, 0, 300, 900\n1, B, 0, 0, 0, 1, 8\n2, C, 0, 0, 0, 1, 3",
       {gpu(0, "A", 12, 3, 0, 300, 900, 33), gpu(1, "B", 0, 0, 0, 1, 8, 13),
        gpu(2, "C", 0, 0, 0, 1, 3, 33)}},
      {"short and blank lines skipped, extra fields ignored",
       "\n  \n0, A, 1, 2\n\n3, B, 1, 2, 3, 4, 8, extra, more\n",
       {gpu(3, "B", 1, 2, 3, 4, 8, 50)}},
      {"used far beyond total gives no percentage",
       "0, A, 1, 1, 1, 9160444894345945611, 9\n",
       {gpu(0, "A", 1, 1, 1, 9160444894345945611, 9, null)}},
      {"nothing", "", {}},
      {"driver failure text", "NVIDIA-SMI has failed because it couldn't communicate", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseGPUs(c.text), c.want) << c.name;
  }
}

TEST(Numbers, IntOrNull) {
  struct {
    const char* text;
    // The whole text must be one integer within 64 bits, with at most one sign. Leading blanks,
    // fractions and trailing letters give null and are not cut off.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"12", 12},
      {"0", 0},
      {"-3", -3},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"[N/A]", std::nullopt},
      {"[Not Supported]", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intOrNull(c.text), c.want) << '"' << c.text << '"';
    // Same rules with 0 in place of null, so "12a" gives 0, where the C function atoi would give
    // 12.
    EXPECT_EQ(atoiOrZero(c.text), c.want.value_or(0)) << '"' << c.text << '"';
  }
}

TEST(Numbers, ParseFloat2) {
  struct {
    const char* text;
    // Halves round away from zero on both sides: 0.125 gives 0.13 and -0.125 gives -0.13.
    // Exponents are accepted, but nan, inf and partly numeric text such as "1/389" give null.
    std::optional<double> want;
  } cases[] = {
      {"0.52", 0.52},          {"0.125", 0.13},       {"-0.125", -0.13},     {"2", 2},
      {"1.004", 1.0},          {"+1.5", 1.5},         {"3.14159", 3.14},     {"1e2", 100},
      {"nan", std::nullopt},   {"inf", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"1/389", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFloat2(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Text, FirstLineAndSplit) {
  // Blank lines, including those with only a CR, are passed over, and the line found is trimmed at
  // both ends.
  EXPECT_EQ(firstLine("\r\n  \r\n  Tesla T4  \r\nA10\n"), "Tesla T4");
  EXPECT_EQ(firstLine(" \n\t\n"), "");
  // Empty lines in the middle are kept, so positions in the result match lines in the text; a
  // final newline adds no empty element.
  EXPECT_THAT(splitLines("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(splitLines("a\rb\n"), ElementsAre("a\rb"));  // a lone CR is no line end
  EXPECT_THAT(splitLines(""), IsEmpty());
}

}  // namespace
}  // namespace quorvex::probe
