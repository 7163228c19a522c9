#include "base/tasks.h"

#include <condition_variable>
#include <deque>
#include <vector>

namespace quorvex::base {

void WaitGroup::reapLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void WaitGroup::Go(std::function<void()> fn) {
  std::list<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    auto& task = tasks_.emplace_back();
    auto* slot = &task;  // list nodes stay put until reaped, and only done ones are
    task.thread = std::thread([this, slot, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      slot->done = true;
    });
  }
  // Joined outside the lock: a finished thread may still be leaving.
  for (auto& t : finished) t.join();
}

void WaitGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    // Tasks started meanwhile (by the tasks themselves) go round again.
    for (auto& t : all) t.thread.join();
  }
}

std::size_t WaitGroup::Running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

void ForEachPooled(std::size_t count, const std::function<void(const Submit&)>& each,
                   std::size_t limit) {
  if (count <= 1) {
    each([](std::function<void()> task) { task(); });
    return;
  }
  if (limit == 0) limit = 1;
  // Up to `limit` threads, started as the work needs them and reused: a
  // thread per task would cost a spawn per channel and pass.
  std::mutex mu;
  std::condition_variable workCv, slotCv;
  std::deque<std::function<void()>> queue;
  std::size_t inflight = 0;  // queued or running
  std::size_t idle = 0;
  bool closed = false;
  std::vector<std::thread> workers;

  auto work = [&] {
    std::unique_lock lk(mu);
    for (;;) {
      while (queue.empty() && !closed) {
        ++idle;
        workCv.wait(lk);
        --idle;
      }
      if (queue.empty()) return;
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      task();
      lk.lock();
      --inflight;
      slotCv.notify_one();
    }
  };

  each([&](std::function<void()> task) {
    std::unique_lock lk(mu);
    slotCv.wait(lk, [&] { return inflight < limit; });
    ++inflight;
    queue.push_back(std::move(task));
    if (queue.size() > idle && workers.size() < limit) {
      workers.emplace_back(work);
    } else {
      workCv.notify_one();
    }
  });
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  workCv.notify_all();
  for (auto& w : workers) w.join();
}

}  // namespace quorvex::base
