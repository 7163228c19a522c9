#pragma once
// Tasks: a wait group that owns its threads, and a bounded pool.
//
//   WaitGroup wg; wg.Go(fn); ... wg.Wait();   every started fn has returned
//   InFlight f; f.Add(); ... f.Done(); f.Wait()  work done by others has ended
//   ForEachPooled(count, each)                 at most 8 tasks at once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quorvex::agent {

// Runs functions in threads of their own and joins them. Wait (and the
// destructor) returns once every function started so far has returned;
// threads that have ended are joined as new ones start, so a long-lived
// group does not pile them up. Safe from any thread, including its own tasks
// (Go only; a task must not Wait on its own group).
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  ~WaitGroup() { Wait(); }

  void Go(std::function<void()> fn);
  void Wait();
  // Tasks started and not yet returned.
  std::size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked(std::list<std::thread>& out);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

// Counts work that runs elsewhere (on another thread's loop, in callbacks):
// Wait returns once every Add has been matched by a Done. Safe from any
// thread.
class InFlight {
 public:
  void Add();
  void Done();
  void Wait();
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t n_ = 0;
};

// Submits one task; with a pool it waits while the pool is full.
using Submit = std::function<void(std::function<void()>)>;

inline constexpr std::size_t kPoolLimit = 8;

// Calls each once, in the caller's thread, with a submit operation. When
// count is at most 1, submit runs each task at once in the caller; otherwise
// tasks run in other threads, at most `limit` at a time, and a submission
// waits while `limit` are queued or running. Returns when every submitted
// task has returned.
void ForEachPooled(std::size_t count, const std::function<void(const Submit&)>& each,
                   std::size_t limit = kPoolLimit);

}  // namespace quorvex::agent
