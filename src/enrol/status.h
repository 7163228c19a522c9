#pragma once
// The enrolment status file: the driver's last state, for other software on
// the host. Nothing in the node reads it back.
#include <string>

#include "base/error.h"
#include "base/record.h"

namespace quorvex::enrol {

inline constexpr std::string_view kStatusPath = "/run/quorvex/enrol-status.json";

struct Status {
  std::string State;      // "state"
  std::string ClaimCode;  // "claim_code"
  std::string Message;    // "message", left out when empty
};

void fields(auto& v, base::json::RecordOf<Status> auto& s) {
  v("Status", "state", s.State, "claim_code", s.ClaimCode, "message",
    base::json::OmitIfEmpty(s.Message));
}
std::string ToJSON(const Status& s);

// Makes the directory (mode 0755) and replaces the file atomically (0644).
base::Status WriteStatus(const std::string& path, const std::string& state,
                         const std::string& claimCode, const std::string& message);

}  // namespace quorvex::enrol
