#pragma once
// A log of the calls the control plane serves to nodes and makes to them,
// one JSON object a line, so that a test can check every record against
// the written contract. Off unless a file is named.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex::devcp {

struct RecordedCall {
  std::string_view direction;  // "node-to-cp" or "cp-to-node"
  std::string_view method, path;
  int status = 0;
  std::string_view requestType, requestBody;
  std::string_view responseType, responseBody;
};

class Recorder {
 public:
  static base::Result<std::unique_ptr<Recorder>> Open(const std::string& path);
  ~Recorder();
  // Bodies that parse as JSON are kept as JSON; others only by their type and
  // length (segments are binary and large).
  void Add(const RecordedCall& c);

 private:
  explicit Recorder(std::FILE* f) : f_(f) {}
  std::mutex mu_;
  std::FILE* f_;
};

}  // namespace quorvex::devcp
