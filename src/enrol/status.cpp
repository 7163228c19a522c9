/*
 * Encodes the status record as JSON and writes it to a path, stopping with the error if the parent
 * directory cannot be made.
 */
#include "enrol/status.h"

#include <filesystem>

#include "fsatomic/dir.h"
#include "fsatomic/write.h"

namespace quorvex::enrol {

std::string ToJSON(const Status& s) { return base::json::EncodeRecord(s); }

base::Status WriteStatus(const std::string& path, const std::string& state,
                         const std::string& claimCode, const std::string& message) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, so there is nothing to make.
  if (!dir.empty()) {
    if (auto st = fsatomic::MkdirAll(dir, 0755); !st) return st;
  }
  return fsatomic::WriteJSON(path, Status{state, claimCode, message});
}

}  // namespace quorvex::enrol
