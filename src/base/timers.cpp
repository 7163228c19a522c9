/*
 * Runs callbacks on one thread in order of time, then ID, from a map whose first entry is the next
 * due. Entries join and leave both maps together under the lock. The thread sleeps on idle_ while
 * nothing is pending and otherwise on the time source, so At and the destructor signal both.
 */
#include "base/timers.h"

namespace quorvex::base {

Timers::Timers(TimeSource& src) : src_(src), thread_([this] { loop(); }) {}

Timers::~Timers() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  idle_.notify_all();
  wake_.Notify();
  thread_.join();
}

Timers::ID Timers::At(Clock::time_point when, std::function<void()> fn) {
  ID id;
  bool first;
  {
    std::lock_guard lk(mu_);
    id = nextID_++;
    // Only a new earliest deadline shortens the wait: with one pending at 10, adding 12 wakes
    // nobody, adding 5 does.
    first = due_.empty() || when < due_.begin()->first.first;
    due_.emplace(std::pair(when, id), std::move(fn));
    when_.emplace(id, when);
  }
  if (first) {
    idle_.notify_all();
    wake_.Notify();
  }
  return id;
}

bool Timers::Cancel(ID id) {
  std::lock_guard lk(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  due_.erase(std::pair(it->second, id));
  when_.erase(it);
  return true;
}

std::size_t Timers::Pending() const {
  std::lock_guard lk(mu_);
  return due_.size();
}

void Timers::loop() {
  bool subscribed = false;
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (due_.empty()) {
      if (subscribed) {
        src_.Unsubscribe(&wake_);
        subscribed = false;
      }
      idle_.wait(lk, [&] { return stop_ || !due_.empty(); });
      continue;
    }
    if (!subscribed) {
      src_.Subscribe(&wake_);
      subscribed = true;
    }
    auto first = due_.begin();
    Clock::time_point when = first->first.first;
    if (src_.Now() >= when) {
      {
        auto fn = std::move(first->second);
        // Both entries go before fn runs, so cancelling a callback that has started returns false.
        // This erase reads the key through first, so it precedes the next one.
        when_.erase(first->first.second);
        due_.erase(first);
        lk.unlock();
        fn();
        // fn and what it holds go before the lock is taken again: their
        // destructors may call in here.
      }
      lk.lock();
      continue;
    }
    lk.unlock();
    // A notify between the unlock and the wait is kept in wake_.
    src_.WaitOn(wake_, when);
    lk.lock();
  }
  if (subscribed) src_.Unsubscribe(&wake_);
}

}  // namespace quorvex::base
