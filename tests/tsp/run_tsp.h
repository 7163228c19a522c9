#pragma once
// Running the analyser program as the monitors do, and reading its report:
// shared by the tests that drive the real executable.
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitors/streams.h"
#include "process/subprocess.h"

namespace quorvex::testing {

struct TspRun {
  process::ExitStatus status;
  std::string out, err;
};

// Runs the analyser with args; send() runs once its socket is bound.
inline TspRun runTsp(const std::vector<std::string>& args, int port = 0,
                     const std::function<void()>& send = {}) {
  process::SpawnOptions o;
  o.argv = {kStandinTsp};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::Result<process::Captured> c;
  {
    std::jthread t([&] { c = process::Capture(base::Context::Background(), o); });
    if (send) {
      if (!waitBound(port)) ADD_FAILURE() << "tsp never bound port " << port;
      send();
    }
  }
  if (!c) throw std::runtime_error(c.error().message());
  return {c->status, c->out, c->err};
}

inline std::vector<std::string> monitorArgs(int port, std::string seconds = "60",
                                            std::string timeout = "1000") {
  std::vector<std::string> a{"-I", "ip", fmt::format("127.0.0.1:{}", port)};
  if (!timeout.empty()) {
    a.push_back("--receive-timeout");
    a.push_back(timeout);
  }
  for (auto s : {"-P", "until", "--seconds"}) a.emplace_back(s);
  a.push_back(seconds);
  for (auto s : {"-P", "analyze", "--json", "-O", "drop"}) a.emplace_back(s);
  return a;
}

inline const nlohmann::json* pidEntry(const nlohmann::json& report, int id) {
  auto it = report.find("pids");
  if (it == report.end()) return nullptr;
  for (const auto& p : *it) {
    if (p.at("id") == id) return &p;
  }
  return nullptr;
}

}  // namespace quorvex::testing
