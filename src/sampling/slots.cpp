/*
 * Hands out a fixed number of slots without blocking: Acquire either counts a slot as taken at
 * once or queues the caller's callback, and Release passes a slot to the first in the queue. A
 * queued caller can also leave through its deadline timer, the end of its context or the
 * destructor. Whoever removes a waiter from the list under mu runs its callback after unlocking,
 * so it is called once.
 */
#include "sampling/slots.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

namespace quorvex::sampling {

struct Slots::State {
  struct Waiter {
    std::uint64_t id;
    std::function<void(bool)> got;
    // Stays 0 until Acquire comes back to store the real ID; if the waiter is gone by then,
    // Acquire cancels the timer itself.
    base::Timers::ID timer = 0;
    base::AfterFuncHandle onEnd;
  };

  base::Timers& timers;
  const std::size_t n;
  mutable std::mutex mu;
  std::size_t inUse = 0;
  std::list<Waiter> waiting;
  std::uint64_t nextID = 1;

  State(base::Timers& t, std::size_t slots) : timers(t), n(std::max<std::size_t>(1, slots)) {}

  // Takes the waiter out if it still waits; its callback is the caller's to run.
  std::function<void(bool)> drop(std::uint64_t id) {
    std::lock_guard lk(mu);
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](auto& w) { return w.id == id; });
    if (it == waiting.end()) return nullptr;
    auto got = std::move(it->got);
    timers.Cancel(it->timer);
    it->onEnd.Stop();
    waiting.erase(it);
    return got;
  }
};

Slots::Slots(base::Timers& timers, std::size_t n) : s_(std::make_shared<State>(timers, n)) {}

Slots::~Slots() {
  std::list<State::Waiter> left;
  {
    std::lock_guard lk(s_->mu);
    left.swap(s_->waiting);
  }
  for (auto& w : left) {
    s_->timers.Cancel(w.timer);
    w.onEnd.Stop();
    w.got(false);
  }
}

void Slots::Acquire(const base::Context& ctx, base::Clock::time_point deadline,
                    std::function<void(bool)> got) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    // While anyone waits, inUse stays at n, because Release hands slots on without lowering it; so
    // a newcomer cannot overtake the queue.
    if (s_->inUse < s_->n && s_->waiting.empty()) {
      s_->inUse++;
    } else {
      id = s_->nextID++;
      s_->waiting.push_back({id, std::move(got), 0, {}});
      got = nullptr;
    }
  }
  if (got) return got(true);
  // Weak, so a timer or context hook that outlives the Slots finds nothing and returns.
  std::weak_ptr<State> weak = s_;
  auto giveUp = [weak, id] {
    auto s = weak.lock();
    if (!s) return;
    if (auto f = s->drop(id)) f(false);
  };
  // Set outside the lock: either may run at once, here.
  auto timer = s_->timers.At(deadline, giveUp);
  auto onEnd = ctx.AfterFunc(giveUp);
  std::lock_guard lk(s_->mu);
  auto it =
      std::find_if(s_->waiting.begin(), s_->waiting.end(), [&](auto& w) { return w.id == id; });
  if (it == s_->waiting.end()) {  // already served or given up
    s_->timers.Cancel(timer);
    onEnd.Stop();
    return;
  }
  it->timer = timer;
  it->onEnd = std::move(onEnd);
}

void Slots::Release() {
  std::function<void(bool)> next;
  {
    std::lock_guard lk(s_->mu);
    if (s_->waiting.empty()) {
      if (s_->inUse > 0) s_->inUse--;
      return;
    }
    // The slot passes straight to the first waiter.
    auto& w = s_->waiting.front();
    // inUse is left alone: with n = 2 and both taken, it reads 2 before and after the hand-over.
    next = std::move(w.got);
    s_->timers.Cancel(w.timer);
    w.onEnd.Stop();
    s_->waiting.pop_front();
  }
  next(true);
}

std::size_t Slots::InUse() const {
  std::lock_guard lk(s_->mu);
  return s_->inUse;
}

}  // namespace quorvex::sampling
