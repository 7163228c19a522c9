#include "agent/tasks.h"

#include <condition_variable>

#include "http/pool.h"

namespace quorvex::agent {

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

void InFlight::Add() {
  std::lock_guard lk(mu_);
  ++n_;
}

void InFlight::Done() {
  std::lock_guard lk(mu_);
  // Notified under the lock: a waiter may destroy this the moment it sees 0.
  if (--n_ == 0) cv_.notify_all();
}

void InFlight::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0; });
}

std::size_t InFlight::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

void ForEachPooled(std::size_t count, const std::function<void(const Submit&)>& each,
                   std::size_t limit) {
  if (count <= 1) {
    each([](std::function<void()> task) { task(); });
    return;
  }
  if (limit == 0) limit = 1;
  // Threads are reused: a thread per task would cost a spawn per channel
  // and pass.
  std::mutex mu;
  std::condition_variable slot;
  std::size_t inflight = 0;  // queued or running
  http::WorkerPool pool(limit);
  each([&](std::function<void()> task) {
    {
      std::unique_lock lk(mu);
      slot.wait(lk, [&] { return inflight < limit; });
      ++inflight;
    }
    std::function<void()> job = [&, task = std::move(task)] {
      task();
      std::lock_guard lk(mu);
      --inflight;
      slot.notify_one();
    };
    pool.Submit(job);  // unbounded queue: only a stopped pool refuses
  });
  pool.Stop();  // runs what is queued, then joins
}

}  // namespace quorvex::agent
