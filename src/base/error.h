#pragma once
// Error values: a message, an optional wrapped cause, and optional typed
// detail. Copies share one immutable node, so a sentinel keeps its identity
// however often it is copied or wrapped.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quorvex::base {

class Error {
 public:
  Error() = default;  // the "no error" value; ok() is true
  explicit Error(std::string message);

  // No conversion to bool: a Result's truth means success, an error's would
  // mean failure, and `if (x)` must not read both ways.
  bool ok() const { return node_ == nullptr; }

  // The full text, as %v prints it.
  const std::string& message() const;
  // The wrapped cause, or an ok Error.
  Error cause() const;

  // True when this error or any cause in its chain is target (same node).
  bool Is(const Error& target) const;

  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->detail)) return p;
    }
    return nullptr;
  }

  // A copy of this error carrying typed detail (exit code, retry delay, ...).
  template <class T>
  Error WithDetail(T detail) const {
    return Error(message(), cause(), std::any(std::move(detail)));
  }

  // Wrap: a new error with the given text whose cause is `cause`.
  static Error Wrap(std::string message, Error cause);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  Error(std::string message, Error cause, std::any detail);
  std::shared_ptr<const Node> node_;
};

namespace detail {
template <class... Args>
Error makeError(std::string text, const Args&... args) {
  Error cause;
  (
      [&](const auto& a) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) cause = a;
      }(args),
      ...);
  return Error::Wrap(std::move(text), std::move(cause));
}
}  // namespace detail

// Errorf formats like fmt::format; an Error argument prints as its text and
// the last such argument becomes the cause (the %w of the system's formats).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return detail::makeError(fmt::vformat(f, fmt::make_format_args(args...)), args...);
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(
      detail::makeError(fmt::vformat(f, fmt::make_format_args(args...)), args...));
}

}  // namespace quorvex::base

template <>
struct fmt::formatter<quorvex::base::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvex::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
