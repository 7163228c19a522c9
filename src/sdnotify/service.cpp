/*
 * Turns the marks of the core loop and the periodic tasks into service-manager messages. LoopBusy,
 * LoopIdle and Progress record times and report readiness and status, while Run ticks, asks alive
 * whether the marks are fresh and pings only if they are. The two sides may run at once, so what
 * they share is atomic or behind a mutex.
 */
#include "sdnotify/service.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace quorvex::sdnotify {

// clock_ is chosen from o_, so o_ must stay declared before it.
Service::Service(ServiceOptions o)
    : o_(std::move(o)), clock_(o_.clock ? o_.clock : &base::RealTime()) {}

void Service::send(const std::string& message) {
  if (!o_.notifier) return;
  auto st = o_.notifier->Send(message);
  // One line for a socket that went away, not one per ping.
  if (!st && o_.logger && !sendFailed_.exchange(true)) o_.logger->Printf("{}", st.error());
}

void Service::LoopBusy() {
  // Never 0, which means idle, even on a clock that starts at its epoch.
  busySince_ = std::max<base::Clock::rep>(1, clock().Now().time_since_epoch().count());
}

void Service::LoopIdle(const agent::AgentStatus& status) {
  busySince_ = 0;
  std::string msg;
  if (o_.status) {
    std::string line = o_.status(status);
    std::lock_guard lk(statusMu_);
    if (line != lastStatus_) {
      msg = "STATUS=" + line;
      lastStatus_ = std::move(line);
    }
  }
  // The first pass sends both in one datagram, and READY=1 goes out even when there is no status
  // text.
  if (!ready_.exchange(true)) msg = msg.empty() ? "READY=1" : "READY=1\n" + msg;
  if (!msg.empty()) send(msg);
}

void Service::Progress(agent::Task task, base::Clock::duration period) {
  const auto now = clock().Now();
  std::lock_guard lk(progressMu_);
  progress_.insert_or_assign(task, Mark{now, period});
}

bool Service::alive() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto now = clock().Now();
  std::string stuck;
  const auto since = busySince_.load();
  // An idle loop has since 0, which would otherwise look like a pass as old as the clock.
  if (const auto busyFor = now.time_since_epoch() - base::Clock::duration(since);
      since != 0 && busyFor >= o_.watchdog) {
    stuck =
        fmt::format("a core loop pass has run for {}s", duration_cast<seconds>(busyFor).count());
  }
  std::lock_guard lk(progressMu_);
  for (auto it = progress_.begin(); stuck.empty() && it != progress_.end(); ++it) {
    const auto& [task, m] = *it;
    // With a 10 s period and a 30 s watchdog, a mark 40 s old still passes and an older one stops
    // the pings. A task that has never called Progress has no mark and is not checked.
    if (now - m.at > m.period + o_.watchdog) {
      stuck = fmt::format("the {} task has made no progress for {}s", agent::TaskName(task),
                          duration_cast<seconds>(now - m.at).count());
    }
  }
  if (stuck.empty()) {
    // Recovery rearms the message, so a later stall is logged again.
    stalled_ = false;
    return true;
  }
  // Once per stall: the restart that follows is explained by this line.
  if (!std::exchange(stalled_, true) && o_.logger)
    o_.logger->Errorf("watchdog: {}; pings stop", stuck);
  return false;
}

void Service::Run(const base::Context& ctx) {
  if (o_.notifier && o_.watchdog > base::Clock::duration::zero()) {
    auto tick = clock().NewTicker(o_.watchdog / 2);
    while (tick->Wait(ctx)) {
      const bool ok = alive();
      if (ok) send("WATCHDOG=1");
      if (o_.afterTick) o_.afterTick(ok);
    }
    tick->Stop();
  } else {
    ctx.Wait();
  }
  send("STOPPING=1");
}

}  // namespace quorvex::sdnotify
