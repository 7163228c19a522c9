#include "assets/pathlock.h"

namespace quorvex::assets {

base::Result<PathLock::Guard> PathLock::Lock(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!held_) {  // the common case: nobody else wants this path
      held_ = true;
      return Guard(this);
    }
  }
  // Registered without mu_ held: the callback runs at once when ctx has
  // already ended. It keeps the lock alive in case it runs late.
  base::AfterFuncHandle wake = ctx.AfterFunc([self = shared_from_this()] {
    std::lock_guard lk(self->mu_);
    self->cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || ctx.Done(); });
  if (held_) return base::Fail(ctx.Err());
  held_ = true;
  return Guard(this);
}

void PathLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // All: a woken waiter whose context has ended leaves without taking it.
  cv_.notify_all();
}

}  // namespace quorvex::assets
