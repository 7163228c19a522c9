#pragma once
// Where a monitor's samples go, keyed by pipeline id (the stream telemetry
// store in the node; a recorder in tests).
#include <string_view>

#include "base/error.h"

namespace quorvex::contract {

template <class Sample>
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual base::Status Write(std::string_view id, const Sample& s) = 0;
  virtual base::Status Clear(std::string_view id) = 0;
};

}  // namespace quorvex::contract
