#include "enrol/status.h"

#include <filesystem>

#include "base/json.h"
#include "fsatomic/dir.h"
#include "fsatomic/write.h"

namespace quorvex::enrol {

std::string ToJSON(const Status& s) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("state").String(s.State);
  w.Key("claim_code").String(s.ClaimCode);
  if (!s.Message.empty()) w.Key("message").String(s.Message);
  w.EndObject();
  return w.Take();
}

base::Status WriteStatus(const std::string& path, const std::string& state,
                         const std::string& claimCode, const std::string& message) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = fsatomic::MkdirAll(dir, 0755); !st) return st;
  }
  return fsatomic::WriteJSON(path, Status{state, claimCode, message});
}

}  // namespace quorvex::enrol
