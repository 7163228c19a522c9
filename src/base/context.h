#pragma once
// Cancellation context: a handle on shared state that ends once, by cancel,
// by its deadline or by its parent ending. Cheap to copy; all methods are
// safe from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quorvex::base {

// Sentinels with the texts callers match on.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class Context;
namespace detail {
struct ContextState;
}
using CancelFunc = std::function<void()>;

// Registration of a callback run when a context ends; dropping it (or calling
// Stop) unregisters. Stop waits for nothing: a callback already running may
// still be finishing on another thread.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&&) noexcept;
  AfterFuncHandle& operator=(AfterFuncHandle&&) noexcept;
  AfterFuncHandle(const AfterFuncHandle&) = delete;
  AfterFuncHandle& operator=(const AfterFuncHandle&) = delete;
  ~AfterFuncHandle();
  // True when the callback was unregistered before it ran.
  bool Stop();

 private:
  friend class Context;
  AfterFuncHandle(std::weak_ptr<detail::ContextState> state, std::uint64_t id);
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // ok() while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits for d, or until the context ends. True when the full time passed,
  // false when the context ended first (sleepCtx).
  bool SleepFor(Clock::duration d) const;
  bool SleepUntil(Clock::time_point t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it
  // already has). fn must not block for long: it may run on the thread that
  // cancels or on the deadline timer.
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // How many callbacks wait for this context to end, one per live child
  // context among them: a long-lived context must not collect the
  // registrations of children that are gone.
  std::size_t Registrations() const;

  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace quorvex::base
