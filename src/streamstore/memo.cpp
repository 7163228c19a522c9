/*
 * Builds the file identity that Memo compares and drops records that are no longer asked for.
 */
#include "streamstore/memo.h"

namespace quorvex::streamstore {

Memo::Identity Memo::identityOf(const struct stat& st) {
  auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Clearing seen_ starts a new round: a record survives only if Get finds its file again before the
// next Sweep.
void Memo::Sweep() {
  std::lock_guard lk(mu_);
  std::apply(
      [&](auto&... kept) {
        (std::erase_if(kept, [&](const auto& e) { return !seen_.contains(e.first); }), ...);
      },
      kept_);
  seen_.clear();
}

}  // namespace quorvex::streamstore
