/*
 * Decorators that pass a call on to the wrapped object, count how it ended and hand the result
 * back unchanged. They also remember state for later readers: the active units, the time of the
 * last good pull, the last host sample. The unit set and the host sample each sit behind their
 * decorator's mutex, which is taken after the inner call has returned, so a reader does not wait
 * for a running command.
 */
#include "nodemetrics/counters.h"

namespace quorvex::nodemetrics {

// The unit command has already run when this is entered, since its status is an argument. A failed
// command, or an activeAfter of nullopt as for reset-failed, leaves the remembered set alone.
base::Status CountingSystemctl::count(std::string_view verb, base::Status st, std::string_view slug,
                                      std::optional<bool> activeAfter) {
  c_->unitOps.Add({verb, resultOf(st.has_value())});
  if (st && activeAfter) {
    std::lock_guard lk(mu_);
    // Without a first listing there is no set to amend; starting one here would pass off a single
    // unit as the full list.
    if (active_) {
      if (*activeAfter) {
        active_->emplace(slug);
      } else {
        active_->erase(std::string(slug));
      }
    }
  }
  return st;
}

base::Result<std::vector<std::string>> CountingSystemctl::ActiveSlugs(const base::Context& ctx) {
  auto r = inner_->ActiveSlugs(ctx);
  c_->unitOps.Add({"list", resultOf(r.has_value())});
  if (r) {
    std::lock_guard lk(mu_);
    // Replaces the whole set, so units that stopped on their own drop out. A failed listing keeps
    // the previous one.
    active_.emplace(r->begin(), r->end());
  }
  return r;
}

base::Status CountingSystemctl::ResetFailed(const base::Context& ctx, std::string_view slug) {
  return count("reset-failed", inner_->ResetFailed(ctx, slug), slug, std::nullopt);
}

base::Status CountingSystemctl::Restart(const base::Context& ctx, std::string_view slug) {
  return count("restart", inner_->Restart(ctx, slug), slug, true);
}

base::Status CountingSystemctl::Start(const base::Context& ctx, std::string_view slug) {
  return count("start", inner_->Start(ctx, slug), slug, true);
}

base::Status CountingSystemctl::Stop(const base::Context& ctx, std::string_view slug) {
  return count("stop", inner_->Stop(ctx, slug), slug, false);
}

std::optional<std::set<std::string>> CountingSystemctl::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

base::Status CountingClient::PostCaps(const base::Context& ctx, const contract::CapsReport& r) {
  auto st = inner_->PostCaps(ctx, r);
  c_->posts.Add({"caps", resultOf(st.has_value())});
  return st;
}

base::Status CountingClient::PostHealth(const base::Context& ctx, const contract::HealthReport& r) {
  auto st = inner_->PostHealth(ctx, r);
  c_->posts.Add({"health", resultOf(st.has_value())});
  return st;
}

base::Result<contract::Desired> CountingClient::PullDesired(const base::Context& ctx) {
  auto d = inner_->PullDesired(ctx);
  if (d) {
    c_->lastPullUnix = std::chrono::duration<double>(clock_.WallNow().time_since_epoch()).count();
  } else {
    c_->pullFailures.Add({});
  }
  return d;
}

contract::Health SamplingProber::Health(const base::Context& ctx) {
  auto h = inner_->Health(ctx);
  std::lock_guard lk(mu_);
  last_ = h;
  return h;
}

std::optional<contract::Health> SamplingProber::Last() const {
  std::lock_guard lk(mu_);
  return last_;
}

void CountingObserver::Reconciled(base::Clock::duration took) {
  c_->reconcile.Observe(std::chrono::duration<double>(took).count());
}

}  // namespace quorvex::nodemetrics
