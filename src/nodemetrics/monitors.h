#pragma once
// What the stream monitors' tool runs tell the operator. A tool that cannot
// be started leaves its channels unwatched, so it is an error in the log,
// once per streak rather than once per channel and sample, and a counter.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "nodemetrics/counters.h"
#include "process/run.h"
#include "tsmonitor/monitor.h"

namespace quorvex::nodemetrics {

class MonitorEvents {
 public:
  MonitorEvents(std::shared_ptr<Counters> c, base::Logger log)
      : c_(std::move(c)), log_(std::move(log)) {}

  // One run of a monitor's tool; monitor is "input" or "output".
  void Ran(std::string_view monitor, std::string_view tool, const process::Outcome& out);
  // One input sample's audio check. Skips are logged once per streak: the
  // cap on concurrent checks is too low for the node's channels.
  void Audio(tsmonitor::AudioCheck what);
  // An input monitor began measuring nothing of p's input (why, with the
  // analyser's own line) or measures it again (nullopt).
  void Coverage(const contract::Pipeline& p, std::optional<tsmonitor::NotSampled> why,
                std::string_view line);

 private:
  std::shared_ptr<Counters> c_;
  base::Logger log_;
  std::mutex mu_;
  std::set<std::string, std::less<>> failing_;  // "monitor tool" in a streak of start failures
  bool skipping_ = false;                       // in a streak of skipped audio checks
};

}  // namespace quorvex::nodemetrics
