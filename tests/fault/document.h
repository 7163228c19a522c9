#pragma once
// Desired-state documents for the fault scenarios: channels on ffmpeg test
// pictures, optionally with a UDP input and a slate, and every interval of
// the agent scaled down to a second so that a minute of operation runs in
// seconds.
#include <map>
#include <string>

#include <fmt/format.h>

namespace quorvex::fault {

struct Channel {
  int generation = 1;
  std::string udpInput;  // "udp://…": a udp_ts channel with a slate
  int slateAfter = 1;
};

struct Settings {
  int agent = 1, health = 1, repull = 1;
  bool monitors = false;
  std::string extra;  // more members of "settings", each with a leading comma
};

inline std::string Argv(const std::string& source) {
  return fmt::format(
      R"(["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re","-f","lavfi",)"
      R"("-i","{}","-c:v","mpeg2video","-b:v","50k","-progress","pipe:1",)"
      R"("-stats_period","1","-f","mpegts","-y","/dev/null"])",
      source);
}

inline std::string Pipeline(const std::string& slug, const Channel& c) {
  std::string input = R"({"kind":"lavfi"})", more;
  if (!c.udpInput.empty()) {
    input = fmt::format(R"({{"kind":"udp_ts","url":"{}"}})", c.udpInput);
    more = fmt::format(R"(,"thresholds":{{"slate_after_seconds":{}}},"slate":{{"argv":{}}})",
                       c.slateAfter, Argv("color=c=blue:size=64x48:rate=5"));
  }
  return fmt::format(R"({{"id":"pl-{0}","slug":"{0}","channel_id":"ch-{0}","generation":{1},)"
                     R"("resolved_backend":"software","input":{2},"argv":{3}{4}}})",
                     slug, c.generation, input, Argv("testsrc=size=64x48:rate=5"), more);
}

inline std::string Document(const std::map<std::string, Channel>& channels, Settings s = {}) {
  std::string ps;
  for (const auto& [slug, c] : channels) ps += (ps.empty() ? "" : ",") + Pipeline(slug, c);
  const char* on = s.monitors ? "true" : "false";
  return fmt::format(
      R"({{"node_id":"n1","settings":{{"agent_interval_seconds":{},"health_interval_seconds":{},)"
      R"("desired_repull_interval_seconds":{},"slate_after_jitter_ms":1,)"
      R"("ts_monitor":{{"enabled":{}}},"output_monitor":{{"enabled":{}}}{}}},"pipelines":[{}]}})",
      s.agent, s.health, s.repull, on, on, s.extra, ps);
}

// Channels ch0 .. ch<n-1> at one generation.
inline std::map<std::string, Channel> Channels(int n, int generation = 1) {
  std::map<std::string, Channel> m;
  for (int i = 0; i < n; ++i) m[fmt::format("ch{}", i)].generation = generation;
  return m;
}

// The line each scenario prints for the issue's table.
inline void Figure(const std::string& scenario, int survived, int lost, int restarts) {
  fmt::print("fault figure: {}: faults survived {}, records lost {}, restarts caused {}\n",
             scenario, survived, lost, restarts);
}

}  // namespace quorvex::fault
