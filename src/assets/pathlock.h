#pragma once
// A per-path lock whose waiters give up when their context ends. The holder
// of a path may be downloading for up to the client's time limit; a caller
// that is being cancelled should not sit behind it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace quorvex::assets {

class PathLock : public std::enable_shared_from_this<PathLock> {
 public:
  // Held until the returned guard is dropped. Fails with ctx.Err() when ctx
  // ends first.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }

   private:
    friend class PathLock;
    explicit Guard(PathLock* l) : lock_(l) {}
    PathLock* lock_ = nullptr;
  };

  base::Result<Guard> Lock(const base::Context& ctx);

 private:
  void unlock();

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace quorvex::assets
