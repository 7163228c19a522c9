/*
 * Composes the metrics text for one scrape and serves it over HTTP. Scrape collects the telemetry
 * and one agent status, joins them into a row per channel, then hands rows, status and sources to
 * the write functions, which append families to a single Writer in a fixed order. Values are
 * optional throughout: an unknown one leaves out its sample instead of showing a 0, while its
 * family is still declared. Rows point into the telemetry vector held by Scrape, so that vector
 * has to stay unchanged until writing is done.
 */
#include "nodemetrics/scrape.h"

#include <map>

#include <fmt/format.h>

#include "tsmonitor/monitor.h"

namespace quorvex::nodemetrics {

namespace {

using metrics::Labels;
using metrics::Type;
using metrics::Writer;

// What one channel shows at a scrape: a desired pipeline, or a channel unit
// running without one.
struct Row {
  std::string slug, id;
  bool desired = false;
  bool failing = false;  // its workers keep failing
  // Unset while no unit listing has succeeded, which is different from a unit known to be
  // inactive.
  std::optional<bool> active;
  std::optional<agent::ModeInfo> mode;
  // Borrowed from the vector in Scrape; null when no telemetry record carries this pipeline's id.
  const contract::Telemetry* t = nullptr;
  std::optional<contract::TsAnalyze> ts;  // the input monitor's last sample
};

// The reported mode names: the tracker's "stopped" is what operators call off-air.
constexpr std::string_view kModes[][2] = {
    {agent::kModeLive, "live"}, {agent::kModeSlate, "slate"}, {agent::kModeStopped, "off-air"}};
// States that get a sample for every channel with a record; any other state is added in
// writeChannels when it occurs.
constexpr std::string_view kWorkerStates[] = {contract::kStateRunning, contract::kStateDegraded,
                                              contract::kStateFailed};

constexpr double kKilo = 1000;
constexpr double kMiB = 1024 * 1024;

// Keeps an empty value empty, so the caller skips the sample. The scale converts to base units:
// 2500 kbps with kKilo becomes 2500000 bits per second. A bool gives 1 or 0.
template <class T>
std::optional<double> num(const std::optional<T>& v, double scale = 1) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v) * scale;
}

double flag(bool b) { return b ? 1 : 0; }

// The id is empty for a unit running without a desired pipeline, so the slug alone tells such rows
// apart.
Labels channelLabels(const Row& r) { return {{"slug", r.slug}, {"pipeline_id", r.id}}; }

// A per-channel family with one sample per row that has a value.
template <class F>
void perChannel(Writer& w, const std::vector<Row>& rows, std::string_view name, Type type,
                std::string_view help, F value) {
  // Declared before looking at the rows, so the family appears even when no channel has a value.
  w.Family(name, type, help);
  for (const auto& r : rows) {
    if (std::optional<double> v = value(r)) {
      // The exposition format wants counter samples to end in _total, so callers pass the family
      // name without it.
      w.Sample(type == Type::Counter ? "_total" : "", channelLabels(r), *v);
    }
  }
}

// Per-channel worker values, only where the worker has written a record.
template <class F>
void perWorker(Writer& w, const std::vector<Row>& rows, std::string_view name, Type type,
               std::string_view help, F value) {
  perChannel(w, rows, name, type, help, [&](const Row& r) -> std::optional<double> {
    if (r.t == nullptr) return std::nullopt;
    return value(*r.t);
  });
}

// Builds rows in two passes: first each desired pipeline, then the active units that no pipeline
// accounts for. The returned rows hold pointers taken from byID.
std::vector<Row> channelRows(const Sources& s, const agent::AgentStatus& st,
                             const std::map<std::string, const contract::Telemetry*>& byID) {
  const auto& desired = st.desired;
  const auto& modes = st.modes;
  const auto active =
      s.units ? s.units->Active() : std::optional<std::set<std::string>>(std::nullopt);
  std::vector<Row> rows;
  rows.reserve(desired.size());
  for (const auto& [slug, p] : desired) {
    Row r;
    r.slug = slug;
    r.id = p.id;
    // Any command other than "stop" counts as wanted on air. A stopped pipeline keeps its row, so
    // a unit that still runs against the desired state shows as desired 0 and active 1.
    r.desired = p.command != "stop";
    if (active) r.active = active->contains(slug);
    // A mode entry for a pipeline told to stop is ignored, which leaves that channel out of the
    // mode families.
    if (auto it = modes.find(p.id); it != modes.end() && r.desired) r.mode = it->second;
    r.failing = r.desired && st.failing.contains(p.id);
    if (auto it = byID.find(p.id); it != byID.end()) r.t = it->second;
    // The analyser sample is looked up only beside a telemetry record, so a channel without one
    // has no silence value and is not counted as not sampled.
    if (r.t != nullptr && s.streams) r.ts = s.streams->LoadTs(p.id);
    rows.push_back(std::move(r));
  }
  if (active) {
    for (const auto& slug : *active) {
      // The first pass has already made a row for this slug; a second would give two samples with
      // the same slug in one family.
      if (desired.contains(slug)) continue;
      Row r;
      r.slug = slug;
      // Only slug and active are set. The defaults make this row desired 0, with no mode, failing
      // or worker samples.
      r.active = true;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// now has to come from the same clock as the modes' since times, as the two are subtracted below.
void writeChannels(Writer& w, const std::vector<Row>& rows, base::Clock::time_point now) {
  perChannel(w, rows, "quorvex_channel_desired", Type::Gauge,
             "Whether the desired state wants the channel on air (1) or not (0).",
             [](const Row& r) { return flag(r.desired); });
  perChannel(w, rows, "quorvex_channel_unit_active", Type::Gauge,
             "Whether the channel's unit was active when last listed.",
             [](const Row& r) { return num(r.active); });
  perChannel(w, rows, "quorvex_channel_worker_failing", Type::Gauge,
             "Whether the channel's worker keeps failing: its ffmpeg ended on its own twice "
             "within 10 minutes, and systemd restarted it.",
             [](const Row& r) -> std::optional<double> {
               // For a channel not wanted on air the question does not arise, so there is no
               // sample instead of a healthy 0.
               if (!r.desired) return std::nullopt;
               return flag(r.failing);
             });

  w.Family("quorvex_channel_mode", Type::Gauge,
           "The channel's failover mode: 1 for the current one of live, slate, off-air.");
  for (const auto& r : rows) {
    if (!r.mode) continue;
    auto labels = channelLabels(r);
    labels.emplace_back("mode", "");
    // Each channel with a mode gets a sample per table entry: slate gives live 0, slate 1, off-air
    // 0. Writing the zeros too lets a query see a mode end. A mode missing from the table would
    // give zeros throughout.
    for (const auto& [internal, reported] : kModes) {
      labels.back().second = reported;
      w.Sample("", labels, flag(r.mode->mode == internal));
    }
  }
  perChannel(w, rows, "quorvex_channel_mode_seconds", Type::Gauge,
             "Seconds the channel has been in its current mode.",
             [&](const Row& r) -> std::optional<double> {
               if (!r.mode) return std::nullopt;
               return std::chrono::duration<double>(now - r.mode->since).count();
             });
  perChannel(w, rows, "quorvex_channel_mode_transitions", Type::Counter,
             "Changes of the channel's failover mode.", [](const Row& r) -> std::optional<double> {
               if (!r.mode) return std::nullopt;
               return static_cast<double>(r.mode->transitions);
             });

  w.Family("quorvex_channel_worker_state", Type::Gauge,
           "The worker's state as the health report gives it: 1 for the current one.");
  for (const auto& r : rows) {
    if (r.t == nullptr) continue;
    // An empty mode stands for a channel whose mode is not known.
    const std::string_view mode = r.mode ? std::string_view(r.mode->mode) : std::string_view();
    // The recorded state goes through ReportedState together with the mode, so the raw value from
    // the record may differ from what is shown here.
    const std::string state = agent::ReportedState(r.t->state, mode);
    auto labels = channelLabels(r);
    labels.emplace_back("state", "");
    bool known = false;
    for (auto st : kWorkerStates) {
      labels.back().second = st;
      known = known || st == state;
      w.Sample("", labels, flag(st == state));
    }
    // A state outside kWorkerStates still shows: the three listed ones are written as 0, then this
    // adds a sample for the actual state with 1.
    if (!known) {
      labels.back().second = state;
      w.Sample("", labels, 1);
    }
  }

  // Worker values: one sample per channel whose worker has written a record.
  using T = const contract::Telemetry&;
  using V = std::optional<double>;
  // One table row per family. The value functions capture nothing, so they fit a plain function
  // pointer, and a new family needs only a new row.
  struct WorkerFamily {
    std::string_view name, help;
    Type type;
    V (*value)(T);
  };
  // Entries wrapped in num vanish when the worker left the field empty; the others give a value
  // for each record. Scales turn kbps into bits per second and milliseconds into seconds, so a
  // drift of 40 ms is written as 0.04.
  const WorkerFamily workerFamilies[] = {
      {"quorvex_channel_uptime_seconds", "Seconds the worker has run.", Type::Gauge,
       [](T t) -> V { return static_cast<double>(t.uptime_seconds); }},
      {"quorvex_channel_output_bitrate", "The channel's output bitrate in bits per second.",
       Type::Gauge, [](T t) -> V { return num(t.output_bitrate_kbps, kKilo); }},
      {"quorvex_channel_output_av_drift_seconds",
       "Audio/video drift of the output, from the output monitor.", Type::Gauge,
       [](T t) -> V { return num(t.av_drift_ms, 1.0 / kKilo); }},
      {"quorvex_channel_decode_errors",
       "Decode errors of the worker's input since the worker started.", Type::Counter,
       [](T t) -> V { return static_cast<double>(t.input.decode_errors); }},
      {"quorvex_channel_video_stall", "Whether the worker's input video has stalled.", Type::Gauge,
       [](T t) -> V { return flag(t.input.video_stall); }},
      {"quorvex_channel_input_pat_present", "Whether the input carries a PAT.", Type::Gauge,
       [](T t) -> V { return flag(t.input.pat_present); }},
      {"quorvex_channel_input_pmt_present", "Whether the input carries a PMT.", Type::Gauge,
       [](T t) -> V { return flag(t.input.pmt_present); }},
      {"quorvex_channel_input_cc_errors", "Continuity errors in the input monitor's last window.",
       Type::Gauge, [](T t) -> V { return num(t.input.cc_errors); }},
      {"quorvex_channel_input_bitrate",
       "The input's bitrate in bits per second, from the input monitor.", Type::Gauge,
       [](T t) -> V { return num(t.input.bitrate_kbps, kKilo); }},
  };
  for (const auto& f : workerFamilies) perWorker(w, rows, f.name, f.type, f.help, f.value);
  // Only a measured silence: a channel whose audio was not checked is not
  // "not silent".
  perChannel(w, rows, "quorvex_channel_audio_silence", Type::Gauge,
             "Whether the input's audio is silent, where the input monitor measured it.",
             [](const Row& r) -> std::optional<double> {
               if (r.t == nullptr || !r.ts || !r.ts->audio_silence) return std::nullopt;
               return flag(*r.ts->audio_silence);
             });

  // Renditions: one sample per rendition, by its place and height.
  struct Rend {
    std::string_view name, help;
    Type type;
    std::optional<double> (*value)(const contract::TeleRendition&);
  };
  const Rend rends[] = {
      {"quorvex_channel_rendition_bitrate", "A rendition's output bitrate in bits per second.",
       Type::Gauge, [](const contract::TeleRendition& x) { return num(x.bitrate_kbps, kKilo); }},
      {"quorvex_channel_rendition_fps", "A rendition's frames per second.", Type::Gauge,
       [](const contract::TeleRendition& x) { return num(x.fps); }},
      {"quorvex_channel_rendition_dropped_frames", "Frames a rendition dropped.", Type::Counter,
       [](const contract::TeleRendition& x) { return num(x.dropped_frames); }},
  };
  // Families are the outer loop because the samples of one family must stand together in the
  // output; looping over channels first would interleave them.
  for (const auto& rd : rends) {
    w.Family(rd.name, rd.type, rd.help);
    for (const auto& r : rows) {
      if (r.t == nullptr) continue;
      for (std::size_t i = 0; i < r.t->renditions.size(); ++i) {
        const auto& x = r.t->renditions[i];
        auto v = rd.value(x);
        if (!v) continue;
        // The place in the worker's list keeps two renditions of equal height apart. It also means
        // that a reordered list moves values to other series.
        const std::string idx = std::to_string(i);
        // An unknown height becomes an empty label, so the sample is kept.
        const std::string height = x.height ? std::to_string(*x.height) : std::string();
        auto labels = channelLabels(r);
        labels.emplace_back("rendition", idx);
        labels.emplace_back("height", height);
        w.Sample(rd.type == Type::Counter ? "_total" : "", labels, *v);
      }
    }
  }
}

// Inputs the input monitor could not measure, by reason: each is judged by
// its worker alone until it is measured again.
void writeNotSampled(Writer& w, const std::vector<Row>& rows) {
  std::map<std::string, int, std::less<>> by;
  // Starting each known reason at 0 keeps its series present when no input is affected.
  for (auto why : tsmonitor::kNotSampledReasons) by.emplace(tsmonitor::Name(why), 0);
  for (const auto& r : rows) {
    // A reason outside the known list gets its own entry here, created at 0 and then raised to 1.
    if (r.ts && r.ts->not_sampled) ++by[*r.ts->not_sampled];
  }
  w.Family("quorvex_monitor_inputs_not_sampled", Type::Gauge,
           "Channels whose input monitor's last sample measured nothing, by reason.");
  for (const auto& [reason, n] : by) w.Sample("", {{"reason", reason}}, n);
}

// Writes a family with at most one unlabelled sample; nullopt declares the family alone.
void gauge(Writer& w, std::string_view name, std::string_view help, std::optional<double> v) {
  w.Family(name, Type::Gauge, help);
  if (v) w.Sample("", {}, *v);
}

void writeAgent(Writer& w, const Sources& s, const agent::AgentStatus& st) {
  const double last = s.counters->lastPullUnix.load();
  // lastPullUnix is 0 until a pull succeeds. Written as it stands, that would read as a pull in
  // 1970, so the sample is left out.
  gauge(w, "quorvex_agent_last_pull_success_timestamp_seconds",
        "When the desired state was last pulled successfully (Unix time).",
        last > 0 ? std::optional(last) : std::nullopt);
  s.counters->pullFailures.Write(w);
  gauge(w, "quorvex_agent_booted_from_cache",
        "Whether the agent booted from the cached desired state.", flag(st.bootedFromCache));
  s.counters->reconcile.Write(w);
  s.counters->unitOps.Write(w);
  s.counters->posts.Write(w);
  s.counters->requests.Write(w);
  s.counters->toolStartFailures.Write(w);
  s.counters->audioChecksSkipped.Write(w);
  s.counters->audioCheckFailures.Write(w);
  gauge(w, "quorvex_preview_sessions", "Preview sessions running.",
        s.previewSessions ? std::optional(static_cast<double>(s.previewSessions())) : std::nullopt);
  // Use is unknown either when no gate function was given or when it returns nullopt. It is called
  // once, so both gauges below come from the same reading.
  std::optional<GateUse> g = s.gate ? s.gate() : std::nullopt;
  gauge(w, "quorvex_startgate_slots_in_use", "Start-gate slots held by starting workers.",
        g ? std::optional<double>(g->inUse) : std::nullopt);
  gauge(w, "quorvex_startgate_slots", "Start-gate slots.",
        g ? std::optional<double>(g->slots) : std::nullopt);
}

void writeHost(Writer& w, const Sources& s, const std::vector<contract::Telemetry>& streams) {
  // Last returns a copy, so all host and GPU values below describe the same sample even if a new
  // probe finishes meanwhile.
  const std::optional<contract::Health> h = s.host ? s.host->Last() : std::nullopt;
  // Applies a getter to the sample, or gives nullopt for every value when the host has not been
  // sampled.
  auto hv = [&](auto get) -> std::optional<double> {
    if (!h) return std::nullopt;
    return get(*h);
  };
  gauge(w, "quorvex_host_load1", "Load average over one minute.",
        hv([](const contract::Health& x) { return num(x.load1); }));
  gauge(w, "quorvex_host_load5", "Load average over five minutes.",
        hv([](const contract::Health& x) { return num(x.load5); }));
  gauge(w, "quorvex_host_load15", "Load average over fifteen minutes.",
        hv([](const contract::Health& x) { return num(x.load15); }));
  gauge(w, "quorvex_host_cpus", "CPUs of the host.",
        hv([](const contract::Health& x) { return std::optional<double>(x.cpu_count); }));
  // Percentages become ratios: 85 percent is written as 0.85.
  gauge(w, "quorvex_host_mem_used_ratio", "Share of the host's memory in use.",
        hv([](const contract::Health& x) { return num(x.mem_used_pct, 0.01); }));
  gauge(w, "quorvex_host_sample_timestamp_seconds", "When the host was last sampled (Unix time).",
        hv([](const contract::Health& x) { return std::optional<double>(x.ts); }));

  struct Gpu {
    std::string_view name, help;
    std::optional<double> (*value)(const contract::GPU&);
  };
  // Memory is scaled by 1024 * 1024, so 8192 becomes 8589934592 bytes; percentages are scaled by
  // 0.01 as above.
  const Gpu gpus[] = {
      {"quorvex_host_gpu_util_ratio", "A GPU's utilisation.",
       [](const contract::GPU& g) { return num(g.util_pct, 0.01); }},
      {"quorvex_host_gpu_enc_ratio", "A GPU's encoder utilisation.",
       [](const contract::GPU& g) { return num(g.enc_pct, 0.01); }},
      {"quorvex_host_gpu_dec_ratio", "A GPU's decoder utilisation.",
       [](const contract::GPU& g) { return num(g.dec_pct, 0.01); }},
      {"quorvex_host_gpu_mem_used_bytes", "A GPU's memory in use.",
       [](const contract::GPU& g) { return num(g.mem_used_mb, kMiB); }},
      {"quorvex_host_gpu_mem_total_bytes", "A GPU's memory.",
       [](const contract::GPU& g) { return num(g.mem_total_mb, kMiB); }},
  };
  for (const auto& gf : gpus) {
    w.Family(gf.name, Type::Gauge, gf.help);
    // Comes after the family is declared, so the GPU families are present even without a host
    // sample.
    if (!h) continue;
    for (const auto& g : h->gpus) {
      if (auto v = gf.value(g)) {
        const std::string idx = std::to_string(g.index);
        w.Sample("", {{"gpu", idx}, {"model", g.model}}, *v);
      }
    }
  }
  // Encoder sessions: the workers that report an encoding session on a GPU.
  std::map<std::int64_t, int> sessions;
  if (h) {
    // Gives each sampled GPU a 0, so an idle one shows no sessions instead of no series.
    for (const auto& g : h->gpus) sessions[g.index] = 0;
  }
  for (const auto& t : streams) {
    // Counts telemetry records, not rows, so a worker is included whatever the desired state says.
    // An index the host sample lacks gets its own entry.
    if (t.gpu_session && t.gpu_session->index) ++sessions[*t.gpu_session->index];
  }
  w.Family("quorvex_host_gpu_encoder_sessions", Type::Gauge,
           "Channels encoding on a GPU, by GPU index.");
  for (const auto& [idx, n] : sessions) {
    const std::string i = std::to_string(idx);
    w.Sample("", {{"gpu", i}}, n);
  }

  w.Family("quorvex_build_info", Type::Gauge, "The agent's build: always 1.");
  // The constant 1 only carries the version and commit labels, for joining onto other series.
  w.Sample("", {{"version", s.version}, {"commit", s.commit}}, 1);
}

}  // namespace

// agent and counters must be set, as they are used without a null check; the other sources may be
// absent and then yield no samples.
std::string Scrape(const Sources& s, metrics::Format f) {
  base::TimeSource& clock = s.clock ? *s.clock : base::RealTime();
  std::vector<contract::Telemetry> streams;
  if (s.streams) {
    // A failed collection leaves streams empty: the scrape still answers, without worker values.
    if (auto c = s.streams->Collect()) streams = std::move(*c);
  }
  std::map<std::string, const contract::Telemetry*> byID;
  // Stores addresses of the vector's elements, so streams must not grow or be reassigned from here
  // on. If two records share a pipeline id, the later one wins.
  for (const auto& t : streams) byID.insert_or_assign(t.pipeline_id, &t);
  // Taken once, so the channel rows and the agent families agree with each other.
  const auto st = s.agent->Status();
  const auto rows = channelRows(s, st, byID);

  Writer w(f);
  writeChannels(w, rows, clock.Now());
  writeNotSampled(w, rows);
  writeAgent(w, s, st);
  writeHost(w, s, streams);
  return w.Finish();
}

void RegisterRoute(http::Router& router, std::function<std::string(metrics::Format)> scrape) {
  router.Handle("/metrics", [scrape = std::move(scrape)](http::ServerRequest& req) {
    // Other methods are turned away before any scraping, and the Allow header names the accepted
    // ones, as HTTP requires with a 405.
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = http::TextError(405, "method not allowed");
      r.headers.Set("Allow", "GET, HEAD");
      return r;
    }
    // A request without an Accept header is negotiated as an empty one. The same f sets both the
    // content type and the body, so the two cannot disagree.
    const auto f = metrics::Negotiate(req.headers.Get("Accept").value_or(""));
    http::ServerResponse r;
    r.headers.Set("Content-Type", std::string(metrics::ContentType(f)));
    r.body = scrape(f);
    return r;
  });
}

}  // namespace quorvex::nodemetrics
