#pragma once
// A datagram socket that sends to one local socket address: a file-system
// path, or after '@' an abstract name. The service manager's notify socket
// and the journal's native socket both take messages this way.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex::base {

class DatagramSender {
 public:
  static Result<std::unique_ptr<DatagramSender>> Open(std::string_view addr);
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;
  ~DatagramSender();

  // Safe from many threads at once: each message is one datagram.
  Status Send(std::string_view message) const;

 private:
  DatagramSender(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_;
  std::string addr_;  // sun_path bytes; a leading NUL for an abstract name
};

}  // namespace quorvex::base
