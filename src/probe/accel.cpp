// Accelerator capabilities: which of NVENC, Quick Sync and VA-API this node
// can encode with, read from what nvidia-smi, ffmpeg and vainfo print.
#include <re2/re2.h>

#include <utility>

#include "probe/answer.h"
#include "probe/probe.h"
#include "probe/text.h"

namespace quorvex::probe {

namespace {

// Reported where no driver cap is applied: NVIDIA models matched as unrestricted, and the Quick
// Sync and VA-API entries.
constexpr std::int64_t kUnlimitedSessions = 9999;
// Consumer GeForce cards are limited by the driver to a few sessions.
constexpr std::int64_t kConsumerSessions = 3;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Joins codec and suffix into an encoder name such as h264_nvenc and looks for it in ffmpeg's
// encoder list. An empty result makes the detectors leave the backend out.
std::vector<std::string> codecsFor(std::string_view encoders, std::string_view suffix) {
  std::vector<std::string> codecs;
  for (const char* codec : {"h264", "hevc"}) {
    if (contains(encoders, std::string(codec).append(suffix))) codecs.emplace_back(codec);
  }
  return codecs;
}

// Looks for fragments of the model name, ignoring case: "Tesla T4" matches and gives 9999, while
// "GeForce RTX 3080" matches none and gives 3.
std::int64_t nvencSessions(std::string_view model) {
  static const re2::RE2 unrestricted(R"((?i)(RTX A|Quadro|Tesla|\bA\d{2,4}|\bL4|\bL40|\bH100))");
  return re2::RE2::PartialMatch(model, unrestricted) ? kUnlimitedSessions : kConsumerSessions;
}

// Returns the rest of the driver version line, the dot stopping at the line's end. A report that
// shows profiles but no such line gets a fixed name, and an empty result means no device was
// found.
std::string vainfoDevice(std::string_view report) {
  static const re2::RE2 driver(R"((?i)vainfo:\s*Driver version:\s*(.+))");
  if (trim(report).empty()) return {};
  re2::StringPiece rest;
  if (re2::RE2::PartialMatch(report, driver, &rest)) return std::string(trim(rest));
  if (contains(report, "VAProfile")) return "VAAPI device";
  return {};
}

std::vector<std::string> nvencFeatures(std::string_view nvencHelp, std::string_view scaleCudaHelp,
                                       std::string_view filters) {
  struct Test {
    std::string_view text;
    std::string_view needle;
    const char* feature;
  };
  // Each row pairs a text to search with a fragment and the feature it proves. A help text left
  // empty by a failed command simply adds no features, and the result keeps the table's order.
  const Test tests[] = {
      {nvencHelp, "spatial-aq", "spatial_aq"},
      {nvencHelp, "temporal-aq", "temporal_aq"},
      {nvencHelp, "b_ref_mode", "b_ref_mode"},
      {nvencHelp, "multipass", "multipass"},
      {nvencHelp, "hq", "tune_hq"},
      {scaleCudaHelp, "interp_algo", "scale_cuda_interp"},
      {filters, "overlay_cuda", "overlay_cuda"},
  };
  std::vector<std::string> features;
  for (const Test& t : tests) {
    if (contains(t.text, t.needle)) features.emplace_back(t.feature);
  }
  return features;
}

contract::Cap capOf(std::string_view backend, std::string model, std::int64_t sessions, bool decode,
                    std::vector<std::string> codecs) {
  contract::Cap c;
  c.backend = std::string(backend);
  c.gpu_model = std::move(model);
  c.encode_sessions_max = sessions;
  c.decode = decode;
  c.codecs = std::move(codecs);
  return c;
}

std::optional<contract::Cap> detectNvenc(std::string_view gpuNames, std::string_view encoders,
                                         std::string_view decoders, std::string_view nvencHelp,
                                         std::string_view scaleCudaHelp, std::string_view filters) {
  // Only the first line of the GPU list is used, so on a node with several GPUs the first one sets
  // the model and the session limit.
  std::string_view model = firstLine(gpuNames);
  if (model.empty()) return std::nullopt;
  auto codecs = codecsFor(encoders, "_nvenc");
  if (codecs.empty()) return std::nullopt;
  contract::Cap c =
      capOf(contract::kBackendNVENC, std::string(model), nvencSessions(model),
            contains(decoders, "_cuvid") || contains(decoders, "cuda"), std::move(codecs));
  c.encoder_features = nvencFeatures(nvencHelp, scaleCudaHelp, filters);
  return c;
}

std::optional<contract::Cap> detectQsv(std::string_view encoders, std::string_view decoders,
                                       std::string_view vaReport, bool qsvTestOK) {
  // A listed _qsv encoder shows only that ffmpeg was built with it; the trial run shows that a
  // device really opens.
  if (!qsvTestOK) return std::nullopt;
  auto codecs = codecsFor(encoders, "_qsv");
  if (codecs.empty()) return std::nullopt;
  std::string model = vainfoDevice(vaReport);
  // The device name is optional here, since the trial run has already proved the device; for
  // VA-API an empty name rules the backend out.
  if (model.empty()) model = "Intel Quick Sync Video";
  return capOf(contract::kBackendQSV, std::move(model), kUnlimitedSessions,
               contains(decoders, "_qsv"), std::move(codecs));
}

std::optional<contract::Cap> detectVaapi(std::string_view encoders, std::string_view vaReport) {
  std::string device = vainfoDevice(vaReport);
  if (device.empty()) return std::nullopt;
  auto codecs = codecsFor(encoders, "_vaapi");
  if (codecs.empty()) return std::nullopt;
  // Decoding is read from vainfo rather than from ffmpeg's decoder list: VAEntrypointVLD is
  // VA-API's entry point for decoding a bitstream.
  return capOf(contract::kBackendVAAPI, std::move(device), kUnlimitedSessions,
               contains(vaReport, "VAEntrypointVLD"), std::move(codecs));
}

}  // namespace

std::vector<contract::Cap> ParseCaps(std::string_view gpuNames, std::string_view encoders,
                                     std::string_view decoders, std::string_view vaReport,
                                     bool qsvTestOK, std::string_view nvencHelp,
                                     std::string_view scaleCudaHelp, std::string_view filters) {
  std::vector<contract::Cap> caps;
  // The result keeps this order: NVENC, Quick Sync, VA-API. One GPU can appear under two backends.
  // Elements of an initializer list are const, so auto makes a copy that can then be moved from.
  for (auto cap :
       {detectNvenc(gpuNames, encoders, decoders, nvencHelp, scaleCudaHelp, filters),
        detectQsv(encoders, decoders, vaReport, qsvTestOK), detectVaapi(encoders, vaReport)}) {
    if (cap) caps.push_back(std::move(*cap));
  }
  return caps;
}

std::vector<contract::Cap> Exec::Caps(const base::Context& ctx) const {
  auto out = [&](std::vector<std::string> argv) {
    // A failed command becomes an empty text, which the detectors read as absence. Without
    // nvidia-smi, for example, gpuNames is empty and NVENC is left out, while the other backends
    // are still tested.
    return Answer(ctx, ProbeTimeout, argv).value_or("");
  };
  // Strictly one after another, so a probe takes at most eight limits.
  std::string gpuNames = out({"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"});
  std::string encoders = out({"ffmpeg", "-hide_banner", "-encoders"});
  std::string decoders = out({"ffmpeg", "-hide_banner", "-decoders"});
  std::string vaReport = out({"vainfo"});
  // Opens a Quick Sync device and passes 0.04 s of generated video to a null output; only success
  // counts, not what is printed.
  bool qsvOK = Answer(ctx, ProbeTimeout,
                      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-init_hw_device", "qsv=hw",
                       "-f", "lavfi", "-i", "nullsrc=d=0.04", "-f", "null", "-"})
                   .has_value();
  // Asked of the H.264 encoder alone, yet the features found stand for the whole NVENC entry, HEVC
  // included.
  std::string nvencHelp = out({"ffmpeg", "-hide_banner", "-h", "encoder=h264_nvenc"});
  std::string scaleCudaHelp = out({"ffmpeg", "-hide_banner", "-h", "filter=scale_cuda"});
  std::string filters = out({"ffmpeg", "-hide_banner", "-filters"});
  return ParseCaps(gpuNames, encoders, decoders, vaReport, qsvOK, nvencHelp, scaleCudaHelp,
                   filters);
}

}  // namespace quorvex::probe
