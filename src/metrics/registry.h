#pragma once
// Counters and histograms kept where events happen and written at a scrape.
// Each family has its own mutex, held only to bump or copy a few numbers, so
// an event never waits on a scrape for longer than that.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace quorvex::metrics {

// One counter family, a counter per combination of label values.
class CounterVec {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labelNames);
  // values in the order of the label names; a count of them that differs is
  // a programming error and is dropped.
  void Add(std::initializer_list<std::string_view> values, std::uint64_t by = 1);
  std::uint64_t Value(std::initializer_list<std::string_view> values) const;
  void Write(Writer& w) const;

 private:
  const std::string name_, help_;
  const std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::uint64_t> counts_;
};

// A histogram with fixed upper bounds (ascending; "+Inf" is implied).
class Histogram {
 public:
  Histogram(std::string name, std::string help, std::vector<double> bounds);
  void Observe(double v);
  std::uint64_t Count() const;
  void Write(Writer& w) const;

 private:
  const std::string name_, help_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> buckets_;  // per bound, not cumulative; last: above all
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace quorvex::metrics
