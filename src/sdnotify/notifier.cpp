/*
 * Sends service-manager messages as datagrams and works out from two strings whether, and how
 * often, watchdog pings are wanted.
 */
#include "sdnotify/notifier.h"

#include <charconv>

#include <fmt/format.h>

namespace quorvex::sdnotify {

namespace {

// The whole string must be a number above 0 that fits T: "30000000" passes, while "30s" stops
// short of the end, and "-5", "" and an overflowing value are refused too.
template <class T>
std::optional<T> positive(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  T n{};
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

base::Result<std::unique_ptr<Notifier>> Notifier::Open(std::string_view addr) {
  if (addr.empty()) return std::unique_ptr<Notifier>();
  auto s = base::DatagramSender::Open(addr);
  if (!s) return base::Fail(base::Errorf("notify {}", s.error()));
  return std::unique_ptr<Notifier>(new Notifier(std::move(*s)));
}

base::Status Notifier::Send(std::string_view message) const {
  if (auto st = socket_->Send(message); !st)
    return base::Fail(base::Errorf("notify: {}", st.error()));
  return {};
}

std::optional<std::chrono::microseconds> WatchdogPeriod(const char* usec, const char* pid,
                                                        pid_t self) {
  // A pid that is set but malformed counts as meant for another process.
  if (pid != nullptr) {
    auto p = positive<long long>(pid);
    if (!p || *p != self) return std::nullopt;
  }
  auto us = positive<long long>(usec);
  if (!us) return std::nullopt;
  return std::chrono::microseconds(*us);
}

}  // namespace quorvex::sdnotify
