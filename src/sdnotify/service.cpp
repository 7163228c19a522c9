#include "sdnotify/service.h"

namespace quorvex::sdnotify {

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

void Service::LoopIdle() {
  busySince_ = 0;
  std::string msg;
  if (o_.status) {
    std::string status = o_.status();
    std::lock_guard lk(statusMu_);
    if (status != lastStatus_) {
      msg = "STATUS=" + status;
      lastStatus_ = std::move(status);
    }
  }
  if (!ready_.exchange(true)) msg = msg.empty() ? "READY=1" : "READY=1\n" + msg;
  if (!msg.empty()) send(msg);
}

void Service::Run(const base::Context& ctx) {
  if (o_.notifier && o_.watchdog > base::Clock::duration::zero()) {
    auto tick = clock().NewTicker(o_.watchdog / 2);
    while (tick->Wait(ctx)) {
      const auto since = busySince_.load();
      const auto busyFor = clock().Now().time_since_epoch() - base::Clock::duration(since);
      const bool alive = since == 0 || busyFor < o_.watchdog;
      if (alive) send("WATCHDOG=1");
      if (o_.afterTick) o_.afterTick(alive);
    }
    tick->Stop();
  } else {
    ctx.Wait();
  }
  send("STOPPING=1");
}

}  // namespace quorvex::sdnotify
