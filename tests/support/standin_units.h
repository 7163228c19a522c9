#pragma once
// Stops every unit the systemctl stand-in still runs in unitsDir, as
// systemd would at shutdown, so a whole-node test leaves no worker behind.
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "process/subprocess.h"

namespace quorvex::testsupport {

inline void StopStandinUnits(const std::filesystem::path& unitsDir, std::vector<std::string> env) {
  std::vector<std::string> argv = {std::string(QUORVEX_BINARY_DIR) + "/standins/systemctl", "stop"};
  for (const auto& e : std::filesystem::directory_iterator(unitsDir)) {
    auto name = e.path().filename().string();
    if (name.ends_with(".service.pid")) argv.push_back(name.substr(0, name.size() - 4));
  }
  if (argv.size() <= 2) return;
  process::SpawnOptions so;
  so.argv = std::move(argv);
  so.env = std::move(env);
  (void)process::Capture(base::Context::Background(), so);
}

}  // namespace quorvex::testsupport
