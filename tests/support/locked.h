#pragma once
// Reading a fake's recorded state from the test thread.
#include <mutex>

namespace quorvex::testsupport {

// A copy of v taken under mu, for fakes whose state another thread writes.
template <class T>
T Locked(std::mutex& mu, const T& v) {
  std::lock_guard lk(mu);
  return v;
}

}  // namespace quorvex::testsupport
