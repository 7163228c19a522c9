#include "tsmonitor/monitor.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <re2/re2.h>

namespace quorvex::tsmonitor {
namespace {

using namespace std::chrono_literals;

// Each tool run may take the window plus this much before it is killed.
constexpr auto kRunSlack = 8s;

const RE2& schemeRE() {
  static const RE2 re("(?i)^[a-z]+://");
  return re;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

execx::Outcome run(const base::Context& ctx, const Params& params, const Hooks& hooks,
                   const std::vector<std::string>& argv) {
  return hooks.Run(ctx, params.window + kRunSlack, argv);
}

// The interface's address for a multicast join, "" when none is asked or found.
std::string localAddress(const contract::Pipeline& p, const Hooks& hooks) {
  if (p.input.multicast_iface.empty() || !hooks.IPv4For) return "";
  return hooks.IPv4For(p.input.multicast_iface);
}

}  // namespace

std::optional<std::string> endpoint(std::string_view url) {
  std::string_view s = trim(url);
  re2::StringPiece in(s.data(), s.size());
  if (RE2::Consume(&in, schemeRE())) s = std::string_view(in.data(), in.size());
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  return std::string(s);
}

std::optional<Analysis> analyze(const base::Context& ctx, const contract::Pipeline& p,
                                const Params& params, const Hooks& hooks) {
  if (p.input.kind != "udp_ts") return std::nullopt;
  auto ep = endpoint(p.input.url);
  if (!ep) return std::nullopt;
  std::vector<std::string> argv{params.tspBin, "-I", "ip", *ep};
  if (auto addr = localAddress(p, hooks); !addr.empty()) {
    argv.push_back("--local-address");
    argv.push_back(addr);
  }
  for (const char* a : {"-P", "until", "--seconds"}) argv.emplace_back(a);
  argv.push_back(std::to_string(execx::WindowSeconds(params.window)));
  for (const char* a : {"-P", "analyze", "--json", "-O", "drop"}) argv.emplace_back(a);
  auto out = run(ctx, params, hooks, argv);
  if (out.err) return std::nullopt;
  return ParseAnalysis(out.output);
}

std::optional<bool> audioSilent(const base::Context& ctx, const contract::Pipeline& p,
                                const Params& params, const Hooks& hooks) {
  if (p.input.kind != "udp_ts" || p.input.url.empty()) return std::nullopt;
  std::string url = p.input.url;
  if (auto addr = localAddress(p, hooks); !addr.empty() && hooks.AppendParams) {
    url = hooks.AppendParams(url, {"localaddr=" + addr});
  }
  auto secs = execx::WindowSeconds(params.window);
  std::vector<std::string> argv{params.ffmpegBin,
                                "-hide_banner",
                                "-nostats",
                                "-rw_timeout",
                                std::to_string(secs * 1'000'000 + 3'000'000),
                                "-i",
                                url,
                                "-t",
                                std::to_string(secs),
                                "-af",
                                "volumedetect",
                                "-f",
                                "null",
                                "-"};
  auto out = run(ctx, params, hooks, argv);
  if (out.err) return std::nullopt;
  return ParseSilence(out.output, params.silenceDbfs);
}

contract::TsAnalyze sampleOnce(const base::Context& ctx, const contract::Pipeline& p,
                               const Params& params, const Hooks& hooks) {
  contract::TsAnalyze s;
  s.pid = hooks.Pid ? hooks.Pid() : static_cast<std::int64_t>(::getpid());
  s.ts = hooks.UnixNow();
  if (auto a = analyze(ctx, p, params, hooks)) {
    s.pat_present = a->patPresent;
    s.pmt_present = a->pmtPresent;
    s.cc_errors = a->ccErrors;
    s.bitrate_kbps = a->bitrateKbps;
    if (a->bitrateKbps > 0) s.audio_silence = audioSilent(ctx, p, params, hooks);
  } else if (p.input.kind == "udp_ts") {
    s.pat_present = false;
    s.pmt_present = false;
    s.bitrate_kbps = 0;
  }
  return s;
}

void Run(const base::Context& ctx, Sink& sink, const contract::Pipeline& pipeline,
         Duration interval, Duration window, double silenceDbfs, const std::string& tspBin,
         const std::string& ffmpegBin, const Hooks& hooks) {
  Params params{interval, window, silenceDbfs, tspBin, ffmpegBin};
  (void)sink.Write(pipeline.id, sampleOnce(ctx, pipeline, params, hooks));
  // The ticker starts after the first sample, which may take a while.
  auto ticker = hooks.Time().NewTicker(interval);
  while (ticker->Wait(ctx)) {
    (void)sink.Write(pipeline.id, sampleOnce(ctx, pipeline, params, hooks));
  }
  (void)sink.Clear(pipeline.id);
}

}  // namespace quorvex::tsmonitor
