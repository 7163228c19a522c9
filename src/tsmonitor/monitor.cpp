#include "tsmonitor/monitor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <re2/re2.h>

#include "process/subprocess.h"
#include "sampling/sampler.h"

namespace quorvex::tsmonitor {
namespace {

using namespace std::chrono_literals;

// The analyser may take the window plus this much before it is killed.
constexpr auto kRunSlack = 8s;
// The audio check probes for up to a window, then measures a window; past
// that with some slack it has found no audio and is given up.
constexpr auto kAudioSlack = 2s;

// Query parameters that only tune how ffmpeg receives; the analyser does
// without them.
constexpr std::string_view kReceiverTuning[] = {
    "fifo_size", "overrun_nonfatal", "timeout", "pkt_size",  "buffer_size",
    "reuse",     "reuse_socket",     "connect", "bitrate",   "burst_bits",
    "ttl",       "broadcast",        "dscp",    "localport", "circular_buffer_size"};

// The no-signal sample: no tables and no bitrate.
void noSignal(contract::TsAnalyze& s) {
  s.pat_present = false;
  s.pmt_present = false;
  s.bitrate_kbps = 0;
}

// The interface's address for a multicast join: the URL's own localaddr
// first (ffmpeg takes the first), else the pipeline's interface's.
std::string joinAddress(const netif::UdpURL& in, const contract::Pipeline& p, const Hooks& hooks) {
  if (auto a = in.Param("localaddr"); a && !a->empty()) return *a;
  if (!in.multicast || in.ipv6 || p.input.multicast_iface.empty() || !hooks.IPv4For) return "";
  return hooks.IPv4For(p.input.multicast_iface);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto i = s.find(sep);
    if (i != 0) out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

bool contains(std::string_view hay, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(hay.data(), hay.size()), re);
}

const RE2& portHeldRE() {
  static const RE2 re("(?i)address already in use");
  return re;
}
const RE2& refusedRE() {
  static const RE2 re("(?i)(unknown option|invalid|usage|unsupported|missing|syntax)");
  return re;
}
const RE2& unavailableRE() {
  static const RE2 re(
      "(?i)(bind|join|socket|resolve|unknown (local )?address|cannot assign|no such device)");
  return re;
}

}  // namespace

std::string_view Name(NotSampled why) {
  switch (why) {
    case NotSampled::PortHeld:
      return "port_held";
    case NotSampled::ChannelStarting:
      return "channel_starting";
    case NotSampled::AddressForm:
      return "address_form";
    case NotSampled::ToolRefused:
      return "tool_refused";
    case NotSampled::InputUnavailable:
      return "input_unavailable";
  }
  return "unknown";
}

std::optional<netif::UdpURL> sampledInput(const contract::Pipeline& p) {
  if (p.input.kind != "udp_ts") return std::nullopt;
  auto in = netif::ParseUdpURL(p.input.url);
  if (!in) return std::nullopt;
  for (const auto& [name, value] : in->query) {
    if (name == "localaddr" || name == "sources") {
      // Addresses, passed to the analyser as option values.
      if (value.empty() || value.starts_with('-')) return std::nullopt;
      continue;
    }
    // Anything else that changes what arrives (excluded sources, say) would
    // make the sample measure another stream than the channel's.
    if (std::ranges::find(kReceiverTuning, std::string_view(name)) == std::end(kReceiverTuning))
      return std::nullopt;
  }
  if (in->Param("sources") && !in->multicast) return std::nullopt;
  return in;
}

std::vector<std::string> analyzeCommand(const netif::UdpURL& in, const contract::Pipeline& p,
                                        const Params& params, const Hooks& hooks) {
  // A unicast host is where ffmpeg's input comes from, not an address it
  // binds: it listens on the port, on every address or on localaddr.
  netif::UdpURL where = in;
  if (!in.multicast) where.host.clear();
  std::vector<std::string> argv{params.tspBin, "-I", "ip", where.Endpoint()};
  if (auto addr = joinAddress(in, p, hooks); !addr.empty()) {
    argv.push_back("--local-address");
    argv.push_back(addr);
  }
  for (const auto& src : split(in.Param("sources").value_or(""), ',')) {
    argv.push_back("--source");
    argv.push_back(src);
  }
  // Exclusive: the bind fails rather than share, and so steal from, the
  // channel's port.
  if (!in.multicast) argv.emplace_back("--no-reuse-port");
  const auto secs = sampling::WindowSeconds(params.window);
  // A silent input ends the run after a window instead of at the kill.
  argv.emplace_back("--receive-timeout");
  argv.push_back(std::to_string(secs * 1000));
  for (const char* a : {"-P", "until", "--seconds"}) argv.emplace_back(a);
  argv.push_back(std::to_string(secs));
  for (const char* a : {"-P", "analyze", "--json", "-O", "drop"}) argv.emplace_back(a);
  return argv;
}

std::vector<std::string> silenceCommand(const netif::UdpURL& in, const contract::Pipeline& p,
                                        const Params& params, const Hooks& hooks) {
  // ffmpeg binds a unicast port exclusively unless asked to share it.
  const bool shares = !in.multicast && (in.Param("reuse") || in.Param("reuse_socket"));
  std::string url = shares ? in.Without({"reuse", "reuse_socket"}) : p.input.url;
  if (auto addr = joinAddress(in, p, hooks); !addr.empty() && !in.Param("localaddr")) {
    url += (url.find('?') == std::string::npos ? "?" : "&") + ("localaddr=" + addr);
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

RunReading readRun(const process::Outcome& out) {
  RunReading r;
  // tsp's own messages start with "* " and may come between the report's
  // lines only before or after it: the report is the rest.
  std::string report;
  std::string_view text = out.output;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with("* ")) {
      if (r.line.empty()) r.line = std::string(line.substr(0, 300));
      continue;
    }
    report.append(line).push_back('\n');
  }
  if (out.err.ok()) {
    r.report = std::move(report);
    return r;
  }
  const auto* st = out.err.As<process::ExitStatus>();
  // Killed, or died of a signal: it ran, and what it saw is no signal.
  if (st == nullptr || st->signal != 0) return r;
  if (r.line.empty()) {
    // A foreign analyser's error may not follow tsp's form.
    auto last = report.find_last_not_of('\n');
    if (last != std::string::npos) {
      auto start = report.rfind('\n', last);
      r.line = report.substr(
          start == std::string::npos ? 0 : start + 1,
          std::min<std::size_t>(300, last - (start == std::string::npos ? 0 : start)));
    }
  }
  switch (st->code) {
    case 2:
      r.notSampled = NotSampled::ToolRefused;
      return r;
    case 3:
      r.notSampled =
          contains(r.line, portHeldRE()) ? NotSampled::PortHeld : NotSampled::InputUnavailable;
      return r;
    default:
      break;
  }
  if (contains(r.line, portHeldRE())) {
    r.notSampled = NotSampled::PortHeld;
  } else if (contains(r.line, refusedRE())) {
    r.notSampled = NotSampled::ToolRefused;
  } else if (contains(r.line, unavailableRE())) {
    r.notSampled = NotSampled::InputUnavailable;
  }
  return r;
}

namespace {

// What every sample of one monitor reads; shared by its samples' steps.
struct Job {
  contract::Pipeline pipeline;
  std::optional<netif::UdpURL> input;
  Params params;
  Hooks hooks;
  // The streak of samples that measured nothing: its reason, if one runs.
  mutable std::mutex mu;
  mutable std::optional<NotSampled> streak;
};

void run(const base::Context& ctx, const std::shared_ptr<const Job>& job, std::string_view tool,
         base::Clock::duration limit, std::vector<std::string> argv, process::Done done) {
  job->hooks.Start(ctx, limit, std::move(argv),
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
    run(ctx, job, "ffmpeg", 2 * job->params.window + kAudioSlack, std::move(argv),
        [ctx, job, s, done = std::move(done)](process::Outcome o) mutable {
          if (job->hooks.audioSlots) job->hooks.audioSlots->Release();
          if (o.err.ok()) s.audio_silence = ParseSilence(o.output, job->params.silenceDbfs);
          if (!ctx.Done() || s.audio_silence) {
            tell(*job, s.audio_silence ? AudioCheck::Measured : AudioCheck::Failed);
          }
          done(s);
        });
  };
  if (!job->hooks.audioSlots) return check(true);
  job->hooks.audioSlots->Acquire(ctx, job->hooks.timers->Time().Now() + job->params.window,
                                 std::move(check));
}

// Tells the node when a streak of samples that measured nothing begins, or
// changes its reason, and when it ends: once each, not every sample.
void cover(const Job& job, std::optional<NotSampled> why, std::string_view line) {
  {
    std::lock_guard lk(job.mu);
    if (std::exchange(job.streak, why) == why) return;
  }
  if (job.hooks.Coverage) job.hooks.Coverage(job.pipeline, why, line);
}

// The sample that measured nothing, and why.
contract::TsAnalyze unsampled(contract::TsAnalyze s, NotSampled why) {
  s.not_sampled = std::string(Name(why));
  return s;
}

void sample(const base::Context& ctx, const std::shared_ptr<const Job>& job, SampleDone done) {
  const auto& p = job->pipeline;
  contract::TsAnalyze s;
  s.pid = job->hooks.Pid ? job->hooks.Pid() : static_cast<std::int64_t>(::getpid());
  s.ts = job->hooks.UnixNow();
  if (p.input.kind != "udp_ts") return done(s);
  if (!job->input) {
    cover(*job, NotSampled::AddressForm, "");
    return done(unsampled(s, NotSampled::AddressForm));
  }
  auto* holds = job->input->multicast ? nullptr : job->hooks.holds;
  if (holds && !holds->Begin(p.id)) {
    cover(*job, NotSampled::ChannelStarting, "");
    return done(unsampled(s, NotSampled::ChannelStarting));
  }
  // Whatever path the sample ends by, the hold learns it has ended.
  SampleDone finish = [holds, job, done = std::move(done)](std::optional<contract::TsAnalyze> r) {
    if (holds) holds->End(job->pipeline.id);
    done(std::move(r));
  };
  run(ctx, job, "tsp", job->params.window + kRunSlack,
      analyzeCommand(*job->input, p, job->params, job->hooks),
      [ctx, job, s, done = std::move(finish)](process::Outcome out) mutable {
        // A tool we could not run tells nothing of the input: calling that
        // a lost signal would put a healthy channel on its slate.
        if (!out.started) return done(std::nullopt);
        auto r = readRun(out);
        if (r.notSampled) {
          cover(*job, r.notSampled, r.line);
          return done(unsampled(s, *r.notSampled));
        }
        cover(*job, std::nullopt, "");
        std::optional<Analysis> a;
        if (r.report) a = ParseAnalysis(*r.report);
        if (!a) {
          noSignal(s);
          return done(s);
        }
        s.pat_present = a->patPresent;
        s.pmt_present = a->pmtPresent;
        s.cc_errors = a->ccErrors;
        s.bitrate_kbps = a->bitrateKbps;
        if (a->bitrateKbps <= 0) return done(s);
        audioCheck(ctx, job, silenceCommand(*job->input, job->pipeline, job->params, job->hooks), s,
                   std::move(done));
      });
}

std::shared_ptr<const Job> jobOf(const contract::Pipeline& p, const Params& params,
                                 const Hooks& hooks) {
  auto job = std::make_shared<Job>();
  job->pipeline = p;
  job->input = sampledInput(p);
  job->params = params;
  job->hooks = hooks;
  return job;
}

}  // namespace

void sampleOnce(const base::Context& ctx, const contract::Pipeline& pipeline, const Params& params,
                const Hooks& hooks, SampleDone done) {
  sample(ctx, jobOf(pipeline, params, hooks), std::move(done));
}

void Start(const base::Context& ctx, Sink& sink, const contract::Pipeline& pipeline,
           const Params& params, const Hooks& hooks, std::function<void()> ended) {
  auto job = jobOf(pipeline, params, hooks);
  sampling::StartSampling(
      ctx, *hooks.timers, params.interval, hooks.phase,
      [&sink, job](const base::Context& c, std::function<void()> finished) {
        sample(c, job,
               [&sink, job, finished = std::move(finished)](std::optional<contract::TsAnalyze> s) {
                 if (s && s->not_sampled == Name(NotSampled::ChannelStarting)) {
                   // The last measurement stands until the channel has
                   // its port: a loss it showed is still counting.
                 } else if (s) {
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
