/*
 * Limits how many workers start at once by locking one of a few files. Acquire tries the slots in
 * turn through TrySlot, pauses and repeats until it gets one, gives up or the context ends; the
 * Release it returns owns the open descriptor through a shared Held.
 */
#include "startgate/gate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "fsatomic/dir.h"
#include "fsatomic/name.h"

namespace quorvex::startgate {

namespace {

// One held slot; the lock goes with the descriptor.
class Held {
 public:
  explicit Held(int fd) : fd_(fd) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Drop(); }

  void Drop() {
    // A second close could hit another file that has since been given the same descriptor number.
    std::call_once(once_, [this] {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    });
  }

 private:
  int fd_;
  std::once_flag once_;
};

}  // namespace

Release Noop() {
  return [] {};
}

Store Store::New(std::string dir, int slots, Timing timing) {
  if (timing.time == nullptr) timing.time = &base::RealTime();
  return Store(std::move(dir), slots, timing);
}

std::string Store::SlotPath(int i) const {
  return fsatomic::JoinPath(dir_, fmt::format("slot-{}", i));
}

std::optional<Release> Store::TrySlot(int i) const {
  // Close-on-exec: a child (ffmpeg) inheriting the descriptor would keep the
  // slot locked after the worker that took it is gone.
  int fd = ::open(SlotPath(i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  int rc;
  do {
    // The lock belongs to this one open of the file, so slots also exclude threads of the same
    // process.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // std::function must be copyable, so its copies share one Held, and the last to go drops the
  // lock.
  return Release([held = std::make_shared<Held>(fd)] { held->Drop(); });
}

base::Result<Release> Store::Acquire(const base::Context& ctx) const {
  if (slots_ <= 0) return Noop();
  if (!fsatomic::MkdirAll(dir_, 0755)) return Noop();
  base::TimeSource& time = *timing_.time;
  const auto deadline = time.Now() + timing_.giveUp;
  for (;;) {
    for (int i = 0; i < slots_; i++) {
      if (auto r = TrySlot(i)) return std::move(*r);
    }
    // Tested after a full pass, so even a zero give-up time tries each slot once.
    if (time.Now() > deadline) return Noop();
    if (!time.Sleep(ctx, timing_.pause)) {
      base::Error err = ctx.Err();
      return base::Fail(!err.ok() ? err : base::ErrCanceled());
    }
  }
}

}  // namespace quorvex::startgate
