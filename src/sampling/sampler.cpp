#include "sampling/sampler.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvex::sampling {
namespace {

class Sampling : public std::enable_shared_from_this<Sampling> {
 public:
  Sampling(base::Context ctx, base::Timers& timers, base::Clock::duration period, double phase,
           SampleFunc sample, std::function<void()> end)
      : ctx_(std::move(ctx)),
        timers_(timers),
        period_(period > base::Clock::duration::zero() ? period : std::chrono::seconds(1)),
        offset_(std::chrono::duration_cast<base::Clock::duration>(period_ *
                                                                  std::clamp(phase, 0.0, 1.0))),
        sample_(std::move(sample)),
        end_(std::move(end)) {}

  void Begin() {
    sampling_ = true;
    // May run at once, here, when ctx has already ended: the sample in
    // progress then ends it.
    onDone_ = ctx_.AfterFunc([w = weak_from_this()] {
      if (auto s = w.lock()) s->stop();
    });
    take();
  }

 private:
  void take() {
    sample_(ctx_, [s = shared_from_this()] { s->finished(); });
  }

  void finished() {
    std::unique_lock lk(mu_);
    sampling_ = false;
    if (ctx_.Done()) return over(lk);
    auto now = timers_.Time().Now();
    if (!started_) {
      started_ = true;
      // The first grid instant after now.
      auto into = (now.time_since_epoch() - offset_) % period_;
      if (into < base::Clock::duration::zero()) into += period_;
      next_ = now - into + period_;
    } else if (now >= next_) {  // a tick fell due during the sample
      next_ += period_ * ((now - next_) / period_ + 1);
      sampling_ = true;
      lk.unlock();
      return take();
    }
    timer_ = timers_.At(next_, [s = shared_from_this()] { s->tick(); });
  }

  void tick() {
    std::unique_lock lk(mu_);
    timer_ = 0;
    if (ended_) return;
    if (ctx_.Done()) return over(lk);
    auto now = timers_.Time().Now();
    // Ticks missed meanwhile are dropped; the grid is kept.
    if (now >= next_) next_ += period_ * ((now - next_) / period_ + 1);
    sampling_ = true;
    lk.unlock();
    take();
  }

  void stop() {
    std::unique_lock lk(mu_);
    if (sampling_ || ended_) return;  // the sample's finish ends it
    // A tick already running ends it instead.
    if (timer_ != 0 && !timers_.Cancel(timer_)) return;
    timer_ = 0;
    over(lk);
  }

  void over(std::unique_lock<std::mutex>& lk) {
    if (ended_) return;
    ended_ = true;
    auto end = std::move(end_);
    lk.unlock();
    end();
  }

  const base::Context ctx_;
  base::Timers& timers_;
  const base::Clock::duration period_;
  const base::Clock::duration offset_;  // of the grid, within the period
  const SampleFunc sample_;
  std::function<void()> end_;  // mu_
  base::AfterFuncHandle onDone_;

  std::mutex mu_;
  bool sampling_ = false;
  bool started_ = false;  // the first sample has finished: next_ is set
  bool ended_ = false;
  base::Clock::time_point next_;
  base::Timers::ID timer_ = 0;  // the pending tick, 0 when none
};

}  // namespace

void StartSampling(const base::Context& ctx, base::Timers& timers, base::Clock::duration period,
                   double phase, SampleFunc sample, std::function<void()> end) {
  auto s =
      std::make_shared<Sampling>(ctx, timers, period, phase, std::move(sample), std::move(end));
  s->Begin();
}

}  // namespace quorvex::sampling
