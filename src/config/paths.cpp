#include "config/paths.h"

#include <filesystem>

namespace quorvex::config {

NodePaths PathsOf(const Config& cfg) {
  const auto cacheDir = std::filesystem::path(cfg.NodeStatePath).parent_path();
  // Enrolment writes the TLS identity beside the identity file.
  auto idDir = std::filesystem::path(cfg.IdentityPath).parent_path();
  if (idDir.empty()) idDir = ".";
  return {.effective = (cacheDir / "effective").string(),
          .gate = (cacheDir / "startgate").string(),
          .identity = idDir.string(),
          .tls = (idDir / "tls").string()};
}

}  // namespace quorvex::config
