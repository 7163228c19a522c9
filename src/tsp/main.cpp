// The node's transport-stream analyser: answers the command lines of the
// node's stream monitors as TSDuck's tsp would (see options.h) by receiving
// the UDP transport stream and printing the JSON analysis report. "until"
// counts from the first datagram; a receive time-out ends the input and the
// report is still printed. Exit statuses are in options.h; every failure
// prints one "* Error: " line on stderr.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tsp/analyzer.h"
#include "tsp/input.h"
#include "tsp/options.h"

namespace {

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "* Error: %s\n", message.c_str());
  return status;
}

int run(int argc, char** argv) {
  using namespace quorvex::tsp;
  auto options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return fail(kExitUsage, options.error());
  auto input = UdpInput::Open(*options);
  if (!input) return fail(input.error().status, input.error().message);

  Analyzer analyzer;
  Window window{options->until, options->receiveTimeout};
  const auto end = Capture(
      analyzer, window,
      [&](std::span<std::uint8_t> buf, std::optional<std::chrono::milliseconds> timeout) {
        return input->Receive(buf, timeout);
      },
      [] { return Analyzer::Clock::now(); });
  if (end.kind != CaptureEnd::kWindow) {
    std::fprintf(stderr, "* Error: ip: error receiving from UDP socket: %s\n",
                 std::strerror(end.error));
    std::fflush(stderr);
  }
  const std::string report = analyzer.ReportText();
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() ||
      std::fflush(stdout) != 0) {
    return fail(kExitFailure, std::string("error writing the report: ") + std::strerror(errno));
  }
  return kExitReport;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever the input, nothing leaves main as an exception.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(quorvex::tsp::kExitFailure, std::string("tsp: ") + e.what());
  } catch (...) {
    return fail(quorvex::tsp::kExitFailure, "tsp: unknown failure");
  }
}
