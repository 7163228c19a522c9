#include "sampling/holds.h"

namespace quorvex::sampling {

void InputHolds::Hold(const base::Context& ctx, std::string_view id, base::Clock::duration settle) {
  // Registered before the lock: an ended ctx runs it at once.
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard g(mu_);
    ended_.notify_all();
  });
  std::unique_lock lk(mu_);
  const auto now = time_.Now();
  std::erase_if(entries_, [&](const auto& e) {
    return !e.second.running && now >= e.second.heldUntil && e.first != id;
  });
  auto it = entries_.find(id);
  if (it == entries_.end()) it = entries_.emplace(std::string(id), Entry{}).first;
  it->second.heldUntil = now + settle;
  if (!it->second.running) return;
  // Woken by End or by the end of ctx; the entry stays while it is held.
  ended_.wait(lk, [&] {
    auto e = entries_.find(id);
    return ctx.Done() || e == entries_.end() || !e->second.running;
  });
  // The settling time counts from when the port is free.
  if (auto e = entries_.find(id); e != entries_.end()) e->second.heldUntil = time_.Now() + settle;
}

bool InputHolds::Begin(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    entries_.emplace(std::string(id), Entry{.running = true});
    return true;
  }
  if (it->second.running || time_.Now() < it->second.heldUntil) return false;
  it->second.running = true;
  return true;
}

void InputHolds::End(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.running = false;
  if (time_.Now() >= it->second.heldUntil) entries_.erase(it);
  ended_.notify_all();
}

}  // namespace quorvex::sampling
