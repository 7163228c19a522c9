#pragma once
// The UDP input of tsp and the capture loop that feeds the analyser for one
// window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "tsp/analyzer.h"
#include "tsp/options.h"

namespace quorvex::tsp {

// Why an input could not be opened: the exit status (kExitUsage or
// kExitNoInput) and the message (without "* Error: ").
struct OpenError {
  int status;
  std::string message;
};

// A bound (and, for a multicast address, joined) UDP socket.
class UdpInput {
 public:
  static std::expected<UdpInput, OpenError> Open(const Options& o);
  UdpInput(UdpInput&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpInput& operator=(UdpInput&&) = delete;
  ~UdpInput();

  struct Received {
    enum Kind { kDatagram, kTimedOut, kFailed } kind;
    std::size_t size = 0;
    int error = 0;  // errno of kFailed
  };
  // Waits at most timeout (none: for ever) for one datagram.
  Received Receive(std::span<std::uint8_t> buffer,
                   std::optional<std::chrono::milliseconds> timeout);

 private:
  explicit UdpInput(int fd) : fd_(fd) {}
  int fd_;
};

struct Window {
  // Counted from the first datagram, whatever its size.
  std::optional<std::chrono::milliseconds> until;
  // The longest silence the input is allowed.
  std::optional<std::chrono::milliseconds> receiveTimeout;
};

struct CaptureEnd {
  enum Kind { kWindow, kReceiveTimeout, kReceiveError } kind;
  int error = 0;  // errno of the receive that ended it
};

using ReceiveFn = std::function<UdpInput::Received(std::span<std::uint8_t>,
                                                   std::optional<std::chrono::milliseconds>)>;
using NowFn = std::function<Analyzer::Clock::time_point()>;

// Feeds the analyser every datagram of the window. The window is checked on
// every datagram and bounds each wait, so neither a flood of datagrams that
// hold no packet nor a silence after the first one can stretch it.
CaptureEnd Capture(Analyzer& analyzer, const Window& window, const ReceiveFn& receive,
                   const NowFn& now);

}  // namespace quorvex::tsp
