#pragma once
// Threads that run queued jobs (request handlers, pooled passes). Starts with none and adds a
// thread whenever a job arrives and no thread is idle, up to a limit; beyond it jobs wait in
// arrival order, up to a bound. Threads stay until Stop.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvex::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads, std::size_t maxQueued = SIZE_MAX);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues job. False, with job left untouched, when every thread is busy
  // and maxQueued jobs already wait, or after Stop.
  bool Submit(std::function<void()>& job);
  // Runs the queued jobs, then ends and joins every thread.
  void Stop();

 private:
  void loop();

  const std::size_t max_;
  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvex::http
