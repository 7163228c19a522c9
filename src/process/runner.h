#pragma once
// Bounded runs for many callers on one thread. A thousand channels each
// listening to their streams keep hundreds of tools running at once; a
// thread blocked on each would cost more than the rest of the agent.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "process/run.h"

namespace quorvex::process {

class Runner {
 public:
  // Starts the runner's thread. Fails when the kernel gives no epoll or
  // eventfd descriptor.
  static base::Result<std::unique_ptr<Runner>> New();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Kills and reaps every run still going, without calling its done.
  ~Runner();

  // Runs argv as RunBounded does (the limit, ctx's end and the kill of
  // the whole process group included) and hands the outcome to done, once,
  // on the runner's thread; done must not block. A run that cannot start
  // gets its outcome too. Safe from any thread, done included.
  void Start(const base::Context& ctx, base::Clock::duration limit, std::vector<std::string> argv,
             Done done);
  // Start as a hook; the runner must outlive its calls.
  StartFunc Func();
  // Runs started and not yet handed to their done.
  std::size_t Running() const;

 private:
  struct Loop;
  explicit Runner(std::shared_ptr<Loop> loop);
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace quorvex::process
