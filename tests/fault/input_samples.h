#pragma once
// A channel's input as the agent sees it, without a real stream: samples
// written where the input monitor writes them, fresh every 200 ms, good or
// lost as the test says.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/node_harness.h"

namespace quorvex::fault {

class InputSamples {
 public:
  explicit InputSamples(std::filesystem::path file)
      : file_(std::move(file)), writer_([this](std::stop_token st) { run(st); }) {}

  void Set(bool good) { good_ = good; }

 private:
  void run(const std::stop_token& st) {
    using namespace std::chrono;
    while (!st.stop_requested()) {
      auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
      testsupport::WriteAtomically(file_,
                                   good_ ? fmt::format(R"({{"pat_present":true,"pmt_present":true,)"
                                                       R"("bitrate_kbps":3000,"ts":{}}})",
                                                       now)
                                         : fmt::format(R"({{"bitrate_kbps":0,"ts":{}}})", now));
      std::this_thread::sleep_for(200ms);
    }
  }

  std::filesystem::path file_;
  std::atomic<bool> good_{true};
  std::jthread writer_;
};

}  // namespace quorvex::fault
