#pragma once
// Where in each interval a monitor's samples fall. Monitors that all sample
// at the same instant start hundreds of tools at once; spread over the
// interval, the same work comes as a steady trickle.
#include <mutex>
#include <set>

namespace quorvex::sampling {

// Phases as fractions of the interval, in [0, 1). Each new monitor takes the
// middle of the widest gap the others leave, so however many come and go
// they stay evenly spread: a hash of the channel would leave some slots of
// the interval with several times the mean.
class Phases {
 public:
  double Take();
  // A phase that Take gave; the gap it leaves goes to a later monitor.
  void Give(double phase);

 private:
  std::mutex mu_;
  std::multiset<double> taken_;
};

}  // namespace quorvex::sampling
