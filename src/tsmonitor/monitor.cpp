#include "tsmonitor/monitor.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "sampling/sampler.h"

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

// The interface's address for a multicast join, "" when none is asked or found.
std::string localAddress(const contract::Pipeline& p, const Hooks& hooks) {
  if (p.input.multicast_iface.empty() || !hooks.IPv4For) return "";
  return hooks.IPv4For(p.input.multicast_iface);
}

// The no-signal sample: no tables and no bitrate.
void noSignal(contract::TsAnalyze& s) {
  s.pat_present = false;
  s.pmt_present = false;
  s.bitrate_kbps = 0;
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

std::optional<std::vector<std::string>> analyzeCommand(const contract::Pipeline& p,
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
  argv.push_back(std::to_string(sampling::WindowSeconds(params.window)));
  for (const char* a : {"-P", "analyze", "--json", "-O", "drop"}) argv.emplace_back(a);
  return argv;
}

std::optional<std::vector<std::string>> silenceCommand(const contract::Pipeline& p,
                                                       const Params& params, const Hooks& hooks) {
  if (p.input.kind != "udp_ts" || p.input.url.empty()) return std::nullopt;
  std::string url = p.input.url;
  if (auto addr = localAddress(p, hooks); !addr.empty() && hooks.AppendParams) {
    url = hooks.AppendParams(url, {"localaddr=" + addr});
  }
  auto secs = sampling::WindowSeconds(params.window);
  // Only the audio is decoded, and probing stops after a window of the
  // stream: decoding the pictures too cost a 1080p channel about three
  // times the CPU and twice the memory, for the same volume.
  return std::vector<std::string>{params.ffmpegBin,
                                  "-hide_banner",
                                  "-nostats",
                                  "-rw_timeout",
                                  std::to_string(secs * 1'000'000 + 3'000'000),
                                  "-analyzeduration",
                                  std::to_string(secs * 1'000'000),
                                  "-i",
                                  url,
                                  "-vn",
                                  "-sn",
                                  "-dn",
                                  "-t",
                                  std::to_string(secs),
                                  "-af",
                                  "volumedetect",
                                  "-f",
                                  "null",
                                  "-"};
}

namespace {

// What every sample of one monitor reads; shared by its samples' steps.
struct Job {
  contract::Pipeline pipeline;
  Params params;
  Hooks hooks;
};

void run(const base::Context& ctx, const std::shared_ptr<const Job>& job, std::string_view tool,
         std::vector<std::string> argv, process::Done done) {
  job->hooks.Start(ctx, job->params.window + kRunSlack, std::move(argv),
                   [job, tool, done = std::move(done)](process::Outcome out) {
                     if (job->hooks.Ran) job->hooks.Ran(tool, out);
                     done(std::move(out));
                   });
}

void tell(const Job& job, AudioCheck what) {
  if (job.hooks.Audio) job.hooks.Audio(what);
}

// ffmpeg's silence check of a measured sample, once a node-wide slot is
// free; a sample that gets none within its window goes without.
void audioCheck(const base::Context& ctx, const std::shared_ptr<const Job>& job,
                std::vector<std::string> argv, contract::TsAnalyze s, SampleDone done) {
  auto check = [ctx, job, argv = std::move(argv), s, done = std::move(done)](bool slot) mutable {
    if (!slot) {
      // A monitor stopped while it waited skipped nothing worth counting.
      if (!ctx.Done()) tell(*job, AudioCheck::Skipped);
      return done(s);
    }
    run(ctx, job, "ffmpeg", std::move(argv),
        [job, s, done = std::move(done)](process::Outcome o) mutable {
          if (job->hooks.audioSlots) job->hooks.audioSlots->Release();
          if (o.err.ok()) s.audio_silence = ParseSilence(o.output, job->params.silenceDbfs);
          tell(*job, s.audio_silence ? AudioCheck::Measured : AudioCheck::Failed);
          done(s);
        });
  };
  if (!job->hooks.audioSlots) return check(true);
  job->hooks.audioSlots->Acquire(ctx, job->hooks.timers->Time().Now() + job->params.window,
                                 std::move(check));
}

void sample(const base::Context& ctx, const std::shared_ptr<const Job>& job, SampleDone done) {
  const auto& p = job->pipeline;
  contract::TsAnalyze s;
  s.pid = job->hooks.Pid ? job->hooks.Pid() : static_cast<std::int64_t>(::getpid());
  s.ts = job->hooks.UnixNow();
  auto argv = analyzeCommand(p, job->params, job->hooks);
  if (!argv) {
    if (p.input.kind == "udp_ts") noSignal(s);
    return done(s);
  }
  run(ctx, job, "tsp", std::move(*argv),
      [ctx, job, s, done = std::move(done)](process::Outcome out) mutable {
        // A tool we could not run tells nothing of the input: calling that
        // a lost signal would put a healthy channel on its slate.
        if (!out.started) return done(std::nullopt);
        std::optional<Analysis> a;
        if (out.err.ok()) a = ParseAnalysis(out.output);
        if (!a) {
          noSignal(s);
          return done(s);
        }
        s.pat_present = a->patPresent;
        s.pmt_present = a->pmtPresent;
        s.cc_errors = a->ccErrors;
        s.bitrate_kbps = a->bitrateKbps;
        if (a->bitrateKbps <= 0) return done(s);
        auto volume = silenceCommand(job->pipeline, job->params, job->hooks);
        if (!volume) return done(s);
        audioCheck(ctx, job, std::move(*volume), s, std::move(done));
      });
}

}  // namespace

void sampleOnce(const base::Context& ctx, const contract::Pipeline& pipeline, const Params& params,
                const Hooks& hooks, SampleDone done) {
  sample(ctx, std::make_shared<const Job>(Job{pipeline, params, hooks}), std::move(done));
}

void Start(const base::Context& ctx, Sink& sink, const contract::Pipeline& pipeline,
           const Params& params, const Hooks& hooks, std::function<void()> ended) {
  auto job = std::make_shared<const Job>(Job{pipeline, params, hooks});
  sampling::StartSampling(
      ctx, *hooks.timers, params.interval, hooks.phase,
      [&sink, job](const base::Context& c, std::function<void()> finished) {
        sample(c, job,
               [&sink, job, finished = std::move(finished)](std::optional<contract::TsAnalyze> s) {
                 if (s) {
                   (void)sink.Write(job->pipeline.id, *s);
                 } else {
                   (void)sink.Clear(job->pipeline.id);
                 }
                 finished();
               });
      },
      [&sink, id = pipeline.id, ended = std::move(ended)] {
        (void)sink.Clear(id);
        ended();
      });
}

}  // namespace quorvex::tsmonitor
