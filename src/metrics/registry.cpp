/*
 * Counts events under a mutex per family and writes them out through a Writer. Both Write methods
 * copy the numbers under the lock and format from the copy, so the figures of one family belong to
 * one moment and formatting never holds up Add or Observe.
 */
#include "metrics/registry.h"

#include <algorithm>

namespace quorvex::metrics {

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

void CounterVec::Add(std::initializer_list<std::string_view> values, std::uint64_t by) {
  if (values.size() != labelNames_.size()) return;
  // The map outlives the caller's views, so the key owns its strings; building it before the lock
  // keeps those copies out of the critical section.
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lk(mu_);
  counts_[std::move(key)] += by;
}

std::uint64_t CounterVec::Value(std::initializer_list<std::string_view> values) const {
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lk(mu_);
  auto it = counts_.find(key);
  // A combination never counted reads as 0, and asking does not create it.
  return it == counts_.end() ? 0 : it->second;
}

void CounterVec::Write(Writer& w) const {
  decltype(counts_) counts;
  {
    std::lock_guard lk(mu_);
    counts = counts_;
  }
  w.Family(name_, Type::Counter, help_);
  // A family without labels always has its one sample, zero until counted.
  if (labelNames_.empty() && counts.empty()) counts[{}] = 0;
  Labels labels(labelNames_.size());
  for (const auto& [values, n] : counts) {
    // Add admits only keys as long as labelNames_, so each pass overwrites every slot of the
    // reused labels.
    for (std::size_t i = 0; i < values.size(); ++i) labels[i] = {labelNames_[i], values[i]};
    w.Count(labels, static_cast<double>(n));
  }
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      buckets_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double v) {
  // The first bound not below v: "le" is inclusive.
  auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                    bounds_.begin());
  std::lock_guard lk(mu_);
  // With bounds {1, 5}, the value 1 goes to bucket 0, 3 to bucket 1 and 7 to the extra last one.
  ++buckets_[i];
  sum_ += v;
  ++count_;
}

std::uint64_t Histogram::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

void Histogram::Write(Writer& w) const {
  std::vector<std::uint64_t> buckets;
  double sum;
  std::uint64_t count;
  {
    std::lock_guard lk(mu_);
    buckets = buckets_;
    sum = sum_;
    count = count_;
  }
  w.Family(name_, Type::Histogram, help_);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Buckets 2, 3, 1 are written as 2, 5 and, for "+Inf", the total count 6.
    cumulative += buckets[i];
    const std::string le = FormatValue(bounds_[i]);
    w.Sample("_bucket", {{"le", le}}, static_cast<double>(cumulative));
  }
  w.Sample("_bucket", {{"le", "+Inf"}}, static_cast<double>(count));
  w.Sample("_sum", {}, sum);
  w.Sample("_count", {}, static_cast<double>(count));
}

}  // namespace quorvex::metrics
