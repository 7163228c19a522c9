#include "http/pool.h"

#include <algorithm>
#include <utility>

namespace quorvex::http {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t maxQueued)
    : max_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()>& job) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  // Jobs beyond the idle threads wait unless a thread can still be added.
  bool waits = idle_ <= jobs_.size() && threads_.size() >= max_;
  if (waits && jobs_.size() - std::min(idle_, jobs_.size()) >= maxQueued_) return false;
  jobs_.push_back(std::move(job));
  // Count a job already handed to an idle thread as taking that thread.
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return true;
  }
  if (threads_.size() < max_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  cv_.notify_all();
  threads.clear();  // joins
}

void WorkerPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
    }
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // release what the job captured before waiting again
    lk.lock();
  }
}

}  // namespace quorvex::http
