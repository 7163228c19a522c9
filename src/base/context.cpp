#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvex::base {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  AfterFuncHandle parentReg;  // our callback on the parent, dropped once we end
  std::uint64_t timerID = 0;  // our entry in the deadline timer, 0 when none
};

namespace {

void cancelState(const std::shared_ptr<ContextState>& s, const Error& err);

// One thread serves every deadline of the process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  // The sentinels the timer thread hands out must outlive it at exit, so
  // they are constructed first (statics are destroyed in reverse order).
  DeadlineTimer() {
    (void)ErrDeadlineExceeded();
    (void)ErrCanceled();
  }

  std::uint64_t Add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    std::uint64_t id = nextID_++;
    // Only a new earliest deadline changes the thread's wait; waking it for
    // every bounded run would cost more than the runs' own bookkeeping.
    bool earliest = entries_.empty() || Key{at, id} < entries_.begin()->first;
    entries_.emplace(Key{at, id}, std::move(s));
    if (earliest) cv_.notify_all();
    return id;
  }

  void Remove(Clock::time_point at, std::uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(Key{at, id});
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      if (thread_.joinable()) thread_.request_stop();
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while we wait, and wait_until
      // reads the time again after waking.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(first->second);
      entries_.erase(first);
      lk.unlock();
      if (auto s = w.lock()) cancelState(s, ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  std::uint64_t nextID_ = 1;
  std::jthread thread_;
};

void cancelState(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  AfterFuncHandle parentReg;
  std::uint64_t timerID = 0;
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lk(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    callbacks.swap(s->callbacks);
    parentReg = std::move(s->parentReg);
    timerID = std::exchange(s->timerID, 0);
    deadline = s->deadline;
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  parentReg.Stop();
  if (timerID != 0) DeadlineTimer::Get().Remove(*deadline, timerID);
}

}  // namespace
}  // namespace detail

using detail::ContextState;

AfterFuncHandle::AfterFuncHandle(std::weak_ptr<ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

AfterFuncHandle::AfterFuncHandle(AfterFuncHandle&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

AfterFuncHandle::~AfterFuncHandle() { Stop(); }

bool AfterFuncHandle::Stop() {
  if (id_ == 0) return false;
  std::uint64_t id = std::exchange(id_, 0);
  auto s = state_.lock();
  state_.reset();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->callbacks.erase(id) > 0;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> bg = std::make_shared<ContextState>();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::SleepUntil(Clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  return !state_->cv.wait_until(lk, t, [&] { return state_->done; });
}

bool Context::SleepFor(Clock::duration d) const {
  // Saturate: "wait for ever" callers pass a huge duration, and now + d
  // would overflow.
  auto now = Clock::now();
  return SleepUntil(d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d);
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

std::size_t Context::Registrations() const {
  std::lock_guard lk(state_->mu);
  return state_->callbacks.size();
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      std::uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return AfterFuncHandle(state_, id);
    }
  }
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<ContextState>();
  if (auto pd = parent.Deadline(); pd && *pd < deadline) deadline = *pd;
  bool hasDeadline = deadline != Clock::time_point::max();
  if (hasDeadline) s->deadline = deadline;
  std::weak_ptr<ContextState> w = s;
  // Register on the parent before arming our own timer: an already ended
  // parent runs the callback at once, and we end with its error.
  // Weak both ways: neither context keeps the other alive.
  std::weak_ptr<ContextState> pw = parent.state_;
  AfterFuncHandle reg = parent.AfterFunc([w, pw] {
    auto c = w.lock();
    auto p = pw.lock();
    if (!c) return;
    Error err = ErrCanceled();
    if (p) {
      std::lock_guard lk(p->mu);
      err = p->err;
    }
    detail::cancelState(c, err);
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->done) s->parentReg = std::move(reg);
  }
  if (hasDeadline) {
    if (Clock::now() >= deadline) {
      detail::cancelState(s, ErrDeadlineExceeded());
    } else {
      std::uint64_t id = detail::DeadlineTimer::Get().Add(deadline, w);
      bool ended;
      {
        std::lock_guard lk(s->mu);
        ended = s->done;
        if (!ended) s->timerID = id;
      }
      if (ended) detail::DeadlineTimer::Get().Remove(deadline, id);
    }
  }
  CancelFunc cancel = [s] { detail::cancelState(s, ErrCanceled()); };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  auto now = Clock::now();
  auto at = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return WithDeadline(parent, at);
}

}  // namespace quorvex::base
