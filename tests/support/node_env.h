#pragma once

// The environment a whole-node test runs the built agent and its stand-ins
// in: every path under one directory, the stand-ins first on PATH. The test
// target defines QUORVEX_BINARY_DIR and QUORVEX_NODE_BIN.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvex::testsupport {

struct NodeEnvOptions {
  std::string url;  // empty: a port nothing listens on
  std::string secret;
  std::string pathPrefix;  // put before the stand-ins, "dir:" or empty
  // Agents of parallel tests must not fight over one port.
  std::string previewAddr = "127.0.0.1:0";
};

// Entries of `extra` replace the ones of the same name.
inline std::vector<std::string> NodeEnv(const std::filesystem::path& dir, const NodeEnvOptions& o,
                                        std::vector<std::string> extra = {}) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> e = {
      fmt::format("PATH={}{}/standins:{}", o.pathPrefix, QUORVEX_BINARY_DIR, path ? path : ""),
      "QUORVEX_STANDIN_STATE_DIR=" + (dir / "units").string(),
      std::string("QUORVEX_STANDIN_NODE_BIN=") + QUORVEX_NODE_BIN,
      "QUORVEX_CONTROL_PLANE_URL=" + (o.url.empty() ? "https://127.0.0.1:1" : o.url),
      "QUORVEX_NODE_ID=n1",
      "QUORVEX_NODE_SECRET=" + o.secret,
      "QUORVEX_NODE_STATE_PATH=" + (dir / "state/desired.json").string(),
      "QUORVEX_HEALTH_PATH=" + (dir / "health").string(),
      "QUORVEX_IDENTITY_PATH=" + (dir / "identity/node.json").string(),
      "QUORVEX_ASSET_CACHE_PATH=" + (dir / "assets").string(),
      "QUORVEX_PREVIEW_ADDR=" + o.previewAddr,
      "QUORVEX_PREVIEW_STORE_PATH=" + (dir / "preview").string(),
  };
  // Without a control plane there is no CA to pin.
  if (std::filesystem::exists(dir / "cp/ca.pem"))
    e.push_back("QUORVEX_CP_CA_FILE=" + (dir / "cp/ca.pem").string());
  for (auto& x : extra) {
    auto key = x.substr(0, x.find('=') + 1);
    std::erase_if(e, [&](const std::string& have) { return have.starts_with(key); });
    e.push_back(std::move(x));
  }
  return e;
}

}  // namespace quorvex::testsupport
