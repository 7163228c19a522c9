#pragma once
// Keeps exclusive input samples off a channel while it takes its own input
// port: a unicast port serves one socket, so a sample that binds it as the
// channel's ffmpeg starts makes that ffmpeg fail. The agent holds a
// pipeline before it starts or restarts the channel live: the hold waits
// out a sample in progress and keeps new ones off for a settling time, by
// which the channel's ffmpeg holds the port and samples find it taken.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace quorvex::sampling {

class InputHolds {
 public:
  explicit InputHolds(base::TimeSource& time) : time_(time) {}
  InputHolds(const InputHolds&) = delete;
  InputHolds& operator=(const InputHolds&) = delete;

  // Keeps new samples of id off, and returns once no sample of id runs (or
  // ctx has ended); they stay off until settle has passed from then.
  void Hold(const base::Context& ctx, std::string_view id, base::Clock::duration settle);
  // A sample of id may begin: false while id is held. A true must be
  // followed by End.
  bool Begin(std::string_view id);
  void End(std::string_view id);

 private:
  struct Entry {
    bool running = false;
    base::Clock::time_point heldUntil{};
  };
  base::TimeSource& time_;
  std::mutex mu_;
  std::condition_variable ended_;
  // Only pipelines sampled or held now, so the map never outgrows them.
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace quorvex::sampling
